find_package(TBB REQUIRED)
target_link_libraries(bench_flarejobs_containers PRIVATE FlareJobs_code TBB::tbb)
