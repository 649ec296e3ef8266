/*
 * Compiles HLSL text, draws a full-screen triangle with it and compares the pixels with the same
 * arithmetic done in C++. Compilation yields bytecode or a message; the bytecode makes a shader
 * for its own stage only, and a draw then needs target, viewport, topology, shaders and inputs
 * bound on the context. Results are read back with the pitch of the target, whose bytes lie in
 * BGRA order. Tolerances leave room for rounding to 8 bits.
 */
#include <gtest/gtest.h>
#include <d3d11_1.h>
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "wincompat/d3d11_testing.h"

using Microsoft::WRL::ComPtr;

namespace {

// A shader of the plug-ins' kind: a full-screen triangle from the vertex index, and a pixel shader
// using the arithmetic, the functions, a matrix product and both kinds of sampling.
const char kShader[] = R"(
Texture2D<float4> image : register(t0);
SamplerState pointSampler : register(s0);
SamplerState linearSampler : register(s1);
cbuffer Params : register(b0) {
  float4 k;
  float4x4 m;
};
struct Interpolants {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};
Interpolants vertex(uint id : SV_VertexID) {
  Interpolants o;
  float2 p = float2((id << 1) & 2, id & 2);
  o.position = float4(p.x * 2 - 1, 1 - p.y * 2, 0, 1);
  o.uv = p;
  return o;
}
float4 pixel(Interpolants i) : SV_Target {
  float4 c = image.Sample(pointSampler, i.uv);
  float a = saturate(pow(c.r, k.x) + exp2(-k.y) + log2(k.z) * 0.1);
  float3 t = mul((float3x3)m, c.rgb);
  float blend = lerp(c.g, image.Sample(linearSampler, float2(0.5, 0.5)).g, k.w);
  if (i.position.x > 1.0 && i.position.y > 1.0) discard;
  return float4(a, blend, saturate(t.x), 1);
}
)";

// Compiles one entry point of a source text and returns the compiler's HRESULT. The blob passed in
// is released first. The message text is copied only when there is one, so errors keeps its old
// contents otherwise, and callers clear it before they look at it again.
HRESULT Compile(const char* text, const char* entry, const char* target, ComPtr<ID3DBlob>* code,
                std::string* errors) {
  ComPtr<ID3DBlob> messages;
  HRESULT hr = D3DCompile(text, strlen(text), "test.hlsl", nullptr, nullptr, entry, target, D3DCOMPILE_OPTIMIZATION_LEVEL3,
                          0, code->ReleaseAndGetAddressOf(), &messages);
  if (messages && errors) *errors = static_cast<const char*>(messages->GetBufferPointer());
  return hr;
}

TEST(D3D11Shader, CompileErrorComesBackWithItsMessage) {
  ComPtr<ID3DBlob> code;
  std::string errors;
  const char broken[] = "float4 pixel() : SV_Target { return undeclaredThing; }";
  EXPECT_EQ(Compile(broken, "pixel", "ps_4_0", &code, &errors), E_FAIL);
  // A failed compile leaves no bytecode behind.
  EXPECT_EQ(code, nullptr);
  EXPECT_NE(errors.find("undeclaredThing"), std::string::npos) << errors;
  errors.clear();
  EXPECT_EQ(Compile(kShader, "missingEntry", "ps_5_0", &code, &errors), E_FAIL);
  EXPECT_FALSE(errors.empty());
  // The entry point exists but is a pixel shader, which does not fit the compute target.
  EXPECT_EQ(Compile(kShader, "pixel", "cs_5_0", &code, &errors), E_FAIL);
  // Valid HLSL that the device cannot run is refused at compile time, with the reason.
  const char volume[] = "Texture3D v : register(t0); SamplerState s : register(s0);\n"
                        "float4 pixel(float4 p : SV_Position) : SV_Target { return v.Sample(s, p.xyz); }";
  errors.clear();
  EXPECT_EQ(Compile(volume, "pixel", "ps_5_0", &code, &errors), E_FAIL);
  EXPECT_NE(errors.find("2-D"), std::string::npos) << errors;

  // A compiled vertex shader is not a pixel shader.
  ASSERT_EQ(Compile(kShader, "vertex", "vs_5_0", &code, nullptr), S_OK);
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &device, nullptr, nullptr),
            S_OK);
  ComPtr<ID3D11PixelShader> wrong;
  // The bytecode carries its stage, so the pixel call refuses what the vertex call below accepts.
  EXPECT_EQ(device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &wrong), E_INVALIDARG);
  ComPtr<ID3D11VertexShader> right;
  EXPECT_EQ(device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &right), S_OK);
}

