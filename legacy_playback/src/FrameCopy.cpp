// The frame copy. Every failing step sets the Player's status to -1 and drops the job; once the
// private pipeline state is swapped in, every exit swaps the engine's state back first.
#include "FrameCopy.h"

#include <d3dcompiler.h>

#include <deque>
#include <limits>
#include <unordered_map>

namespace legacy {
namespace {

// Copies a Player's current video frame into a caller's texture in two stages. QueueFrame stores a
// job under a number; Render, on the render thread, takes the job by that number, lets the media
// engine write the frame into the Player's own texture and draws that into the target. The drawn
// job then waits in g_inFlight until its event query reports that the GPU is done, when a later
// Render call raises the Player's gpuCompleted. g_jobsMutex guards g_jobs and is released before
// drawing starts.
struct Job {
  PlayerRef player;
  ComPtr<ID3D11Texture2D> target;
  ComPtr<ID3D11Query> query;
  // Compared with gpuCompleted, which starts at 0, so a frame number of 0 or less never shows up
  // as completed.
  int32_t frame = 0;
};
using JobRef = std::shared_ptr<Job>;

// Starts at 1 because Render reads 0 as "no job".
std::atomic<uint64_t> g_nextJob{1};
std::mutex g_jobsMutex;
std::unordered_map<uint64_t, JobRef> g_jobs;
std::deque<JobRef> g_inFlight;  // render thread only

// One source, compiled once per entry point.
const char kShaderText[] = R"(Texture2D image : register(t0);
SamplerState sampleImage : register(s0);
struct VertexOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};
VertexOut vertex(uint i : SV_VertexID) {
  VertexOut o;
  float2 p = float2((i << 1) & 2, i & 2);
  o.position = float4(2 * p.x - 1, 1 - 2 * p.y, 0, 1);
  o.uv = float2(p.x, 1 - p.y);
  return o;
}
float4 gammaPixel(VertexOut v) : SV_Target {
  return float4(image.Sample(sampleImage, v.uv).rgb, 1);
}
float4 linearPixel(VertexOut v) : SV_Target {
  float3 c = image.Sample(sampleImage, v.uv).rgb;
  float3 l = c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
  return float4(l, 1);
}
)";

HRESULT Compile(const char* entry, const char* profile, ComPtr<ID3DBlob>* code) {
  // The length leaves out the string's terminating zero.
  return D3DCompile(kShaderText, sizeof(kShaderText) - 1, nullptr, nullptr, nullptr, entry, profile,
                    D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &(*code), nullptr);
}

// Builds the Player's private pipeline into locals and stores it only when every object was made,
// so a failed set-up leaves `contextState` null and runs again with the next job.
HRESULT SetUpPipeline(Player& player, ID3D11Device* device) {
  ComPtr<ID3D11Device1> device1;
  HRESULT hr = device->QueryInterface(__uuidof(ID3D11Device1), (void**)&device1);
  if (FAILED(hr)) return hr;
  // The private state is created for the level the device already runs at, the single entry in the
  // list.
  const D3D_FEATURE_LEVEL level = device->GetFeatureLevel();
  ComPtr<ID3DDeviceContextState> state;
  hr = device1->CreateDeviceContextState(0, &level, 1, D3D11_SDK_VERSION, __uuidof(ID3D11Device), nullptr, &state);
  if (FAILED(hr)) return hr;
  ComPtr<ID3DBlob> vsCode, gammaCode, linearCode;
  ComPtr<ID3D11VertexShader> vertexShader;
  ComPtr<ID3D11PixelShader> gammaShader, linearShader;
  if (FAILED(hr = Compile("vertex", "vs_4_0", &vsCode))) return hr;
  if (FAILED(hr = Compile("gammaPixel", "ps_4_0", &gammaCode))) return hr;
  if (FAILED(hr = Compile("linearPixel", "ps_4_0", &linearCode))) return hr;
  hr = device->CreateVertexShader(vsCode->GetBufferPointer(), vsCode->GetBufferSize(), nullptr, &vertexShader);
  if (SUCCEEDED(hr)) {
    hr = device->CreatePixelShader(gammaCode->GetBufferPointer(), gammaCode->GetBufferSize(), nullptr, &gammaShader);
  }
  if (SUCCEEDED(hr)) {
    hr = device->CreatePixelShader(linearCode->GetBufferPointer(), linearCode->GetBufferSize(), nullptr, &linearShader);
  }
  if (FAILED(hr)) return hr;
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  // A zeroed MaxLOD would clamp sampling to the top mip level; the largest float leaves it
  // unlimited.
  sd.MaxLOD = std::numeric_limits<float>::max();
  ComPtr<ID3D11SamplerState> sampler;
  hr = device->CreateSamplerState(&sd, &sampler);
  if (FAILED(hr)) return hr;
  player.vertexShader = vertexShader;
  player.gammaShader = gammaShader;
  player.linearShader = linearShader;
  player.sampler = sampler;
  // Render takes a non-null contextState as proof that the shaders and the sampler exist too, so
  // it is stored with them after the last failure exit.
  player.contextState = state;
  return S_OK;
}

