// Frames for the conversion and bridge tests: devices on the simulated adapter, decoded frames in
// buffers of the layouts decoders hand out (a plain buffer, a 2-D buffer with its own allocation
// height, a texture-array slice), and read-back of BGRA textures.
#pragma once
#include <gtest/gtest.h>
#include <d3d11_1.h>
#include <mfapi.h>
#include <mfobjects.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "VideoDecoder.h"
#include "wincompat/d3d11_testing.h"

namespace frame_test {

using Microsoft::WRL::ComPtr;

// Builds decoded frames by hand, so that conversion code can run without a real decoder. Planar
// makes the picture bytes, FakeBuffer carries them (FakeTextureBuffer points at a texture slice
// instead), and FrameOf wraps the buffer in a sample through SampleWith and fills in a
// DecodedFrame. MakeGpu supplies the device and Pixel reads one result pixel back. Failed device,
// sample and read-back calls are recorded with EXPECT, which lets the helper go on.
struct Gpu {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

inline Gpu MakeGpu(IDXGIAdapter* adapter = nullptr) {
  // Direct3D refuses an explicit adapter together with the hardware driver type, so the type
  // follows from whether `adapter` is null.
  Gpu g;
  EXPECT_EQ(D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x820,
                              nullptr, 0, D3D11_SDK_VERSION, &g.device, nullptr, &g.context),
            S_OK);
  return g;
}

// A media buffer holding `bytes`; with `planar` it also answers IMF2DBuffer, whose contiguous
// length is the whole allocation.
class FakeBuffer final : public IMFMediaBuffer, public IMF2DBuffer {
 public:
  FakeBuffer(std::vector<BYTE> bytes, bool planar) : bytes_(std::move(bytes)), planar_(planar) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so the cast has to name one of them, and the same one each
    // time, because COM compares objects by their IUnknown pointer.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaBuffer)) *ppv = static_cast<IMFMediaBuffer*>(this);
    else if (riid == __uuidof(IMF2DBuffer) && planar_) *ppv = static_cast<IMF2DBuffer*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  // Hands out the vector's own storage without counting locks, so the pointer holds as long as the
  // buffer lives. The two lengths may be null, `data` may not.
  HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
    *data = bytes_.data();
    if (max) *max = (DWORD)bytes_.size();
    if (current) *current = (DWORD)bytes_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
    *length = (DWORD)bytes_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override { return GetCurrentLength(length); }
  HRESULT STDMETHODCALLTYPE Lock2D(BYTE**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unlock2D() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetScanline0AndPitch(BYTE**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsContiguousFormat(BOOL* contiguous) override {
    *contiguous = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContiguousLength(DWORD* length) override { return GetCurrentLength(length); }
  HRESULT STDMETHODCALLTYPE ContiguousCopyTo(BYTE* dst, DWORD size) override {
    // A larger destination is accepted, and its bytes past the allocation are left as they were.
    if (size < bytes_.size()) return E_INVALIDARG;
    memcpy(dst, bytes_.data(), bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContiguousCopyFrom(const BYTE*, DWORD) override { return E_NOTIMPL; }

 private:
  // The first reference belongs to the creator: a ComPtr takes a new buffer over with Attach,
  // while constructing it from the raw pointer would add a second reference.
  std::atomic<ULONG> refs_{1};
  std::vector<BYTE> bytes_;
  bool planar_;
};

// A buffer that is a slice of a decoder texture array, as hardware decoders hand out.
class FakeTextureBuffer final : public IMFMediaBuffer, public IMFDXGIBuffer {
 public:
  FakeTextureBuffer(ID3D11Texture2D* texture, UINT slice) : texture_(texture), slice_(slice) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaBuffer)) *ppv = static_cast<IMFMediaBuffer*>(this);
    else if (riid == __uuidof(IMFDXGIBuffer)) *ppv = static_cast<IMFDXGIBuffer*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  // The pixels can't be locked and the length reads as 0, so a reader has to go through
  // GetResource and GetSubresourceIndex.
  HRESULT STDMETHODCALLTYPE Lock(BYTE**, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unlock() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
    *length = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override { return GetCurrentLength(length); }
  HRESULT STDMETHODCALLTYPE GetResource(REFIID riid, LPVOID* object) override {
    return texture_->QueryInterface(riid, object);
  }
  HRESULT STDMETHODCALLTYPE GetSubresourceIndex(UINT* index) override {
    *index = slice_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFIID, REFIID, LPVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFIID, IUnknown*) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
  ComPtr<ID3D11Texture2D> texture_;
  UINT slice_;
};

// The sample takes a reference of its own, so the caller's reference to `buffer` still has to be
// released.
inline ComPtr<IMFSample> SampleWith(IMFMediaBuffer* buffer) {
  ComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  EXPECT_EQ(sample->AddBuffer(buffer), S_OK);
  return sample;
}

// A 4:2:0 picture of one colour in its top `picture` rows (luma `other` below), as NV12 or P010
// bytes with the rows packed at the storage width: `rows` luma rows, then rows / 2 chroma rows.
inline std::vector<BYTE> Planar(uint32_t width, uint32_t rows, uint32_t picture, int y, int cb, int cr, int other,
                                bool tenBit) {
  const uint32_t texel = tenBit ? 2 : 1;
  // Luma plus half as much chroma: 4 x 4 gives 24 bytes as NV12 and 48 as P010. `width` has to be
  // even, because chroma is written in pairs.
  std::vector<BYTE> bytes((size_t)width * texel * rows * 3 / 2);
  auto put = [&](size_t index, int code) {
    if (tenBit) {
      // P010 keeps the ten-bit code in the upper bits of a 16-bit word, so code 64 is stored as
      // 4096. `index` counts samples, not bytes.
      const uint16_t v = (uint16_t)(code << 6);
      memcpy(&bytes[index * 2], &v, 2);
    } else {
      bytes[index] = (BYTE)code;
    }
  };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < width; ++x) put((size_t)r * width + x, r < picture ? y : other);
  // Chroma has the same colour in all rows, padding included, so luma alone tells the padding from
  // the picture.
  for (uint32_t r = 0; r < rows / 2; ++r)
    for (uint32_t x = 0; x < width; x += 2) {
      put((size_t)(rows + r) * width + x, cb);
      put((size_t)(rows + r) * width + x + 1, cr);
    }
  return bytes;
}

inline DecodedFrame FrameOf(IMFMediaBuffer* buffer, uint32_t storageWidth, uint32_t storageHeight,
                            uint32_t displayWidth, uint32_t displayHeight) {
  // tenBit stays 0 and the colour fields keep their BT.709 defaults, so a P010 test has to set
  // tenBit itself.
  DecodedFrame f;
  f.storageWidth = storageWidth;
  f.storageHeight = storageHeight;
  f.displayWidth = displayWidth;
  f.displayHeight = displayHeight;
  f.sample = SampleWith(buffer);
  f.start = 10000000;
  f.end = 10400000;
  return f;
}

// The B, G, R, A bytes of one pixel of a BGRA texture.
inline std::vector<uint8_t> Pixel(ID3D11Texture2D* texture, int x, int y) {
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  EXPECT_TRUE(wincompat::testing::ReadTexture(texture, 0, &bytes, &pitch, nullptr));
  // Rows are `pitch` bytes apart, which may be more than 4 times the width: with a pitch of 256,
  // pixel (3, 2) starts at 2 * 256 + 12 = 524. The pixel must lie inside the texture.
  return std::vector<uint8_t>(bytes.begin() + (size_t)y * pitch + 4 * x, bytes.begin() + (size_t)y * pitch + 4 * x + 4);
}

}  // namespace frame_test
