#include <cmath>
#include <cstdio>
#include <vector>

#include "LegacyTestSupport.h"
#include "Player.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/testing.h"

using namespace legacy_test;

namespace {

// The first frame of a fixture as an independent ffmpeg decode gives it, in BGRA (through NV12 with
// bilinear chroma, as the platform's decoder output is converted).
std::vector<uint8_t> FfmpegFirstFrame(const std::string& name, int width, int height) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + FixturePath(name) +
                    "' -frames:v 1 -vf format=nv12 -sws_flags bilinear -f rawvideo -pix_fmt bgra -";
  std::vector<uint8_t> out((size_t)width * height * 4);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  size_t got = fread(out.data(), 1, out.size(), p);
  pclose(p);
  if (got != out.size()) return {};
  return out;
}

ComPtr<ID3D11Texture2D> Target(ID3D11Device* device, DXGI_FORMAT format, UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> t;
  EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
  return t;
}

class FrameCopyTest : public LegacyTest {
 protected:
  // Ticks until the engine reports its first frame.
  void* ReadyWithFrame() {
    void* h = OpenReady("h264_aac.mp4");
    uint32_t w = 0, hgt = 0;
    double seconds = -1;
    EXPECT_TRUE(WaitFor([&] { return TXPlaybackFrame(h, nullptr, &w, &hgt, &seconds) == 1; }));
    EXPECT_EQ(w, 160u);
    EXPECT_EQ(hgt, 120u);
    EXPECT_EQ(seconds, 0.0);
    return h;
  }
  // Queues a copy, runs it on the render thread and polls until the GPU has finished it.
  void Copy(void* h, ID3D11Texture2D* target, int frame) {
    uint64_t id = TXPlaybackQueueFrame(h, target, frame);
    ASSERT_GE(id, 1u);
    host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(id)));
    host.Flush();
    EXPECT_TRUE(WaitFor([&] {
      host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, nullptr);
      host.Flush();
      return TXPlaybackGPUCompleted(h) >= frame || TXPlaybackGPUCompleted(h) < 0;
    }));
  }
};

// Both pixel shaders, run by the executor, against ffmpeg's own decode (drawn upside down: the
// target's top row is the frame's bottom row). An sRGB target stores the linear shader's output
// encoded again, so both targets hold the decoded bytes; the gamma shader on it would not.
TEST_F(FrameCopyTest, CopyMatchesAnIndependentDecode) {
  void* h = ReadyWithFrame();
  const std::vector<uint8_t> want = FfmpegFirstFrame("h264_aac.mp4", 160, 120);
  ASSERT_FALSE(want.empty());
  int frame = 0;
  for (DXGI_FORMAT format : {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB}) {
    SCOPED_TRACE(format);
    ComPtr<ID3D11Texture2D> target = Target(device.Get(), format, 160, 120);
    Copy(h, target.Get(), ++frame);
    ASSERT_EQ(TXPlaybackGPUCompleted(h), frame);
    std::vector<uint8_t> got;
    UINT pitch = 0;
    ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &got, &pitch, nullptr));
    double worst = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          double expect = want[((size_t)(119 - y) * 160 + x) * 4 + ch] / 255.0;
          double have = got[(size_t)y * pitch + x * 4 + ch] / 255.0;
          worst = std::max(worst, std::fabs(expect - have));
        }
        EXPECT_EQ(got[(size_t)y * pitch + x * 4 + 3], 255);
      }
    }
    EXPECT_LE(worst, 1.0 / 255.0);
  }
  EXPECT_EQ(TXPlaybackStatus(h), 1);
}

TEST_F(FrameCopyTest, TargetFormatOutsideBgraFailsThePlayer) {
  void* h = ReadyWithFrame();
  ComPtr<ID3D11Texture2D> target = Target(device.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, 160, 120);
  Copy(h, target.Get(), 1);
  EXPECT_EQ(TXPlaybackStatus(h), -1);
  EXPECT_EQ(TXPlaybackGPUCompleted(h), -1);
}