// Draws the current frame into the job's target under the Player's private state (the state is
// already swapped in). Returns false on any failure.
bool Draw(Player& player, Job& job, ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc) {
  // The whole source frame is stretched over the whole target, so the aspect ratio is the
  // target's.
  RECT dst{0, 0, (LONG)desc.Width, (LONG)desc.Height};
  MFVideoNormalizedRect src{0, 0, 1, 1};
  MFARGB border{0, 0, 0, 255};
  if (FAILED(player.engine->TransferVideoFrame(player.frameTexture.Get(), &src, &dst, &border))) return false;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  ComPtr<ID3D11ShaderResourceView> view;
  ComPtr<ID3D11RenderTargetView> targetView;
  if (FAILED(device->CreateShaderResourceView(player.frameTexture.Get(), nullptr, &view))) return false;
  if (FAILED(device->CreateRenderTargetView(job.target.Get(), nullptr, &targetView))) return false;
  // The private state keeps its bindings between jobs. Clearing it gives this draw default blend,
  // raster and depth settings, so only what is set below has to be right.
  context->ClearState();
  ID3D11RenderTargetView* rtv = targetView.Get();
  context->OMSetRenderTargets(1, &rtv, nullptr);
  D3D11_VIEWPORT viewport{0, 0, (float)desc.Width, (float)desc.Height, 0, 1};
  context->RSSetViewports(1, &viewport);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(player.vertexShader.Get(), nullptr, 0);
  // The frame texture holds gamma-encoded values. A plain target takes them unchanged; an sRGB
  // target encodes on write, so the shader decodes first. A stored 0.5 becomes about 0.214, and
  // the write turns it back into 0.5.
  context->PSSetShader(desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB ? player.linearShader.Get()
                                                                      : player.gammaShader.Get(),
                       nullptr, 0);
  ID3D11ShaderResourceView* srv = view.Get();
  context->PSSetShaderResources(0, 1, &srv);
  ID3D11SamplerState* sampler = player.sampler.Get();
  context->PSSetSamplers(0, 1, &sampler);
  // No vertex buffer is bound: indices 0, 1 and 2 give the corners (-1, 1), (3, 1) and (-1, -3),
  // one triangle that covers the viewport. Their uv values (0, 1), (2, 1) and (0, -1) put v = 1 at
  // the top edge and v = 0 at the bottom, so the image is written upside down.
  context->Draw(3, 0);
  D3D11_QUERY_DESC qd{D3D11_QUERY_EVENT, 0};
  if (FAILED(device->CreateQuery(&qd, &job.query)) || !job.query) return false;
  // Ended after the draw, the event query signals once the GPU has finished the commands before
  // it.
  context->End(job.query.Get());
  return true;
}

}  // namespace

uint64_t QueueFrame(const PlayerRef& player, ID3D11Texture2D* target, int32_t frame) {
  if (!target || !player) return 0;
  auto job = std::make_shared<Job>();
  job->player = player;
  job->target = target;
  job->frame = frame;
  const uint64_t id = g_nextJob.fetch_add(1);
  std::lock_guard<std::mutex> g(g_jobsMutex);
  g_jobs.emplace(id, std::move(job));
  return id;
}

