# WebView2 over headless Chromium: the DevTools protocol is JSON, read with RapidJSON (header-only).
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
target_include_directories(wincompat PRIVATE ${RAPIDJSON_INCLUDE_DIR})
