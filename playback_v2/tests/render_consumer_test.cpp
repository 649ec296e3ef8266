// The render-thread consumer on a real bridge between two simulated devices: which published frame
// is copied into the engine texture, what is dropped, the destination checks, and the confirmation
// of a presented frame against the published status.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FrameConverter.h"
#include "FrameTestSupport.h"
#include "RenderConsumer.h"
#include "Session.h"
#include "SharedFrameBridge.h"
#include "wincompat/d3d11_testing.h"

namespace {

using frame_test::Gpu;
using frame_test::MakeGpu;
using Microsoft::WRL::ComPtr;
namespace wt = wincompat::testing;

constexpr uint32_t kW = 16, kH = 8;

ComPtr<ID3D11Texture2D> Texture(ID3D11Device* device, uint32_t w, uint32_t h, DXGI_FORMAT format) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = w;
  desc.Height = h;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> t;
  EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &t), S_OK);
  return t;
}

struct BridgeFixture : ::testing::Test {
  Gpu producer = MakeGpu();
  Gpu consumer = MakeGpu();
  std::unique_ptr<SharedFrameBridge, void (*)(SharedFrameBridge*)> bridge{
      CreateSharedFrameBridge(producer.device.Get(), consumer.device.Get(), kW, kH), DestroySharedFrameBridge};
  ComPtr<ID3D11Texture2D> target = Texture(consumer.device.Get(), kW, kH, DXGI_FORMAT_B8G8R8A8_UNORM);

  // Draws one frame of the token into a free slot (published unless `publish` is false).
  void Produce(uint64_t token, bool publish = true) {
    GPUJob job;
    job.bgraTexture = Texture(producer.device.Get(), kW, kH, DXGI_FORMAT_B8G8R8A8_UNORM);
    job.frame.start = (int64_t)token * 10000000;
    job.frame.end = job.frame.start + 400000;
    ASSERT_TRUE(CopyToSharedFrame(*bridge, job, token));
    if (publish) PublishSharedFrames(*bridge);
  }
  SharedFrameSlot* WithSerial(uint64_t serial) {
    for (auto& slot : bridge->slots)
      if (slot.serial == serial) return &slot;
    return nullptr;
  }
  int32_t StateOf(uint64_t serial) { return WithSerial(serial)->state.load(); }
};

// While playing the newest frame of the current token is copied and the older ones are dropped.
TEST_F(BridgeFixture, PlayingCopiesTheNewestFrameAndDropsTheOthers) {
  bridge->nextSerial = 4;
  bridge->lastConsumedSerial = 3;
  for (int i = 0; i < 3; ++i) Produce(5);
  ASSERT_TRUE(CopySharedFrameToTarget(*bridge, 5, target.Get(), false, true));
  EXPECT_EQ(bridge->lastIssuedCopy.serial, 6u);
  EXPECT_EQ(StateOf(6), kSlotConsumerCopy);
  EXPECT_EQ(StateOf(4), kSlotFree);
  EXPECT_EQ(StateOf(5), kSlotFree);
  // One consumer copy at a time: a newer frame waits until the copy in flight is returned.
  Produce(5);
  EXPECT_FALSE(CopySharedFrameToTarget(*bridge, 5, target.Get(), false, true));
}

// Paused or stepping, the oldest frame goes first: one of an old token is dropped on its own event,
// and one still being drawn is waited for.
TEST_F(BridgeFixture, PausedTakesTheOldestFrame) {
  bridge->nextSerial = 7;
  Produce(1);
  Produce(2);
  EXPECT_FALSE(CopySharedFrameToTarget(*bridge, 2, target.Get(), false, false));
  EXPECT_EQ(StateOf(7), kSlotFree);  // "obsolete": another token
  EXPECT_EQ(StateOf(8), kSlotPublished);
  ASSERT_TRUE(CopySharedFrameToTarget(*bridge, 2, target.Get(), false, false));
  EXPECT_EQ(bridge->lastIssuedCopy.serial, 8u);
}

TEST_F(BridgeFixture, PausedWaitsForTheOldestFrameStillBeingDrawn) {
  wt::HoldGpuCompletion(producer.device.Get(), true);
  Produce(3);
  EXPECT_EQ(StateOf(1), kSlotProducerCopy);
  EXPECT_FALSE(CopySharedFrameToTarget(*bridge, 3, target.Get(), false, false));
  wt::HoldGpuCompletion(producer.device.Get(), false);
  PublishSharedFrames(*bridge);
  EXPECT_TRUE(CopySharedFrameToTarget(*bridge, 3, target.Get(), false, false));
}

