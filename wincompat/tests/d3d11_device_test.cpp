/*
 * Creates D3D11 devices and checks the argument rules, object lifetimes and the way from a device
 * to its adapter. Several tests go from the device through IDXGIDevice to the adapter, then use
 * that adapter to make or compare devices. Output pointers often start at the invalid value 1, so
 * a null afterwards proves that the call wrote it. Lifetimes are checked against a live count
 * taken before the device is made.
 */
#include <gtest/gtest.h>
#include <d3d10.h>
#include <d3d11.h>
#include <wrl/client.h>

#include "wincompat/testing.h"

using Microsoft::WRL::ComPtr;

namespace {

// Asks for interface Q, whose id comes from the type of the smart pointer, so the two cannot
// disagree. What the pointer held before is released first, and the HRESULT goes back to the
// caller to assert.
template <typename T, typename Q>
HRESULT Query(T* from, ComPtr<Q>& to) {
  return from->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

TEST(D3D11Device, CreateDeviceArgumentChecks) {
  ComPtr<ID3D11Device> hw;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &hw,
                              nullptr, nullptr),
            S_OK);
  ComPtr<IDXGIDevice> dxgi;
  // The adapter rows of the table need a real adapter, and this device is the way to get one.
  ASSERT_EQ(Query(hw.Get(), dxgi), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);

  const D3D_FEATURE_LEVEL only12[] = {D3D_FEATURE_LEVEL_12_0};
  // Deliberately not in descending order: 12_1 is skipped as unsupported and 10_1 is taken
  // although 11_0 follows. List order decides, not the highest level.
  const D3D_FEATURE_LEVEL prefers10[] = {D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_11_0};
  struct Case {
    const char* name;
    IDXGIAdapter* adapter;
    D3D_DRIVER_TYPE type;
    const D3D_FEATURE_LEVEL* levels;
    UINT levelCount;
    UINT sdk;
    HRESULT expected;
    // Compared only when S_OK is expected; in the failing rows it is a filler.
    D3D_FEATURE_LEVEL level;
  } cases[] = {
      {"hardware default", nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, 7, S_OK, D3D_FEATURE_LEVEL_11_0},
      {"adapter with unknown type", adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, 7, S_OK,
       D3D_FEATURE_LEVEL_11_0},
      {"adapter with hardware type", adapter.Get(), D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, 7, E_INVALIDARG,
       D3D_FEATURE_LEVEL_11_0},
      {"unknown type without adapter", nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, 7, E_INVALIDARG,
       D3D_FEATURE_LEVEL_11_0},
      {"wrong sdk version", nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, 6, E_INVALIDARG, D3D_FEATURE_LEVEL_11_0},
      {"empty level list", nullptr, D3D_DRIVER_TYPE_HARDWARE, prefers10, 0, 7, E_INVALIDARG,
       D3D_FEATURE_LEVEL_11_0},
      {"no supported level", nullptr, D3D_DRIVER_TYPE_HARDWARE, only12, 1, 7, E_INVALIDARG,
       D3D_FEATURE_LEVEL_11_0},
      {"first supported level", nullptr, D3D_DRIVER_TYPE_HARDWARE, prefers10, 3, 7, S_OK, D3D_FEATURE_LEVEL_10_1},
  };
  // An explicit adapter goes with the UNKNOWN type, and no adapter goes with a real type; mixing
  // the two is E_INVALIDARG. A level list that is present but has a count of 0 is refused too,
  // unlike a null list, which means the defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a real object, so it must not be used or released unless the call succeeds and replaces
    // it.
    ID3D11Device* device = reinterpret_cast<ID3D11Device*>(1);
    D3D_FEATURE_LEVEL level{};
    EXPECT_EQ(D3D11CreateDevice(c.adapter, c.type, nullptr, 0, c.levels, c.levelCount, c.sdk, &device, &level,
                                nullptr),
              c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(level, c.level);
      EXPECT_EQ(device->GetFeatureLevel(), c.level);
      device->Release();
    } else {
      EXPECT_EQ(device, nullptr);
    }
  }
  // Nothing asked for: the parameters are checked and S_FALSE says nothing was made.
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, nullptr, nullptr, nullptr),
            S_FALSE);
}

TEST(D3D11Device, ContextKeepsDeviceAliveAndCountsObjects) {
  const int64_t before = wincompat::testing::LiveObjects("d3d11.device");
  // Raw pointers, because this test counts the references by hand.
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                              D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0, 7,
                              &device, nullptr, &context),
            S_OK);
  EXPECT_EQ(wincompat::testing::LiveObjects("d3d11.device"), before + 1);
  // The two creation flags combined: 0x20 for BGRA and 0x800 for video.
  EXPECT_EQ(device->GetCreationFlags(), 0x820u);
  EXPECT_EQ(context->GetType(), D3D11_DEVICE_CONTEXT_IMMEDIATE);

  ID3D11DeviceContext* again = nullptr;
  device->GetImmediateContext(&again);
  // Every getter here adds a reference for the caller, so again and owner are released straight
  // away. Without that the final Release could not return 0.
  EXPECT_EQ(again, context);  // one immediate context per device
  again->Release();
  ID3D11Device* owner = nullptr;
  context->GetDevice(&owner);
  EXPECT_EQ(owner, device);
  owner->Release();

  device->Release();  // the context still holds the device
  EXPECT_EQ(wincompat::testing::LiveObjects("d3d11.device"), before + 1);
  // The last reference to the context goes, and the device it kept alive goes with it.
  EXPECT_EQ(context->Release(), 0u);
  EXPECT_EQ(wincompat::testing::LiveObjects("d3d11.device"), before);
}

