# Stack walks and symbols of other processes over elfutils' libdw.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WINC_LIBDW REQUIRED IMPORTED_TARGET libdw)
target_link_libraries(wincompat PRIVATE PkgConfig::WINC_LIBDW)
