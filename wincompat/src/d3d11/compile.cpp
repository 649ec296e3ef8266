// D3DCompile over glslang's HLSL front end: the text is compiled for Vulkan-style SPIR-V, optimised
// by SPIRV-Tools (inlining, scalar replacement, dead code) and handed out behind a small header;
// the device's CreateVertexShader/CreatePixelShader parse it for the executor.
// Leaves out: include handlers (an #include fails to compile), shader models other than vs_* and
// ps_* 4.0 to 5.0 targets, the D3DCOMPILE flags (optimisation is always on, matrices pack column
// major), the Direct3D bytecode format and its reflection.
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/optimizer.hpp>

#include <cstring>
#include <mutex>
#include <string>

#include "d3dcompiler.h"
#include "spirv_exec.h"
#include "wincompat/com_object.h"

namespace {

class Blob final : public wincompat::ComObject<ID3DBlob> {
 public:
  explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  std::string bytes_;
};

void Give(ID3DBlob** out, std::string bytes) {
  if (out) *out = new Blob(std::move(bytes));
}

// Compiler messages end with a zero byte, as the system's do.
HRESULT Fail(ID3DBlob** errors, const std::string& text) {
  std::string message = text;
  message.push_back('\0');
  Give(errors, std::move(message));
  return E_FAIL;
}

}  // namespace

extern "C" HRESULT WINAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR pSourceName,
                                     const D3D_SHADER_MACRO* pDefines, ID3DInclude* pInclude, LPCSTR pEntrypoint,
                                     LPCSTR pTarget, UINT Flags1, UINT Flags2, ID3DBlob** ppCode,
                                     ID3DBlob** ppErrorMsgs) {
  if (ppCode) *ppCode = nullptr;
  if (ppErrorMsgs) *ppErrorMsgs = nullptr;
  WINC_FAULT_HR("D3DCompile");
  (void)Flags1, (void)Flags2, (void)pInclude;
  if (!pSrcData || !pEntrypoint || !pTarget || !ppCode) return E_INVALIDARG;
  const std::string target = pTarget;
  wincompat::d3d11::ShaderStage stage;
  EShLanguage language;
  if (target == "vs_4_0" || target == "vs_4_1" || target == "vs_5_0") {
    stage = wincompat::d3d11::ShaderStage::Vertex, language = EShLangVertex;
  } else if (target == "ps_4_0" || target == "ps_4_1" || target == "ps_5_0") {
    stage = wincompat::d3d11::ShaderStage::Pixel, language = EShLangFragment;
  } else {
    return Fail(ppErrorMsgs, "error X3501: target '" + target + "' is not supported");
  }

  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
  // One compile at a time: the front end's symbol tables are shared by the process.
  static std::mutex compiling;
  std::lock_guard<std::mutex> serial(compiling);

  std::string preamble;
  for (const D3D_SHADER_MACRO* d = pDefines; d && d->Name; ++d) {
    preamble += std::string("#define ") + d->Name + " " + (d->Definition ? d->Definition : "1") + "\n";
  }
  const std::string text(static_cast<const char*>(pSrcData), SrcDataSize);
  const char* source = text.c_str();
  const int length = (int)text.size();
  const char* name = pSourceName ? pSourceName : "";

  glslang::TShader shader(language);
  shader.setStringsWithLengthsAndNames(&source, &length, &name, 1);
  shader.setPreamble(preamble.c_str());
  shader.setEntryPoint(pEntrypoint);
  shader.setSourceEntryPoint(pEntrypoint);
  shader.setEnvInput(glslang::EShSourceHlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  const EShMessages messages = (EShMessages)(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
    return Fail(ppErrorMsgs, shader.getInfoLog());
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return Fail(ppErrorMsgs, program.getInfoLog());
  if (program.getIntermediate(language)->getNumEntryPoints() == 0) {
    return Fail(ppErrorMsgs, std::string(name) + ": error X3501: '" + pEntrypoint + "': entrypoint not found");
  }

  std::vector<unsigned int> spirv;
  glslang::SpvOptions options;
  options.disableOptimizer = true;
  glslang::GlslangToSpv(*program.getIntermediate(language), spirv, &options);

  spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_0);
  optimizer.RegisterPerformancePasses();
  std::vector<uint32_t> optimised;
  if (!optimizer.Run(spirv.data(), spirv.size(), &optimised)) return Fail(ppErrorMsgs, "error: SPIR-V optimisation failed");

  // The executor must be able to run what came out; say so now rather than at draw time.
  std::string why;
  if (!wincompat::d3d11::ShaderProgram::Parse(optimised.data(), optimised.size(), &why)) {
    return Fail(ppErrorMsgs, std::string(name) + ": error: the shader uses what the simulated device cannot run: " + why);
  }
  wincompat::d3d11::ShaderBlobHeader header{wincompat::d3d11::ShaderBlobHeader::kMagic, (uint32_t)stage,
                                            (uint32_t)optimised.size()};
  std::string bytes(sizeof header + optimised.size() * 4, '\0');
  memcpy(bytes.data(), &header, sizeof header);
  memcpy(bytes.data() + sizeof header, optimised.data(), optimised.size() * 4);
  Give(ppCode, std::move(bytes));
  return S_OK;
}
