# Shared build settings for both builds (Linux against wincompat/, Windows with mingw-w64).
if(WIN32)
  set(TEMBRIX_WINDOWS ON)
  set(TEMBRIX_LINUX OFF)
else()
  set(TEMBRIX_WINDOWS OFF)
  set(TEMBRIX_LINUX ON)
endif()

option(TEMBRIX_BUILD_TESTS "Build the tests (Linux build)" ON)
option(TEMBRIX_BUILD_BENCH "Build the benchmarks (Linux build)" ON)
option(TEMBRIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TEMBRIX_TSAN "Build with ThreadSanitizer" OFF)
option(TEMBRIX_FUZZ "Build the libFuzzer programs (clang), with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(TEMBRIX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# The sanitizer of the build, for every target; FlareJobs turns it off for the shipped library and
# compiles its white-box test library with it (job_kernels/CMakeLists.txt).
if(TEMBRIX_SANITIZE AND TEMBRIX_TSAN)
  message(FATAL_ERROR "TEMBRIX_SANITIZE and TEMBRIX_TSAN cannot be combined")
elseif(TEMBRIX_SANITIZE)
  set(TEMBRIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(TEMBRIX_TSAN)
  set(TEMBRIX_SANITIZER_FLAGS -fsanitize=thread)
endif()
if(TEMBRIX_SANITIZER_FLAGS)
  add_compile_options(${TEMBRIX_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${TEMBRIX_SANITIZER_FLAGS})
endif()

if(TEMBRIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/sanitizer-ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TEMBRIX_LINUX AND TEMBRIX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The Windows build's own tests run its files under Wine (host/wine/): CTest starts every Windows
# program through tools/wine-run.sh, and the comparisons read the Linux build's results.
option(TEMBRIX_WINE_TESTS "Windows build: tests that run the Windows files under Wine" OFF)
set(TEMBRIX_LINUX_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/linux" CACHE PATH "Linux build whose results the Wine tests compare with")
if(TEMBRIX_WINDOWS AND TEMBRIX_WINE_TESTS)
  enable_testing()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run.sh)
  # Debian ships GoogleTest as sources only for other targets: built here with mingw-w64.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endif()

# Third-party pieces staged for the Windows build by tools/install-deps.sh.
set(TEMBRIX_MINGW_DEPS "${CMAKE_SOURCE_DIR}/third_party/mingw" CACHE PATH "mingw-w64 builds of the dependencies")

# tembrix_target_defaults(<target>): warnings and the settings every product target shares.
function(tembrix_target_defaults target)
  target_compile_options(${target} PRIVATE ${TEMBRIX_WARNINGS})
  # In a sanitizer build every program (tests, and the programs they start) carries the project's
  # sanitizer settings, so that a run from CTest, a direct run and a child process report alike.
  get_target_property(type ${target} TYPE)
  if(TEMBRIX_SANITIZER_FLAGS AND type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  endif()
  if(TEMBRIX_WINDOWS)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  else()
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
  endif()
endfunction()

# tembrix_plugin(<target> <output name> sources...): a deliverable shared library.
# The sources build a static library <target>_code first, so that tests can link the plug-in's
# classes directly; the shared library takes all of it.
# Windows: a PE DLL with the C and C++ runtimes linked in, so that it imports system DLLs only.
function(tembrix_plugin target output)
  add_library(${target}_code STATIC ${ARGN})
  tembrix_target_defaults(${target}_code)
  target_include_directories(${target}_code PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target}_code PUBLIC wincompat)
  add_library(${target} SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} PREFIX "")
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_code>" wincompat)
  if(TEMBRIX_WINDOWS)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set_target_properties(${target}_code PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin-exports.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/plugin-exports.map)
  endif()
endfunction()

# tembrix_program(<target> <output name> sources...): a deliverable program.
function(tembrix_program target output)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  tembrix_target_defaults(${target})
  target_link_libraries(${target} PRIVATE wincompat)
  if(TEMBRIX_WINDOWS)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -municode -mwindows)
  else()
    target_link_libraries(${target} PRIVATE wincompat_winmain)
  endif()
endfunction()

# tembrix_tests(<name> LIBS libs... ): one test program from the tests/*.cpp beside the calling
# directory; each test runs in its own process because much of the layer is process-wide state.
function(tembrix_tests name)
  if(NOT (TEMBRIX_LINUX AND TEMBRIX_BUILD_TESTS))
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${test_sources} ${T_SOURCES})
  tembrix_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} wincompat_testing GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_compile_definitions(${name} PRIVATE
    TEMBRIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TEMBRIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Media fixtures are made by the build; every test program may read them.
  if(TARGET media_fixtures)
    add_dependencies(${name} media_fixtures)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
