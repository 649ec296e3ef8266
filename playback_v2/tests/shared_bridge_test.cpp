/*
 * Tests the shared frame bridge between a producer and a consumer device by playing both sides by
 * hand. Frames with known rows go in through CopyToSharedFrame, PublishSharedFrames hands over the
 * finished draws, and the test itself returns slots as a consumer would. Slot state and the keyed
 * mutex have to move together: key 0 lets the producer write, key 1 lets the consumer read.
 * Texture, flush and call counts are compared with baselines taken inside each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "FrameConverter.h"
#include "FrameTestSupport.h"
#include "SharedFrameBridge.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/testing.h"

using namespace frame_test;

namespace {

using BridgePtr = std::unique_ptr<SharedFrameBridge, void (*)(SharedFrameBridge*)>;

// Ties the bridge to its own destroy function. If creation throws, no pointer exists yet and the
// exception reaches the caller.
BridgePtr Bridge(ID3D11Device* producer, ID3D11Device* consumer, uint32_t w, uint32_t h) {
  return BridgePtr(CreateSharedFrameBridge(producer, consumer, w, h), DestroySharedFrameBridge);
}

// A converted frame: a BGRA texture on the device whose row y holds the value y + 1.
GPUJob JobOf(ID3D11Device* device, uint32_t w, uint32_t h, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
  GPUJob job;
  D3D11_TEXTURE2D_DESC desc{w, h, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
  EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &job.bgraTexture), S_OK);
  UINT pitch = 0;
  std::vector<uint8_t> bytes;
  // This first read sizes the byte buffer and yields the row pitch, which may be larger than w *
  // 4, so rows are addressed by pitch.
  wincompat::testing::ReadTexture(job.bgraTexture.Get(), 0, &bytes, &pitch, nullptr);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * 4; ++x) bytes[y * pitch + x] = (uint8_t)(y + 1);
  wincompat::testing::WriteTexture(job.bgraTexture.Get(), 0, bytes.data(), pitch);
  // Times are in 100-ns units: 20000000 is 2.0 s and 20400000 is 2.04 s, the values the slots are
  // later checked for in seconds.
  job.frame.start = 20000000;
  job.frame.end = 20400000;
  return job;
}

// Gives the exception text, or an empty string when nothing is thrown. The bool result is dropped,
// so an empty string does not say that a slot was filled.
std::string CopyError(SharedFrameBridge& bridge, const GPUJob& job, uint64_t token) {
  try {
    CopyToSharedFrame(bridge, job, token);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SharedFrameBridge, DevicesOnDifferentAdaptersAreRefusedBeforeAnyTexture) {
  Gpu producer = MakeGpu();
  Gpu consumer = MakeGpu(wincompat::testing::OtherAdapter());
  const int64_t textures = wincompat::testing::LiveObjects("texture");
  const uint64_t made = wincompat::testing::CallCount("ID3D11Device::CreateTexture2D");
  try {
    Bridge(producer.device.Get(), consumer.device.Get(), 8, 4);
    FAIL() << "made a bridge across adapters";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "shared frame devices must use the same adapter");
  }
  // The call count also catches a texture that was created and released again, which the live
  // count below would miss.
  EXPECT_EQ(wincompat::testing::CallCount("ID3D11Device::CreateTexture2D"), made);
  EXPECT_EQ(wincompat::testing::LiveObjects("texture"), textures);
}

TEST(SharedFrameBridge, InputChecks) {
  Gpu producer = MakeGpu(), consumer = MakeGpu(), other = MakeGpu();
  auto bridge = Bridge(producer.device.Get(), consumer.device.Get(), 8, 4);
  const struct {
    const char* name;
    GPUJob job;
    uint64_t token;
    std::string error;
  } cases[] = {
      {"no texture", GPUJob(), 1, "missing shared frame input"},
      {"token 0", JobOf(producer.device.Get(), 8, 4), 0, "missing shared frame input"},
      {"another size", JobOf(producer.device.Get(), 8, 6), 1, "incompatible shared frame input"},
      {"another format", JobOf(producer.device.Get(), 8, 4, DXGI_FORMAT_R8G8B8A8_UNORM), 1,
       "incompatible shared frame input"},
      {"another device", JobOf(other.device.Get(), 8, 4), 1, "incompatible shared frame input"},
      {"a matching frame", JobOf(producer.device.Get(), 8, 4), 7, ""},
  };
  // The valid frame comes last, so it also shows that the refused inputs left the bridge usable.
  for (const auto& c : cases) EXPECT_EQ(CopyError(*bridge, c.job, c.token), c.error) << c.name;
}

TEST(SharedFrameBridge, SlotsSerialsKeysAndTheFlip) {
  Gpu producer = MakeGpu(), consumer = MakeGpu();
  const int64_t textures = wincompat::testing::LiveObjects("texture");
  auto bridge = Bridge(producer.device.Get(), consumer.device.Get(), 8, 4);
  GPUJob job = JobOf(producer.device.Get(), 8, 4);

  // Holding GPU completion keeps each draw pending, so the slots fill up one by one and none can
  // be published early.
  wincompat::testing::HoldGpuCompletion(producer.device.Get(), true);
  for (uint64_t serial = 1; serial <= 3; ++serial) {
    const uint64_t flushes = wincompat::testing::FlushCount(producer.device.Get());
    ASSERT_TRUE(CopyToSharedFrame(*bridge, job, 5));
    EXPECT_EQ(wincompat::testing::FlushCount(producer.device.Get()), flushes + 1);  // flushed after its query
    const SharedFrameSlot& slot = bridge->slots[serial - 1];
    EXPECT_EQ(slot.serial, serial);
    EXPECT_EQ(slot.state.load(), kSlotProducerCopy);
    EXPECT_EQ(slot.token, 5u);
    EXPECT_DOUBLE_EQ(slot.start, 2.0);
    EXPECT_DOUBLE_EQ(slot.end, 2.04);
  }
  EXPECT_FALSE(CopyToSharedFrame(*bridge, job, 5));  // all three busy: the caller offers it again
  PublishSharedFrames(*bridge);
  EXPECT_EQ(bridge->slots[0].state.load(), kSlotProducerCopy);  // the draw has not completed
  // The slot keeps the source texture referenced while its draw is pending; publishing drops it.
  EXPECT_NE(bridge->slots[0].sourceTexture, nullptr);

  wincompat::testing::HoldGpuCompletion(producer.device.Get(), false);
  PublishSharedFrames(*bridge);
  for (const SharedFrameSlot& slot : bridge->slots) {
    EXPECT_EQ(slot.state.load(), kSlotPublished);
    EXPECT_EQ(slot.sourceTexture, nullptr);
  }
  // Published slots are as busy as drawing ones until the consumer returns them.
  EXPECT_FALSE(CopyToSharedFrame(*bridge, job, 5));

  // The slot holds the frame upside down: row y is the source's row h - 1 - y.
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(bridge->slots[1].consumerTexture.Get(), 0, &bytes, &pitch, nullptr));
  // Byte 4 is the first byte of the second pixel. Source rows hold 1, 2, 3, 4, so slot row 0 reads
  // 4 and row 3 reads 1.
  for (int y = 0; y < 4; ++y) EXPECT_EQ(bytes[y * pitch + 4], 4 - y) << y;
  ComPtr<ID3D11RenderTargetView> target;
  producer.context->OMGetRenderTargets(1, &target, nullptr);
  EXPECT_EQ(target, nullptr);  // the draw unbound its target

  // The consumer side owns published slots through key 1 and returns them with key 0.
  SharedFrameSlot& slot = bridge->slots[1];
  // The key is at 1 after publishing, so the producer's request for key 0 times out and gives
  // false.
  EXPECT_FALSE(AcquireSharedKey(slot.producerMutex.Get(), 0));
  ASSERT_TRUE(AcquireSharedKey(slot.consumerMutex.Get(), 1));
  ASSERT_EQ(slot.consumerMutex->ReleaseSync(0), S_OK);
  slot.state.store(kSlotFree);
  // Only this slot is free, so serial 4 lands in slots[1] while the other two stay published.
  ASSERT_TRUE(CopyToSharedFrame(*bridge, job, 6));
  EXPECT_EQ(slot.serial, 4u);
  EXPECT_EQ(slot.token, 6u);

  // A closed bridge takes nothing.
  PublishSharedFrames(*bridge);
  // Returning the slot leaves one free, so the refusal below comes from the closed flag and not
  // from a full bridge.
  AcquireSharedKey(slot.consumerMutex.Get(), 1);
  slot.consumerMutex->ReleaseSync(0);
  slot.state.store(kSlotFree);
  bridge->closed = 1;
  EXPECT_FALSE(CopyToSharedFrame(*bridge, job, 7));

  // The job's texture was made after the baseline count, so it must go too before the counts can
  // match.
  job = GPUJob();
  bridge.reset();
  EXPECT_EQ(wincompat::testing::LiveObjects("texture"), textures);
}

TEST(SharedFrameBridge, KeyResultsOtherThanTimeoutThrow) {
  Gpu producer = MakeGpu(), consumer = MakeGpu();
  auto bridge = Bridge(producer.device.Get(), consumer.device.Get(), 2, 2);
  // Only the first acquire fails, so the second one at the end can succeed and show that the key
  // is still at 0.
  wincompat::testing::FailCall("IDXGIKeyedMutex::AcquireSync", 1, (uint32_t)DXGI_ERROR_INVALID_CALL);
  try {
    AcquireSharedKey(bridge->slots[0].producerMutex.Get(), 0);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "shared key acquire result=0x887A0001");
  }
  EXPECT_TRUE(AcquireSharedKey(bridge->slots[0].producerMutex.Get(), 0));
}

}  // namespace
