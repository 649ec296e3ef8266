# The HLSL compiler of the simulated device: glslang's HLSL front end to SPIR-V, then SPIRV-Tools'
# optimiser, whose inlined and simplified output the layer's executor runs.
find_package(Threads REQUIRED)  # glslang's targets name it without finding it
find_package(glslang CONFIG REQUIRED)
find_package(SPIRV-Tools-opt CONFIG REQUIRED)
target_link_libraries(wincompat PRIVATE glslang::glslang glslang::SPIRV glslang::HLSL glslang::glslang-default-resource-limits
  SPIRV-Tools-opt)
# glslang is built without run-time type information, so the sanitizer's dynamic-type checks
# cannot look at its classes.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/compile.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=vptr")
