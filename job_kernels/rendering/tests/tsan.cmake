# ThreadSanitizer build of the lock-free containers: the library's sources (frame and both
# variants) compiled once more with -fsanitize=thread into a static white-box library, and the
# concurrent tests linked against it. Off by default; CI turns it on with
#   cmake --preset linux -DFLAREJOBS_RENDERING_TSAN=ON
#   cmake --build build/linux -j4 --target flarejobs_rendering_tsan_tests
#   ctest --test-dir build/linux -R '^flarejobs_rendering_tsan_tests\.'
# A reported race fails the test (halt_on_error).
option(FLAREJOBS_RENDERING_TSAN "Build the rendering jobs' concurrency tests under ThreadSanitizer" OFF)
if(NOT (FLAREJOBS_RENDERING_TSAN AND TEMBRIX_LINUX AND TEMBRIX_BUILD_TESTS))
  return()
endif()

set(flare_tsan_flags ${flare_flags})
list(REMOVE_ITEM flare_tsan_flags -fno-sanitize=all)
list(APPEND flare_tsan_flags -fsanitize=thread -fno-omit-frame-pointer -g)

add_library(flarejobs_tsan_frame OBJECT ${flare_frame_sources})
add_library(flarejobs_tsan_x64_sse2 OBJECT ${flare_variant_sources})
add_library(flarejobs_tsan_avx2 OBJECT ${flare_variant_sources})
foreach(t flarejobs_tsan_frame flarejobs_tsan_x64_sse2 flarejobs_tsan_avx2)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${t} PRIVATE ${flare_tsan_flags})
endforeach()
target_compile_options(flarejobs_tsan_frame PRIVATE -msse2)
target_compile_definitions(flarejobs_tsan_x64_sse2 PRIVATE FLARE_VARIANT=x64_sse2 FLARE_VARIANT_WIDE=0)
target_compile_options(flarejobs_tsan_x64_sse2 PRIVATE -msse2)
target_compile_definitions(flarejobs_tsan_avx2 PRIVATE FLARE_VARIANT=avx2 FLARE_VARIANT_WIDE=1)
target_compile_options(flarejobs_tsan_avx2 PRIVATE -mavx2 -mfma -mf16c -mpopcnt -mno-bmi -mno-bmi2)
add_library(FlareJobs_tsan STATIC $<TARGET_OBJECTS:flarejobs_tsan_frame> $<TARGET_OBJECTS:flarejobs_tsan_x64_sse2>
  $<TARGET_OBJECTS:flarejobs_tsan_avx2>)

# Every test of the rendering jobs, against the sanitized library; the job host beside them is not
# instrumented, but its threads and locks are seen through the sanitizer's interceptors.
file(GLOB flare_tsan_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(flarejobs_rendering_tsan_tests ${flare_tsan_tests})
target_include_directories(flarejobs_rendering_tsan_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(flarejobs_rendering_tsan_tests PRIVATE -fsanitize=thread -g)
target_link_options(flarejobs_rendering_tsan_tests PRIVATE -fsanitize=thread)
target_link_libraries(flarejobs_rendering_tsan_tests PRIVATE FlareJobs_tsan tembrix_host wincompat_testing GTest::gtest
  GTest::gtest_main pthread)
gtest_discover_tests(flarejobs_rendering_tsan_tests TEST_PREFIX "flarejobs_rendering_tsan_tests." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66")