// The consumer context is flushed for step copies only.
TEST_F(BridgeFixture, FlushesOnlyForSteps) {
  for (bool step : {false, true}) {
    SCOPED_TRACE(step);
    Produce(4);
    const uint64_t before = wt::FlushCount(consumer.device.Get());
    ASSERT_TRUE(CopySharedFrameToTarget(*bridge, 4, target.Get(), step, !step));
    EXPECT_EQ(wt::FlushCount(consumer.device.Get()) - before, step ? 1u : 0u);
    for (auto& slot : bridge->slots)
      if (slot.state.load() == kSlotConsumerCopy) {
        ASSERT_EQ(slot.consumerMutex->ReleaseSync(0), S_OK);
        slot.consumerTarget.Reset();
        slot.state.store(kSlotFree);
      }
  }
}

TEST_F(BridgeFixture, DestinationMustMatchTheBridge) {
  struct Case {
    const char* name;
    ComPtr<ID3D11Texture2D> texture;
    const char* text;
  };
  const Case cases[] = {
      {"none", nullptr, "missing shared frame destination"},
      {"RGBA", Texture(consumer.device.Get(), kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM), "incompatible shared frame destination"},
      {"other size", Texture(consumer.device.Get(), kW * 2, kH, DXGI_FORMAT_B8G8R8A8_UNORM),
       "incompatible shared frame destination"},
      {"producer's texture", Texture(producer.device.Get(), kW, kH, DXGI_FORMAT_B8G8R8A8_UNORM),
       "incompatible shared frame destination"},
  };
  Produce(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CopySharedFrameToTarget(*bridge, 1, c.texture.Get(), false, true);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  for (auto format : {DXGI_FORMAT_B8G8R8A8_TYPELESS, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB}) {
    auto typed = Texture(consumer.device.Get(), kW, kH, format);
    if (!typed) continue;
    EXPECT_NO_THROW(CopySharedFrameToTarget(*bridge, 1, typed.Get(), false, true));
  }
}

// A presented frame is confirmed only when it is the published frame of the current request (to
// within 1e-7 s) and covers the requested time.
TEST(ConfirmPresentedFrame, MatchesThePublishedFrame) {
  struct Case {
    const char* name;
    uint64_t token;
    double startOffset;
    bool closing;
    bool failed;
    ConfirmResult result;
  };
  const Case cases[] = {
      {"same frame", 3, 0, false, false, kConfirmed},
      {"5e-8 off", 3, 5e-8, false, false, kConfirmed},
      {"2e-7 off", 3, 2e-7, false, false, kConfirmMismatch},
      {"other token", 2, 0, false, false, kConfirmMismatch},
      {"no token", 0, 0, false, false, kConfirmMismatch},
      {"closing", 3, 0, true, false, kConfirmClosing},
      {"failed", 3, 0, false, true, kConfirmFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.request.number = 1;
    s.request.token = 3;
    s.request.seconds = 1.0;
    s.status.state = kSessionReady;
    s.status.requestId = 1;
    s.status.token = 3;
    s.status.frameStartSeconds = 0.96;
    s.status.frameEndSeconds = 1.0 + 1e-3;
    s.closing = c.closing ? 1 : 0;
    s.failed = c.failed ? 1 : 0;
    EXPECT_EQ(ConfirmPresentedFrame(s, c.token, 0.96 + c.startOffset, 1.0 + 1e-3), c.result);
    EXPECT_EQ(s.confirmedToken.load(), c.result == kConfirmed ? 3u : 0u);
  }
}

// A frame that does not cover the requested time is not confirmed, even when it is the published one.
TEST(ConfirmPresentedFrame, NeedsTheRequestedTimeInsideTheFrame) {
  Session s;
  s.request = PlaybackRequest{1, 3, 2.0, 0, 0.0f, 0};
  s.status.state = kSessionReady;
  s.status.token = 3;
  s.status.frameStartSeconds = 0.96;
  s.status.frameEndSeconds = 1.0;
  EXPECT_EQ(ConfirmPresentedFrame(s, 3, 0.96, 1.0), kConfirmMismatch);
}

}  // namespace