TEST(D3D11Shader, DrawRunsTheShaderText) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &device, nullptr,
                              &context),
            S_OK);
  ComPtr<ID3DBlob> vsCode, psCode;
  std::string errors;
  ASSERT_EQ(Compile(kShader, "vertex", "vs_4_0", &vsCode, &errors), S_OK) << errors;
  ASSERT_EQ(Compile(kShader, "pixel", "ps_4_0", &psCode, &errors), S_OK) << errors;
  ComPtr<ID3D11VertexShader> vs;
  ComPtr<ID3D11PixelShader> ps;
  ASSERT_EQ(device->CreateVertexShader(vsCode->GetBufferPointer(), vsCode->GetBufferSize(), nullptr, &vs), S_OK);
  ASSERT_EQ(device->CreatePixelShader(psCode->GetBufferPointer(), psCode->GetBufferSize(), nullptr, &ps), S_OK);

  // A 2x2 RGBA image, drawn 1:1 into a 2x2 BGRA target.
  const uint8_t texels[2][8] = {{40, 200, 10, 255, 120, 30, 90, 255}, {250, 0, 160, 255, 5, 100, 60, 255}};
  D3D11_TEXTURE2D_DESC td{2, 2, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  D3D11_SUBRESOURCE_DATA init{texels, 8, 0};
  ComPtr<ID3D11Texture2D> image, target;
  ASSERT_EQ(device->CreateTexture2D(&td, &init, &image), S_OK);
  // The same description serves for the target, with only format and binding changed. The image is
  // RGBA and the target BGRA, so red is byte 0 going in and byte 2 coming out.
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.BindFlags = D3D11_BIND_RENDER_TARGET;
  ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &target), S_OK);
  ComPtr<ID3D11ShaderResourceView> view;
  ComPtr<ID3D11RenderTargetView> rtv;
  ASSERT_EQ(device->CreateShaderResourceView(image.Get(), nullptr, &view), S_OK);
  ASSERT_EQ(device->CreateRenderTargetView(target.Get(), nullptr, &rtv), S_OK);
  // Opaque blue, a colour that shows which pixel the shader left alone.
  const float clear[4] = {0, 0, 1, 1};
  context->ClearRenderTargetView(rtv.Get(), clear);

  D3D11_SAMPLER_DESC sd{};
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  // The zeroed description would set the highest mip level to 0; a huge value leaves the range
  // open.
  sd.MaxLOD = 3.4e38f;
  ComPtr<ID3D11SamplerState> pointSampler, linearSampler;
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  ASSERT_EQ(device->CreateSamplerState(&sd, &pointSampler), S_OK);
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  ASSERT_EQ(device->CreateSamplerState(&sd, &linearSampler), S_OK);

  // k, then a matrix whose first row is (0.5, 0.25, 0.125): registers hold its columns.
  float params[20] = {2.2f, 1.0f, 1.5f, 0.25f};
  const float row0[3] = {0.5f, 0.25f, 0.125f};
  // Component 0 of each column belongs to row 0, so the three values go to params[4], [8] and
  // [12]. The other rows stay 0, which is enough because the shader outputs only t.x.
  for (int j = 0; j < 3; ++j) params[4 + j * 4 + 0] = row0[j];
  D3D11_BUFFER_DESC bd{80, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  D3D11_SUBRESOURCE_DATA cinit{params, 0, 0};
  ComPtr<ID3D11Buffer> constants;
  ASSERT_EQ(device->CreateBuffer(&bd, &cinit, &constants), S_OK);

  context->OMSetRenderTargets(1, rtv.GetAddressOf(), nullptr);
  D3D11_VIEWPORT viewport{0, 0, 2, 2, 0, 1};
  context->RSSetViewports(1, &viewport);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(vs.Get(), nullptr, 0);
  context->PSSetShader(ps.Get(), nullptr, 0);
  context->PSSetShaderResources(0, 1, view.GetAddressOf());
  // The order matches the registers: point sampling in s0, linear in s1.
  ID3D11SamplerState* samplers[] = {pointSampler.Get(), linearSampler.Get()};
  context->PSSetSamplers(0, 2, samplers);
  context->PSSetConstantBuffers(0, 1, constants.GetAddressOf());
  // No vertex buffer is needed, as positions come from the index. Indices 0, 1 and 2 give (-1, 1),
  // (3, 1) and (-1, -3), a triangle that covers the whole viewport.
  context->Draw(3, 0);

  std::vector<uint8_t> out;
  UINT pitch = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &out, &pitch, nullptr));
  // Sampling the centre of a 2x2 image linearly weighs all four texels equally, so the green is
  // 330 / 4 = 82.5 out of 255.
  const float averageGreen = (200 + 30 + 0 + 100) / 4.0f / 255.0f;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const uint8_t* px = &out[y * pitch + x * 4];
      // Positions are pixel centres: only pixel (1, 1), at (1.5, 1.5), is above 1.0 on both axes.
      // The others have 0.5 on at least one.
      if (x == 1 && y == 1) {  // discarded: the clear colour stays
        EXPECT_EQ(px[0], 255);
        EXPECT_EQ(px[2], 0);
        continue;
      }
      const float r = texels[y][x * 4] / 255.0f, g = texels[y][x * 4 + 1] / 255.0f, b = texels[y][x * 4 + 2] / 255.0f;
      // The exp2 term is 0.5 and the log2 term about 0.058. With red at 250 the sum is about 1.5,
      // so that pixel also tests the clamp to 1.
      const float a = std::clamp(std::pow(r, 2.2f) + std::exp2(-1.0f) + std::log2(1.5f) * 0.1f, 0.0f, 1.0f);
      // The shader's lerp with k.w = 0.25. For pixel (0, 0) the green goes from 200 a quarter of
      // the way to 82.5, about 170.6.
      const float blend = g + (averageGreen - g) * 0.25f;
      // Row 0 of the matrix times the colour. Pixel (0, 0) gives 20 + 50 + 1.25 = 71.25, while a
      // transposed matrix would give only 0.5 * 40 = 20.
      const float t = std::clamp(0.5f * r + 0.25f * g + 0.125f * b, 0.0f, 1.0f);
      // Rounding to a whole byte costs up to 0.5, and the remaining 0.1 covers float differences.
      EXPECT_NEAR(px[2], a * 255, 0.6);
      EXPECT_NEAR(px[1], blend * 255, 0.6);
      EXPECT_NEAR(px[0], t * 255, 0.6);
      EXPECT_EQ(px[3], 255);
    }
  }
}

