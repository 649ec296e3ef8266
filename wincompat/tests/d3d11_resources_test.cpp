/*
 * Checks textures, buffers, views, queries, shared handles and context state on real device and
 * context pairs. Small helpers build the pair and the texture descriptions, and each test changes
 * only the fields it is about. Pixel data goes in and out through test hooks or a staging texture,
 * with the row pitch kept apart from the visible width. Waiting for the GPU and for the keyed
 * mutex is tested without blocking: completion is held back by a hook, and the mutex is tried with
 * a timeout of 0.
 */
#include <gtest/gtest.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstring>

#include "wincompat/d3d11_testing.h"
#include "wincompat/testing.h"

using Microsoft::WRL::ComPtr;

namespace {

// Q comes first so that a caller names only the target interface and T is deduced. A failed query
// is recorded but does not stop the test, and the result is then null.
template <typename Q, typename T>
ComPtr<Q> As(T* from) {
  ComPtr<Q> to;
  EXPECT_EQ(from->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(to.GetAddressOf())), S_OK);
  return to;
}

struct DeviceAndContext {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// A given adapter requires the UNKNOWN driver type, and no adapter requires a real one. 0x820 asks
// for BGRA and video support.
DeviceAndContext MakeDevice(IDXGIAdapter* adapter = nullptr) {
  DeviceAndContext d;
  EXPECT_EQ(D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x820,
                              nullptr, 0, D3D11_SDK_VERSION, &d.device, nullptr, &d.context),
            S_OK);
  return d;
}

// One mip level, one sample and default usage. With a single mip, the subresource index equals the
// array slice, which the copies below rely on.
D3D11_TEXTURE2D_DESC TextureDesc(UINT w, UINT h, DXGI_FORMAT f, UINT bind = D3D11_BIND_SHADER_RESOURCE,
                                 UINT misc = 0, UINT slices = 1) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = w, d.Height = h, d.MipLevels = 1, d.ArraySize = slices, d.Format = f;
  d.SampleDesc.Count = 1, d.Usage = D3D11_USAGE_DEFAULT, d.BindFlags = bind, d.MiscFlags = misc;
  return d;
}

TEST(D3D11Resources, TextureDescriptionsAndInitialData) {
  auto d = MakeDevice();
  struct Case {
    const char* name;
    D3D11_TEXTURE2D_DESC desc;
    HRESULT expected;
  } cases[] = {
      {"bgra", TextureDesc(4, 2, DXGI_FORMAT_B8G8R8A8_UNORM), S_OK},
      {"nv12 array", TextureDesc(4, 2, DXGI_FORMAT_NV12, D3D11_BIND_DECODER, 0, 3), S_OK},
      {"odd nv12", TextureDesc(3, 2, DXGI_FORMAT_NV12, D3D11_BIND_DECODER), E_INVALIDARG},
      {"nv12 render target", TextureDesc(4, 2, DXGI_FORMAT_NV12, D3D11_BIND_RENDER_TARGET), E_INVALIDARG},
      {"zero size", TextureDesc(0, 2, DXGI_FORMAT_B8G8R8A8_UNORM), E_INVALIDARG},
      {"unknown format", TextureDesc(4, 2, DXGI_FORMAT_UNKNOWN), E_INVALIDARG},
      {"nt handle without mutex", TextureDesc(4, 2, DXGI_FORMAT_B8G8R8A8_UNORM, 0x28, D3D11_RESOURCE_MISC_SHARED_NTHANDLE),
       E_INVALIDARG},
  };
  // NV12 stores chroma at half size in both directions, so a width of 3 is refused. The last row's
  // 0x28 is render target plus shader resource; its NT handle flag is refused because the keyed
  // mutex flag is missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(d.device->CreateTexture2D(&c.desc, nullptr, &t), c.expected);
    // The texture must exist exactly when the call succeeded.
    EXPECT_EQ(t != nullptr, c.expected == S_OK);
  }

  // NV12 initial data: luma rows, then the interleaved chroma rows at the same pitch.
  const UINT pitch = 6;
  // A 4x2 NV12 image has 2 luma rows and 1 chroma row, so 3 rows of 6 bytes. Only 4 bytes of each
  // row are pixels; the other 2 are padding.
  std::vector<uint8_t> init(pitch * 3);
  for (size_t i = 0; i < init.size(); ++i) init[i] = (uint8_t)(i + 1);
  D3D11_SUBRESOURCE_DATA data{init.data(), pitch, 0};
  auto desc = TextureDesc(4, 2, DXGI_FORMAT_NV12, D3D11_BIND_DECODER);
  ComPtr<ID3D11Texture2D> nv12;
  ASSERT_EQ(d.device->CreateTexture2D(&desc, &data, &nv12), S_OK);
  std::vector<uint8_t> bytes;
  UINT rowPitch = 0, rows = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(nv12.Get(), 0, &bytes, &rowPitch, &rows));
  EXPECT_EQ(rows, 3u);
  // The texture may use another pitch than the source, so rows are compared one at a time and only
  // over their 4 visible bytes. Row 2, the chroma, starts at init[12], which is 13.
  for (UINT r = 0; r < 3; ++r) EXPECT_EQ(memcmp(&bytes[r * rowPitch], &init[r * pitch], 4), 0) << r;
  ComPtr<ID3D11Device> owner;
  nv12->GetDevice(&owner);
  EXPECT_EQ(owner.Get(), d.device.Get());
}

