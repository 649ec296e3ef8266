target_link_libraries(bench_media_compat PRIVATE TembrixD3D11PlaybackV2_code)
# The stream-copy reference runs FFmpeg's own libraries in the benchmark's process.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(bench_media_compat PRIVATE PkgConfig::BENCH_FFMPEG)