TEST_F(FrameCopyTest, QueueingAndClosing) {
  void* h = ReadyWithFrame();
  EXPECT_EQ(TXPlaybackQueueFrame(h, nullptr, 1), 0u);
  ComPtr<ID3D11Texture2D> target = Target(device.Get(), DXGI_FORMAT_B8G8R8A8_UNORM, 64, 48);
  const uint64_t a = TXPlaybackQueueFrame(h, target.Get(), 1);
  const uint64_t b = TXPlaybackQueueFrame(h, target.Get(), 2);
  EXPECT_GT(b, a);
  // Frames finishing out of order leave the largest.
  host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(b)));
  host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(a)));
  host.Flush();
  EXPECT_TRUE(WaitFor([&] {
    host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, nullptr);
    host.Flush();
    return TXPlaybackGPUCompleted(h) == 2;
  }));
  // A job already in flight at close still completes; one only queued is dropped, and a taken id
  // is ignored.
  legacy::PlayerRef player = legacy::FromHandle(h);
  const uint64_t inFlight = TXPlaybackQueueFrame(h, target.Get(), 7);
  host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(inFlight)));
  host.Flush();
  const uint64_t queued = TXPlaybackQueueFrame(h, target.Get(), 9);
  Close(h);
  host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(queued)));
  host.IssueRenderEvent(TXPlaybackRenderCallback(), 0, reinterpret_cast<void*>(uintptr_t(a)));
  host.Flush();
  EXPECT_EQ(player->gpuCompleted.load(), 7);
  EXPECT_EQ(player->status.load(), 1);
}

// A set-up that fails part-way leaves no pipeline behind: the next job builds it whole and draws.
TEST_F(FrameCopyTest, FailedSetUpRunsAgainWithTheNextJob) {
  void* h = ReadyWithFrame();
  ComPtr<ID3D11Texture2D> target = Target(device.Get(), DXGI_FORMAT_B8G8R8A8_UNORM, 160, 120);
  wincompat::testing::FailCall("D3DCompile", 2, (uint32_t)E_FAIL);
  Copy(h, target.Get(), 1);
  EXPECT_EQ(TXPlaybackGPUCompleted(h), -1);
  Copy(h, target.Get(), 2);
  std::vector<uint8_t> got;
  UINT pitch = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &got, &pitch, nullptr));
  bool drawn = false;
  for (size_t i = 3; i < got.size(); i += 4) drawn |= got[i] == 255;
  EXPECT_TRUE(drawn);
}

// Each failing step of a copy marks the player and leaves the engine's pipeline state in place.
TEST_F(FrameCopyTest, FailingStepsMarkThePlayerAndRestoreTheState) {
  const char* steps[] = {"IMFMediaEngine::TransferVideoFrame", "ID3D11Device::CreateShaderResourceView",
                         "ID3D11Device::CreateRenderTargetView", "ID3D11Device::CreateQuery"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    void* h = ReadyWithFrame();
    ComPtr<ID3D11Texture2D> target = Target(device.Get(), DXGI_FORMAT_B8G8R8A8_UNORM, 160, 120);
    Copy(h, target.Get(), 1);  // builds the pipeline
    ASSERT_EQ(TXPlaybackGPUCompleted(h), 1);
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    ComPtr<ID3D11ShaderResourceView> engineView;
    ASSERT_EQ(device->CreateShaderResourceView(target.Get(), nullptr, &engineView), S_OK);
    ID3D11ShaderResourceView* bound = engineView.Get();
    context->PSSetShaderResources(5, 1, &bound);
    wincompat::testing::FailCall(step, 1, (uint32_t)E_FAIL);
    Copy(h, target.Get(), 2);
    EXPECT_EQ(TXPlaybackStatus(h), -1);
    ID3D11ShaderResourceView* now = nullptr;
    context->PSGetShaderResources(5, 1, &now);
    EXPECT_EQ(now, engineView.Get());
    if (now) now->Release();
    bound = nullptr;
    context->PSSetShaderResources(5, 1, &bound);
    wincompat::testing::ClearFailures();
    Close(h);
  }
}

}  // namespace
