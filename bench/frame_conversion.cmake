target_link_libraries(bench_frame_conversion PRIVATE TembrixD3D11PlaybackV2_code)
target_include_directories(bench_frame_conversion PRIVATE ${CMAKE_SOURCE_DIR}/playback_v2/tests)
target_link_libraries(bench_frame_conversion PRIVATE GTest::gtest)  # the frame helpers report through gtest