TEST(D3D11Resources, StagingMapCopiesAndPlaneViews) {
  auto d = MakeDevice();
  auto desc = TextureDesc(4, 4, DXGI_FORMAT_NV12, D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0, 2);
  ComPtr<ID3D11Texture2D> frames;
  ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, &frames), S_OK);
  // 4 luma and 2 chroma rows at a pitch of 256 bytes.
  std::vector<uint8_t> slice(256 * 6);
  // Each byte names its place as 10 * row + column, so row 3, column 2 holds 32 and a shifted row
  // or column would show up.
  for (UINT r = 0; r < 6; ++r)
    for (UINT x = 0; x < 4; ++x) slice[r * 256 + x] = (uint8_t)(10 * r + x);
  ASSERT_TRUE(wincompat::testing::WriteTexture(frames.Get(), 1, slice.data(), 256));

  // One slice of the array copied out and read back through a staging texture.
  auto single = TextureDesc(4, 4, DXGI_FORMAT_NV12, D3D11_BIND_SHADER_RESOURCE);
  ComPtr<ID3D11Texture2D> copy;
  ASSERT_EQ(d.device->CreateTexture2D(&single, nullptr, &copy), S_OK);
  // Source subresource 1 is the second slice, and the target has only subresource 0. The null box
  // copies the whole slice, chroma included.
  d.context->CopySubresourceRegion(copy.Get(), 0, 0, 0, 0, frames.Get(), 1, nullptr);
  // A staging texture takes no bind flags. Size and format must match the source, since
  // CopyResource neither scales nor converts.
  auto stagingDesc = TextureDesc(4, 4, DXGI_FORMAT_NV12, 0);
  stagingDesc.Usage = D3D11_USAGE_STAGING;
  stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  ASSERT_EQ(d.device->CreateTexture2D(&stagingDesc, nullptr, &staging), S_OK);
  d.context->CopyResource(staging.Get(), copy.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  // Rows are found with the pitch that Map returned, which need not be the 4 bytes of a row. The
  // chroma follows the 4 luma rows, so its last row is row 5.
  const auto* p = static_cast<const uint8_t*>(mapped.pData);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[3 * mapped.RowPitch + 2], 32);  // last luma row
  EXPECT_EQ(p[5 * mapped.RowPitch + 3], 53);  // last chroma row
  d.context->Unmap(staging.Get(), 0);
  EXPECT_EQ(d.context->Map(copy.Get(), 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);  // default usage
  EXPECT_EQ(d.context->Map(staging.Get(), 0, D3D11_MAP_WRITE, 0, &mapped), E_INVALIDARG);  // read-only staging

  // Plane views: R8 luma and R8G8 chroma of NV12; other formats are refused.
  struct ViewCase {
    DXGI_FORMAT format;
    HRESULT expected;
  } views[] = {{DXGI_FORMAT_R8_UNORM, S_OK}, {DXGI_FORMAT_R8G8_UNORM, S_OK}, {DXGI_FORMAT_R16_UNORM, E_INVALIDARG},
               {DXGI_FORMAT_UNKNOWN, E_INVALIDARG}};
  // The view format picks the plane: one 8-bit channel for luma, two for the interleaved chroma.
  // UNKNOWN is refused as well, because it does not say which plane is meant.
  for (const auto& v : views) {
    D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
    sd.Format = v.format;
    sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    sd.Texture2D.MipLevels = 1;
    ComPtr<ID3D11ShaderResourceView> view;
    EXPECT_EQ(d.device->CreateShaderResourceView(copy.Get(), &sd, &view), v.expected) << v.format;
  }
  ComPtr<ID3D11RenderTargetView> rtv;
  EXPECT_EQ(d.device->CreateRenderTargetView(copy.Get(), nullptr, &rtv), E_INVALIDARG);  // not a render target

  // A constant buffer takes whole updates.
  D3D11_BUFFER_DESC bd{48, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  ComPtr<ID3D11Buffer> constants;
  ASSERT_EQ(d.device->CreateBuffer(&bd, nullptr, &constants), S_OK);
  float values[12] = {1, 2, 3};
  // 12 floats are exactly the 48 bytes of the buffer. With a null box the whole buffer is
  // replaced, and the pitches of 0 play no part for a buffer.
  d.context->UpdateSubresource(constants.Get(), 0, nullptr, values, 0, 0);
  // Constant buffers come in 16-byte registers: 48 is three of them, 40 is two and a half.
  bd.ByteWidth = 40;
  ComPtr<ID3D11Buffer> odd;
  EXPECT_EQ(d.device->CreateBuffer(&bd, nullptr, &odd), E_INVALIDARG);
}

TEST(D3D11Resources, EventQueriesCompleteUnlessHeld) {
  auto d = MakeDevice();
  D3D11_QUERY_DESC qd{D3D11_QUERY_EVENT, 0};
  ComPtr<ID3D11Query> first, second;
  ASSERT_EQ(d.device->CreateQuery(&qd, &first), S_OK);
  ASSERT_EQ(d.device->CreateQuery(&qd, &second), S_OK);
  BOOL done = FALSE;
  EXPECT_EQ(d.context->GetData(first.Get(), &done, sizeof done, 0), DXGI_ERROR_INVALID_CALL);  // never ended
  // End is what gives an event query something to report; nothing holds the GPU yet, so the answer
  // is there at once, even without a flush.
  d.context->End(first.Get());
  EXPECT_EQ(d.context->GetData(first.Get(), &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  EXPECT_TRUE(done);
  // The size must fit the BOOL result of an event query, which is 4 bytes.
  EXPECT_EQ(d.context->GetData(first.Get(), &done, 8, 0), E_INVALIDARG);

  wincompat::testing::HoldGpuCompletion(d.device.Get(), true);
  d.context->End(second.Get());
  // Ending a finished query starts it again, so first counts as pending along with second.
  d.context->End(first.Get());
  EXPECT_EQ(wincompat::testing::PendingGpuQueries(d.device.Get()), 2u);
  for (UINT flags : {0u, (UINT)D3D11_ASYNC_GETDATA_DONOTFLUSH}) {
    EXPECT_EQ(d.context->GetData(second.Get(), &done, sizeof done, flags), S_FALSE);
  }
  // Read after the polling loop, because GetData without the no-flush flag may flush by itself.
  const uint64_t flushes = wincompat::testing::FlushCount(d.device.Get());
  d.context->Flush();
  EXPECT_EQ(wincompat::testing::FlushCount(d.device.Get()), flushes + 1);
  // Null data with size 0 asks for the status only. The flush sent the work but did not complete
  // it, so the answer is still S_FALSE.
  EXPECT_EQ(d.context->GetData(second.Get(), nullptr, 0, 0), S_FALSE);
  wincompat::testing::HoldGpuCompletion(d.device.Get(), false);
  EXPECT_EQ(d.context->GetData(second.Get(), &done, sizeof done, 0), S_OK);
  // Lifting the hold completes both queries, though only second was polled.
  EXPECT_EQ(wincompat::testing::PendingGpuQueries(d.device.Get()), 0u);
  D3D11_QUERY_DESC occlusion{D3D11_QUERY_OCCLUSION, 0};
  ComPtr<ID3D11Query> unsupported;
  EXPECT_EQ(d.device->CreateQuery(&occlusion, &unsupported), E_INVALIDARG);
}

TEST(D3D11Resources, SharedHandleAndKeyedMutexAcrossDevices) {
  auto producer = MakeDevice();
  auto consumer = MakeDevice();
  // Taken before the first texture is made, so the count at the end must come back to this value.
  const int64_t textures = wincompat::testing::LiveObjects("texture");
  auto desc = TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                          D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<ID3D11Texture2D> mine;
  ASSERT_EQ(producer.device->CreateTexture2D(&desc, nullptr, &mine), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(As<IDXGIResource1>(mine.Get())->CreateSharedHandle(
                nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &handle),
            S_OK);
  ComPtr<ID3D11Texture2D> theirs;
  ASSERT_EQ(As<ID3D11Device1>(consumer.device.Get())
                ->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(theirs.GetAddressOf())),
            S_OK);
  // The handle is needed only for opening; theirs remains usable through the rest of the test.
  EXPECT_TRUE(CloseHandle(handle));
  // Two objects over one memory: each belongs to the device that created or opened it.
  EXPECT_NE(theirs.Get(), mine.Get());
  ComPtr<ID3D11Device> theirDevice;
  theirs->GetDevice(&theirDevice);
  EXPECT_EQ(theirDevice.Get(), consumer.device.Get());

  // One memory: what the producer writes, the consumer reads.
  std::vector<uint8_t> pixels(256 * 2, 0x5A);
  ASSERT_TRUE(wincompat::testing::WriteTexture(mine.Get(), 0, pixels.data(), 256));
  std::vector<uint8_t> seen;
  ASSERT_TRUE(wincompat::testing::ReadTexture(theirs.Get(), 0, &seen, nullptr, nullptr));
  EXPECT_EQ(seen[0], 0x5A);

  // One keyed mutex: a new texture starts released with key 0.
  auto p = As<IDXGIKeyedMutex>(mine.Get());
  auto c = As<IDXGIKeyedMutex>(theirs.Get());
  // A timeout of 0 tries once and returns. WAIT_TIMEOUT is a positive number, so SUCCEEDED would
  // accept it; callers must compare with S_OK.
  EXPECT_EQ(c->AcquireSync(1, 0), (HRESULT)WAIT_TIMEOUT);
  EXPECT_EQ(p->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(c->AcquireSync(0, 0), (HRESULT)WAIT_TIMEOUT);  // held by the producer
  EXPECT_EQ(c->ReleaseSync(1), DXGI_ERROR_INVALID_CALL);   // not the holder
  // The key given on release decides who may go next: after ReleaseSync(1) an acquire with key 0
  // times out and one with key 1 succeeds.
  EXPECT_EQ(p->ReleaseSync(1), S_OK);
  EXPECT_EQ(p->AcquireSync(0, 0), (HRESULT)WAIT_TIMEOUT);
  EXPECT_EQ(c->AcquireSync(1, 0), S_OK);
  EXPECT_EQ(c->ReleaseSync(0), S_OK);
  // The producer holds the mutex from here on and does not release it, which sets up the abandoned
  // case at the end.
  EXPECT_EQ(p->AcquireSync(0, 0), S_OK);

  // A texture without the keyed-mutex flag has none; another adapter cannot open the handle.
  ComPtr<IDXGIKeyedMutex> none;
  ComPtr<ID3D11Texture2D> plain;
  auto plainDesc = TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
  ASSERT_EQ(producer.device->CreateTexture2D(&plainDesc, nullptr, &plain), S_OK);
  EXPECT_EQ(plain->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void**>(none.GetAddressOf())),
            E_NOINTERFACE);
  ASSERT_EQ(As<IDXGIResource1>(mine.Get())->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle),
            S_OK);
  // A device on a different adapter, since the handle can be opened only on the adapter that made
  // the texture.
  auto elsewhere = MakeDevice(wincompat::testing::OtherAdapter());
  ComPtr<ID3D11Texture2D> refused;
  EXPECT_EQ(As<ID3D11Device1>(elsewhere.device.Get())
                ->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(refused.GetAddressOf())),
            E_INVALIDARG);
  CloseHandle(handle);
  // The producer's texture goes away while it holds the key: the mutex is abandoned.
  p.Reset(), mine.Reset();
  // p and mine refer to the same texture, so both had to be reset before it was gone. The consumer
  // is told that the holder vanished, which is not a plain S_OK.
  EXPECT_EQ(c->AcquireSync(0, 0), (HRESULT)WAIT_ABANDONED);
  // c is an interface of theirs and keeps that texture alive, so it has to go before the count can
  // drop.
  theirs.Reset(), plain.Reset(), c.Reset();
  EXPECT_EQ(wincompat::testing::LiveObjects("texture"), textures);
}

TEST(D3D11Resources, ContextStateSwapKeepsBindingsApart) {
  auto d = MakeDevice();
  auto device1 = As<ID3D11Device1>(d.device.Get());
  auto context1 = As<ID3D11DeviceContext1>(d.context.Get());
  auto desc = TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ComPtr<ID3D11Texture2D> engineTarget;
  ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, &engineTarget), S_OK);
  ComPtr<ID3D11RenderTargetView> engineView;
  ASSERT_EQ(d.device->CreateRenderTargetView(engineTarget.Get(), nullptr, &engineView), S_OK);
  // This binding stands for the engine's own state, which the swap has to preserve.
  d.context->OMSetRenderTargets(1, engineView.GetAddressOf(), nullptr);

  // The private state is created for the level the device already runs at.
  const D3D_FEATURE_LEVEL level = d.device->GetFeatureLevel();
  ComPtr<ID3DDeviceContextState> privateState;
  ASSERT_EQ(device1->CreateDeviceContextState(0, &level, 1, D3D11_SDK_VERSION, __uuidof(ID3D11Device), nullptr,
                                              &privateState),
            S_OK);
  ComPtr<ID3DDeviceContextState> previous;
  // Makes the private state current and hands back the one that was active, which has to be kept
  // to restore it later.
  context1->SwapDeviceContextState(privateState.Get(), &previous);
  ASSERT_NE(previous, nullptr);
  ComPtr<ID3D11RenderTargetView> bound;
  d.context->OMGetRenderTargets(1, &bound, nullptr);
  EXPECT_EQ(bound, nullptr);  // the private state starts empty
  // Clears only the state that is current now, the private one. Before the swap this would have
  // dropped the engine's render target.
  d.context->ClearState();
  context1->SwapDeviceContextState(previous.Get(), nullptr);
  d.context->OMGetRenderTargets(1, &bound, nullptr);
  EXPECT_EQ(bound.Get(), engineView.Get());  // the engine's binding came back untouched
}

}  // namespace
