# Media Foundation over FFmpeg's libraries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WINC_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
target_link_libraries(wincompat PRIVATE PkgConfig::WINC_FFMPEG)

# Media fixtures for every test program that reads media: made with the ffmpeg command into the
# build tree when the tests build.
if(TEMBRIX_BUILD_TESTS)
  set(TEMBRIX_MEDIA_FIXTURES ${CMAKE_BINARY_DIR}/media_fixtures)
  add_custom_command(
    OUTPUT ${TEMBRIX_MEDIA_FIXTURES}/stamp
    COMMAND ${CMAKE_SOURCE_DIR}/tools/make-media-fixtures.sh ${TEMBRIX_MEDIA_FIXTURES}
    COMMAND ${CMAKE_COMMAND} -E touch ${TEMBRIX_MEDIA_FIXTURES}/stamp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-media-fixtures.sh
    COMMENT "Making media fixtures with ffmpeg")
  add_custom_target(media_fixtures ALL DEPENDS ${TEMBRIX_MEDIA_FIXTURES}/stamp)
endif()
