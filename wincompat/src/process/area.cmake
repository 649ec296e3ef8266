# System module names that the product loads by name (LoadLibraryA("Kernel32.dll")) resolve to the
# layer itself: "<name>.so" links beside libwincompat.so, found through its own run path.
set_property(TARGET wincompat APPEND PROPERTY BUILD_RPATH "$ORIGIN")
foreach(system_module Kernel32 kernel32 Shell32 shell32)
  add_custom_command(TARGET wincompat POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:wincompat>
            $<TARGET_FILE_DIR:wincompat>/${system_module}.so
    VERBATIM)
endforeach()
