# WinINet's HTTP client over libcurl.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WINC_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(wincompat PRIVATE PkgConfig::WINC_CURL)