TEST(D3D11Device, MultithreadProtectionIsSharedByDeviceAndContext) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &device, nullptr,
                              &context),
            S_OK);
  // Two interface pointers, one from each object, that reach the same setting: what is set through
  // one is read back through the other.
  ComPtr<ID3D10Multithread> fromContext, fromDevice;
  ASSERT_EQ(Query(context.Get(), fromContext), S_OK);
  ASSERT_EQ(Query(device.Get(), fromDevice), S_OK);
  EXPECT_FALSE(fromContext->GetMultithreadProtected());
  EXPECT_FALSE(fromContext->SetMultithreadProtected(TRUE));  // the previous setting
  EXPECT_TRUE(fromDevice->GetMultithreadProtected());
  // Returns TRUE, the value set through the context two lines earlier, and turns protection off
  // again.
  EXPECT_TRUE(fromDevice->SetMultithreadProtected(FALSE));
  fromContext->Enter();
  fromContext->Enter();  // recursive on one thread
  fromContext->Leave();
  fromContext->Leave();

  // A refused query must null the output, so that a caller who skips the result does not use a
  // stale pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(context->QueryInterface(__uuidof(IDXGIDevice), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // With nowhere to store the result, even a supported interface gives E_POINTER.
  EXPECT_EQ(context->QueryInterface(__uuidof(ID3D10Multithread), nullptr), E_POINTER);
}

TEST(D3D11Device, AdapterDescriptionAndSameAdapterDevices) {
  ComPtr<ID3D11Device> engine;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &engine, nullptr,
                              nullptr),
            S_OK);
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(Query(engine.Get(), dxgi), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);
  DXGI_ADAPTER_DESC desc{};
  ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
  EXPECT_NE(desc.Description[0], 0);
  EXPECT_TRUE(desc.AdapterLuid.LowPart != 0 || desc.AdapterLuid.HighPart != 0);

  ComPtr<IDXGIAdapter> parent;
  ASSERT_EQ(dxgi->GetParent(__uuidof(IDXGIAdapter), reinterpret_cast<void**>(parent.GetAddressOf())), S_OK);
  // GetParent and GetAdapter hand out the same object, so comparing pointers is enough here.
  EXPECT_EQ(parent.Get(), adapter.Get());

  ComPtr<ID3D11Device> decoder;
  // 0x820 is again BGRA plus video support. The adapter is given, so the driver type has to be
  // UNKNOWN.
  ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x820, nullptr, 0, 7, &decoder,
                              nullptr, nullptr),
            S_OK);
  ComPtr<IDXGIDevice> decoderDxgi;
  ASSERT_EQ(Query(decoder.Get(), decoderDxgi), S_OK);
  ComPtr<IDXGIAdapter> decoderAdapter;
  ASSERT_EQ(decoderDxgi->GetAdapter(&decoderAdapter), S_OK);
  DXGI_ADAPTER_DESC decoderDesc{};
  ASSERT_EQ(decoderAdapter->GetDesc(&decoderDesc), S_OK);
  // The LUID identifies the adapter, so both halves must match for two devices to be on the same
  // one.
  EXPECT_EQ(decoderDesc.AdapterLuid.LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(decoderDesc.AdapterLuid.HighPart, desc.AdapterLuid.HighPart);

}

TEST(D3D11Device, InjectedFailures) {
  // The failure hits one call only: the next creation succeeds without anything being cleared.
  wincompat::testing::FailCall("D3D11CreateDevice", 1, (uint32_t)DXGI_ERROR_DEVICE_REMOVED);
  ID3D11Device* device = reinterpret_cast<ID3D11Device*>(1);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &device, nullptr,
                              nullptr),
            DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(device, nullptr);
  ComPtr<ID3D11Device> ok;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, &ok, nullptr, nullptr),
            S_OK);
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(Query(ok.Get(), dxgi), S_OK);
  wincompat::testing::FailCall("IDXGIDevice::GetAdapter", 1, (uint32_t)E_FAIL);
  ComPtr<IDXGIAdapter> adapter;
  EXPECT_EQ(dxgi->GetAdapter(&adapter), E_FAIL);
  // The same device answers normally on the second try, so the injected error leaves no lasting
  // damage.
  EXPECT_EQ(dxgi->GetAdapter(&adapter), S_OK);
}

}  // namespace