// Matches by address. The caller needs its own reference to the Player, otherwise erasing the last
// job could destroy it while the lock is held.
void DropQueuedJobs(const Player* player) {
  std::lock_guard<std::mutex> g(g_jobsMutex);
  for (auto it = g_jobs.begin(); it != g_jobs.end();) {
    if (it->second->player.get() == player) it = g_jobs.erase(it);
    else ++it;
  }
}

void Render(int, void* data) {
  ComPtr<ID3D11Device> device = AcquireDevice();
  if (!device) return;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  // Finished jobs are collected before the new one is looked up, so a call with no job id still
  // advances gpuCompleted.
  for (auto it = g_inFlight.begin(); it != g_inFlight.end();) {
    Job& job = **it;
    BOOL done = FALSE;
    // Polls without flushing or waiting; a query that is not ready gives S_FALSE and stays in the
    // list for the next call.
    HRESULT hr = context->GetData(job.query.Get(), &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH);
    if (FAILED(hr)) {
      job.player->status.store(-1);
      it = g_inFlight.erase(it);
    } else if (hr == S_OK && done) {
      int32_t seen = job.player->gpuCompleted.load();
      // Raises gpuCompleted to the highest finished frame and never lowers it: with 7 stored, a
      // finished frame 5 skips the loop. A failed exchange reloads `seen`, so the comparison is
      // made again with the fresh value.
      while (job.frame > seen && !job.player->gpuCompleted.compare_exchange_weak(seen, job.frame)) {
      }
      it = g_inFlight.erase(it);
    } else {
      ++it;
    }
  }
  const uint64_t id = (uint64_t)(uintptr_t)data;
  if (id == 0) return;
  JobRef job;
  {
    std::lock_guard<std::mutex> g(g_jobsMutex);
    auto found = g_jobs.find(id);
    // The job is missing when it was already taken or when DropQueuedJobs removed it.
    if (found == g_jobs.end()) return;
    // Moved out under the lock, so the drawing below does not hold up QueueFrame.
    job = std::move(found->second);
    g_jobs.erase(found);
  }
  Player& player = *job->player;
  // A job that was queued around the time of closing ends here, with the status left alone.
  if (player.closed.load()) return;
  D3D11_TEXTURE2D_DESC desc{};
  job->target->GetDesc(&desc);
  auto fail = [&] { player.status.store(-1); };
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) return fail();
  D3D11_TEXTURE2D_DESC have{};
  if (player.frameTexture) player.frameTexture->GetDesc(&have);
  // The frame texture is reused while the target size stays the same. After a failed creation it
  // stays null, so the next job tries again.
  if (!player.frameTexture || have.Width != desc.Width || have.Height != desc.Height) {
    player.frameTexture.Reset();
    D3D11_TEXTURE2D_DESC td = desc;
    // Kept non-sRGB for either target format, so sampling returns the stored values undecoded, as
    // both pixel shaders expect.
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    td.MiscFlags = 0;
    if (FAILED(device->CreateTexture2D(&td, nullptr, &player.frameTexture))) return fail();
  }
  ComPtr<ID3D11DeviceContext1> context1;
  if (FAILED(context.As(&context1))) return fail();
  if (!player.contextState && FAILED(SetUpPipeline(player, device.Get()))) return fail();
  ComPtr<ID3DDeviceContextState> previous;
  // No return may be added between the two swaps, or the engine would go on with the Player's
  // state; Draw therefore reports failure by its result.
  context1->SwapDeviceContextState(player.contextState.Get(), &previous);
  const bool drawn = Draw(player, *job, device.Get(), desc);
  context1->SwapDeviceContextState(previous.Get(), nullptr);
  if (!drawn) return fail();
  // The list's reference keeps the Player, the target and the query alive until the query ends,
  // even if the Player is closed meanwhile.
  g_inFlight.push_back(std::move(job));
}

}  // namespace legacy
