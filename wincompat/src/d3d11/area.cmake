# The HLSL compiler of the simulated device: glslang's HLSL front end to SPIR-V, then SPIRV-Tools'
# optimiser, whose inlined and simplified output the layer's executor runs.
find_package(glslang CONFIG REQUIRED)
find_package(SPIRV-Tools-opt CONFIG REQUIRED)
target_link_libraries(wincompat PRIVATE glslang::glslang glslang::SPIRV glslang::HLSL glslang::glslang-default-resource-limits
  SPIRV-Tools-opt)
