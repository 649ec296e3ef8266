/*
 * Drives the test plug-in through host::PluginHost and checks what reached it. The fixture opens
 * the library and fetches a pointer to the plug-in's live record, then each fixture test calls the
 * host and reads the record back. Device, renderer and interface settings come before Load,
 * because the plug-in asks for them only while it loads. The last test needs no record and covers
 * export names and libraries that cannot be opened or loaded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestPlugin.h"
#include "host/PluginHost.h"
#include "windows.h"

namespace {

struct HostFixture : ::testing::Test {
  host::PluginHost host{HOST_TEST_PLUGIN};
  TestPluginRecord* record = nullptr;
  void SetUp() override {
    // A fatal failure here leaves SetUp and makes GoogleTest skip the test body, so no test runs
    // with a null record.
    ASSERT_TRUE(host.Loaded()) << host.Error();
    record = host.Function<TestPluginStateFn>("TestPluginState")();
  }
};

TEST_F(HostFixture, LoadHandsOverTheRegistryOnTheRenderThread) {
  // An arbitrary non-null value is enough, since the plug-in stores the pointer and never
  // dereferences it.
  ID3D11Device* device = reinterpret_cast<ID3D11Device*>(uintptr_t{0x1000});
  host.SetDevice(device);
  host.SetRendererKind(kOvrixGfxRendererD3D11);
  host.Load();
  EXPECT_EQ(record->loads, 1);
  EXPECT_NE(record->loadThread, GetCurrentThreadId());
  EXPECT_EQ(record->renderer, kOvrixGfxRendererD3D11);
  EXPECT_TRUE(record->hadD3D11Interface);
  EXPECT_EQ(record->device, device);
  EXPECT_NE(host.RegisteredCallback(), nullptr);
  // This single event is the Initialize call the plug-in makes to itself during load, not one sent
  // by the host.
  ASSERT_EQ(record->deviceEventCount, 1);
  EXPECT_EQ(record->deviceEvents[0], kOvrixGfxDeviceEventInitialize);
}

TEST_F(HostFixture, DeviceAndRenderEventsArriveInOrderOnTheRenderThread) {
  host.Load();
  for (auto e : {kOvrixGfxDeviceEventBeforeReset, kOvrixGfxDeviceEventAfterReset, kOvrixGfxDeviceEventShutdown})
    host.SendDeviceEvent(e);
  // One event from the load plus the three sent above, which therefore start at index 1.
  ASSERT_EQ(record->deviceEventCount, 4);
  EXPECT_EQ(record->deviceEvents[1], kOvrixGfxDeviceEventBeforeReset);
  EXPECT_EQ(record->deviceEvents[2], kOvrixGfxDeviceEventAfterReset);
  EXPECT_EQ(record->deviceEvents[3], kOvrixGfxDeviceEventShutdown);
  EXPECT_EQ(record->deviceEventThread, record->loadThread);

  auto render = host.Function<OvrixRenderEventCallback (*)()>("GetRenderEventFunc")();
  int payload = 0;
  // Ids start at 1 and record slots at 0, so the payload sent with id 3 is expected in
  // renderData[2].
  for (int id = 1; id <= 5; ++id) host.IssueRenderEvent(render, id, id == 3 ? &payload : nullptr);
  host.Flush();
  ASSERT_EQ(record->renderEventCount, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(record->renderEvents[i], i + 1);
  EXPECT_EQ(record->renderData[2], &payload);
  EXPECT_EQ(record->renderEventThread, record->loadThread);

  // The record lives inside the plug-in library and is still read below, so Unload must leave that
  // library mapped.
  host.Unload();
  EXPECT_EQ(record->unloads, 1);
  EXPECT_EQ(host.RegisteredCallback(), nullptr);
  host.SendDeviceEvent(kOvrixGfxDeviceEventInitialize);  // nobody registered: nothing delivered
  EXPECT_EQ(record->deviceEventCount, 4);
}

TEST_F(HostFixture, RegistryWithoutTheD3D11Interface) {
  host.SetD3D11InterfaceAvailable(false);
  host.Load();
  EXPECT_FALSE(record->hadD3D11Interface);
  EXPECT_EQ(record->device, nullptr);
}

TEST(PluginHost, ExportsAndLoadFailures) {
  auto names = host::ExportedNames(HOST_TEST_PLUGIN);
  for (const char* n : {"OvrixPluginLoad", "OvrixPluginUnload", "GetRenderEventFunc", "TestPluginState"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Hidden internals stay out of the export list.
  for (const auto& n : names) EXPECT_EQ(n.find("OnDeviceEvent"), std::string::npos) << n;
  EXPECT_TRUE(host::ExportedNames("/nonexistent/library.so").empty());

  host::PluginHost missing("/nonexistent/library.so");
  EXPECT_FALSE(missing.Loaded());
  EXPECT_FALSE(missing.Error().empty());
  // Loaded() tells only that the library opened; this one opens and is refused later, by Load().
  host::PluginHost notAPlugin(HOST_TEST_NOT_A_PLUGIN);
  ASSERT_TRUE(notAPlugin.Loaded());
  EXPECT_THROW(notAPlugin.Load(), std::runtime_error);
}

}  // namespace
