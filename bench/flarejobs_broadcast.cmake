target_link_libraries(bench_flarejobs_broadcast PRIVATE FlareJobs_code)
target_sources(bench_flarejobs_broadcast PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/flarejobs_broadcast/plain_loops.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/flarejobs_broadcast/plain_loops.cpp PROPERTIES
  COMPILE_OPTIONS "-O3;-march=native")