// A copy pass of the legacy player's kind: flipped full-screen triangle, colour passed through for
// UNORM targets and decoded from sRGB for sRGB targets (which encode again on write).
const char kCopyShader[] = R"(
Texture2D image : register(t0);
SamplerState sampleImage : register(s0);
struct Interpolants {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};
Interpolants vertex(uint i : SV_VertexID) {
  Interpolants o;
  float2 p = float2((i << 1) & 2, i & 2);
  o.position = float4(2 * p.x - 1, 1 - 2 * p.y, 0, 1);
  o.uv = float2(p.x, 1 - p.y);
  return o;
}
float4 gammaPixel(Interpolants input) : SV_Target {
  return float4(image.Sample(sampleImage, input.uv).rgb, 1);
}
static const float levels[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
float4 tablePixel(Interpolants input) : SV_Target {
  uint x = (uint)input.position.x;
  return float4(levels[x], levels[4 - x], 0, 1);
}
float4 linearPixel(Interpolants input) : SV_Target {
  float3 c = image.Sample(sampleImage, input.uv).rgb;
  return float4(c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4), 1);
}
)";

TEST(D3D11Shader, CopyPassIntoUnormAndSrgbTargets) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &device, nullptr,
                              &context),
            S_OK);
  // Width and height differ, so mixing them up would be noticed, and the width of 5 keeps the
  // column index within the five-entry table of tablePixel.
  const UINT w = 5, h = 3;
  std::vector<uint8_t> texels(w * h * 4);
  // Multiplying by 37 and wrapping at 256 spreads the values: the first texel starts with 11, 48,
  // 85.
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = (uint8_t)(i * 37 + 11);
  // The shaders write alpha 1, so the source must hold 255 there for the byte comparison to work.
  for (size_t i = 3; i < texels.size(); i += 4) texels[i] = 255;
  D3D11_TEXTURE2D_DESC td{w, h, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
  D3D11_SUBRESOURCE_DATA init{texels.data(), w * 4, 0};
  ComPtr<ID3D11Texture2D> frame;
  ASSERT_EQ(device->CreateTexture2D(&td, &init, &frame), S_OK);
  ComPtr<ID3D11ShaderResourceView> view;
  ASSERT_EQ(device->CreateShaderResourceView(frame.Get(), nullptr, &view), S_OK);
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.MaxLOD = 3.4e38f;
  ComPtr<ID3D11SamplerState> sampler;
  ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
  ComPtr<ID3DBlob> vsCode;
  // One vertex shader serves all the cases; only the pixel shader and the target format change.
  ASSERT_EQ(Compile(kCopyShader, "vertex", "vs_4_0", &vsCode, nullptr), S_OK);
  ComPtr<ID3D11VertexShader> vs;
  ASSERT_EQ(device->CreateVertexShader(vsCode->GetBufferPointer(), vsCode->GetBufferSize(), nullptr, &vs), S_OK);

  const struct {
    const char* entry;
    DXGI_FORMAT target;
  } cases[] = {{"gammaPixel", DXGI_FORMAT_B8G8R8A8_UNORM},
               {"linearPixel", DXGI_FORMAT_B8G8R8A8_UNORM_SRGB},
               {"tablePixel", DXGI_FORMAT_B8G8R8A8_UNORM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ComPtr<ID3DBlob> psCode;
    std::string errors;
    ASSERT_EQ(Compile(kCopyShader, c.entry, "ps_4_0", &psCode, &errors), S_OK) << errors;
    ComPtr<ID3D11PixelShader> ps;
    ASSERT_EQ(device->CreatePixelShader(psCode->GetBufferPointer(), psCode->GetBufferSize(), nullptr, &ps), S_OK);
    // Size and the other fields stay as in the frame, so the pass is 1:1 and each pixel centre
    // falls on a texel centre.
    D3D11_TEXTURE2D_DESC tt = td;
    tt.Format = c.target;
    tt.BindFlags = D3D11_BIND_RENDER_TARGET;
    ComPtr<ID3D11Texture2D> target;
    ASSERT_EQ(device->CreateTexture2D(&tt, nullptr, &target), S_OK);
    ComPtr<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(device->CreateRenderTargetView(target.Get(), nullptr, &rtv), S_OK);
    // It also drops the bindings of the previous case, so everything the draw needs has to be set
    // again below.
    context->ClearState();  // no rasterizer state: back faces are culled, this triangle is a front face
    context->OMSetRenderTargets(1, rtv.GetAddressOf(), nullptr);
    D3D11_VIEWPORT viewport{0, 0, (float)w, (float)h, 0, 1};
    context->RSSetViewports(1, &viewport);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vs.Get(), nullptr, 0);
    context->PSSetShader(ps.Get(), nullptr, 0);
    context->PSSetShaderResources(0, 1, view.GetAddressOf());
    context->PSSetSamplers(0, 1, sampler.GetAddressOf());
    context->Draw(3, 0);
    std::vector<uint8_t> out;
    UINT pitch = 0;
    ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &out, &pitch, nullptr));
    // Row 1 is checked, though the colour depends on x only. The position is x + 0.5, which the
    // cast cuts to x: column 1 gives red 0.25 (63.75) and green 0.75 (191.25).
    if (std::string(c.entry) == "tablePixel") {  // a constant table indexed at run time
      for (UINT x = 0; x < w; ++x) {
        EXPECT_NEAR(out[pitch + x * 4 + 2], 255 * 0.25 * x, 0.6) << x;
        EXPECT_NEAR(out[pitch + x * 4 + 1], 255 * 0.25 * (4 - x), 0.6) << x;
      }
      continue;
    }
    // Both remaining shaders should give back the source bytes. linearPixel decodes the colour and
    // the sRGB target encodes it again, and that round trip may cost one step. For x = 0, y = 0
    // the expected texel is number 10, so its bytes start at texels[40].
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x)
        for (UINT k = 0; k < 4; ++k) {
          // Row y shows the frame's row h - 1 - y; texel centres sample exactly.
          EXPECT_NEAR(out[y * pitch + x * 4 + k], texels[((h - 1 - y) * w + x) * 4 + k], 1) << x << "," << y << "," << k;
        }
  }
}

}  // namespace
