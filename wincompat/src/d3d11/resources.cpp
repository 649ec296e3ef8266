// Textures and buffers in CPU memory, their DXGI faces, NT shared handles and keyed mutexes.
// Leaves out: mip chains (MipLevels must be 1), multisampling, 1-D and 3-D textures, named shared
// handles and their security, and the keyed mutex's hold on device access (a device may touch a
// texture whose key it does not hold, which the system would make undefined).
#include "resources.h"

#include <chrono>
#include <cstring>

#include "wincompat/d3d11_testing.h"
#include "wincompat/objects.h"

namespace wincompat::d3d11 {

// Creates, shares and synchronises the simulated device's textures and buffers.
// Device::CreateTexture2D validates a description through CheckTextureDesc and FormatLayout, sizes
// a zeroed Storage and wraps it in a texture. CreateSharedHandle on the texture's DXGI face puts
// that same Storage behind a handle, and OpenSharedResource1 wraps it again for a device on the
// same adapter, so both textures see the same bytes and key state. A Storage has two separate
// locks: keyLock for the keyed mutex state, and lock for the bytes, which ReadTexture and
// WriteTexture take. Buffers own their Storage outright and take no part in sharing.
bool FormatLayout(DXGI_FORMAT format, UINT* bytes, bool* planar) {
  *planar = false;
  switch (format) {
    // For a planar format the size is that of one luma sample. A chroma row has half as many
    // texels of two samples each, so it fills the same bytes: an NV12 row of width 1920 holds 1920
    // luma bytes or 960 chroma pairs.
    case DXGI_FORMAT_NV12: *bytes = 1, *planar = true; return true;
    case DXGI_FORMAT_P010: *bytes = 2, *planar = true; return true;
    case DXGI_FORMAT_R8_UNORM: *bytes = 1; return true;
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R8G8_UNORM: *bytes = 2; return true;
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB: *bytes = 4; return true;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: *bytes = 16; return true;
    // *bytes stays as the caller left it, so it has meaning only when the result is true.
    default: return false;
  }
}

// --- the shared handle: a kernel object naming the storage, closed with CloseHandle.
namespace {
// The handle object co-owns the storage, so the memory and its key state outlive the creating
// texture for as long as the handle stays open.
class SharedResourceObject final : public KernelObject {
 public:
  explicit SharedResourceObject(std::shared_ptr<Storage> storage)
      : KernelObject("d3d11.shared"), storage(std::move(storage)) {}
  std::shared_ptr<Storage> storage;
};
}  // namespace

MemoryTexture::MemoryTexture(Device* device, std::shared_ptr<Storage> storage)
    : Child(device, "texture"), storage_(std::move(storage)) {}

MemoryTexture::~MemoryTexture() {
  // The guard is released at the end of this body, before the storage_ member is destroyed, so the
  // mutex still exists when it is unlocked even if this was the last owner.
  std::lock_guard<std::mutex> g(storage_->keyLock);
  // AcquireSync records the address of the TextureMutex face as owner, so the comparison is with
  // &mutex_ and not with the texture itself. A texture that does not hold the key leaves the state
  // alone.
  if (storage_->keyOwner == &mutex_) {
    storage_->keyOwner = nullptr;
    storage_->abandoned = true;
    // Waiters test the abandoned flag in their predicate, so they must be woken here; one waiting
    // with INFINITE would otherwise sleep on.
    storage_->keyChanged.notify_all();
  }
}

void Texture::GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) {
  if (pResourceDimension) *pResourceDimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
}

void Texture::GetDesc(D3D11_TEXTURE2D_DESC* pDesc) {
  // A texture opened from a shared handle reports the creator's description, because the
  // description lives in the shared storage.
  if (pDesc) *pDesc = storage_->desc;
}

// Reached from Child::QueryInterface once the texture's own interfaces are ruled out and *ppv is
// set to null, which is why the failing branch need not clear it. The keyed mutex is offered only
// on textures created with the keyed mutex flag.
HRESULT Texture::QueryMore(REFIID riid, void** ppv) {
  if (riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDeviceSubObject) || riid == __uuidof(IDXGIResource) ||
      riid == __uuidof(IDXGIResource1)) {
    *ppv = static_cast<IDXGIResource1*>(&dxgi_);
  } else if (riid == __uuidof(IDXGIKeyedMutex) && (storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) {
    *ppv = static_cast<IDXGIKeyedMutex*>(&mutex_);
  } else {
    return E_NOINTERFACE;
  }
  // The faces keep no count of their own. This reference on the texture is the one the caller
  // gives back through the face's Release.
  AddRef();
  return S_OK;
}

// --- IDXGIResource1
HRESULT TextureDxgi::QueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
ULONG TextureDxgi::AddRef() { return outer_->AddRef(); }
// The face is a member of the texture, so dropping the last reference here destroys the face as
// well. Nothing may touch the face after that.
ULONG TextureDxgi::Release() { return outer_->Release(); }
HRESULT TextureDxgi::SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) {
  return outer_->SetPrivateData(Name, DataSize, pData);
}
HRESULT TextureDxgi::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }
HRESULT TextureDxgi::GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) {
  return outer_->GetPrivateData(Name, pDataSize, pData);
}
HRESULT TextureDxgi::GetParent(REFIID riid, void** ppParent) { return GetDevice(riid, ppParent); }
HRESULT TextureDxgi::GetDevice(REFIID riid, void** ppDevice) {
  if (!ppDevice) return E_POINTER;
  // Owner() is the device this texture object was made on, so two textures over one storage answer
  // with their own devices.
  return static_cast<ID3D11Device*>(outer_->Owner())->QueryInterface(riid, ppDevice);
}
HRESULT TextureDxgi::GetSharedHandle(HANDLE* pSharedHandle) {
  if (pSharedHandle) *pSharedHandle = nullptr;
  return E_NOTIMPL;
}
HRESULT TextureDxgi::GetUsage(DXGI_USAGE* pUsage) {
  if (!pUsage) return E_POINTER;
  *pUsage = 0;
  return S_OK;
}
HRESULT TextureDxgi::SetEvictionPriority(UINT EvictionPriority) {
  // The same field backs the ID3D11Texture2D eviction methods, so a priority set through one
  // interface is read back through the other. It is stored and reported, and belongs to the
  // texture object rather than the shared storage.
  outer_->eviction_ = EvictionPriority;
  return S_OK;
}
HRESULT TextureDxgi::GetEvictionPriority(UINT* pEvictionPriority) {
  if (!pEvictionPriority) return E_POINTER;
  *pEvictionPriority = outer_->eviction_;
  return S_OK;
}
HRESULT TextureDxgi::CreateSubresourceSurface(UINT, IDXGISurface2** ppSurface) {
  if (ppSurface) *ppSurface = nullptr;
  return E_NOTIMPL;
}
HRESULT TextureDxgi::CreateSharedHandle(const SECURITY_ATTRIBUTES*, DWORD dwAccess, LPCWSTR lpName, HANDLE* pHandle) {
  WINC_FAULT_HR("IDXGIResource1::CreateSharedHandle");
  if (!pHandle) return E_INVALIDARG;
  *pHandle = nullptr;
  // Sharing by NT handle has to be requested at creation. CheckTextureDesc has then already made
  // sure that the flag comes with one of the two sharing kinds.
  if (!(outer_->Memory().desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) return E_INVALIDARG;
  if (lpName) return E_NOTIMPL;  // named handles are not simulated
  if (dwAccess & ~(DWORD)(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)) return E_INVALIDARG;
  *pHandle = InsertHandle(std::make_shared<SharedResourceObject>(outer_->SharedMemory()));
  // A null handle from the table is reported as lack of memory, and *pHandle is then null as well.
  return *pHandle ? S_OK : E_OUTOFMEMORY;
}

// --- IDXGIKeyedMutex: one state per storage, so both devices' textures see each other's keys.
HRESULT TextureMutex::QueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
ULONG TextureMutex::AddRef() { return outer_->AddRef(); }
ULONG TextureMutex::Release() { return outer_->Release(); }
HRESULT TextureMutex::SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) {
  return outer_->SetPrivateData(Name, DataSize, pData);
}
HRESULT TextureMutex::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }
HRESULT TextureMutex::GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) {
  return outer_->GetPrivateData(Name, pDataSize, pData);
}
HRESULT TextureMutex::GetParent(REFIID riid, void** ppParent) { return GetDevice(riid, ppParent); }
HRESULT TextureMutex::GetDevice(REFIID riid, void** ppDevice) {
  if (!ppDevice) return E_POINTER;
  return static_cast<ID3D11Device*>(outer_->Owner())->QueryInterface(riid, ppDevice);
}

// A texture destroyed while it holds the key abandons the mutex: every later acquisition answers
// WAIT_ABANDONED, as the system's does for a surface that is no longer consistent.
HRESULT TextureMutex::AcquireSync(UINT64 Key, DWORD dwMilliseconds) {
  WINC_FAULT_HR("IDXGIKeyedMutex::AcquireSync");
  Storage& s = outer_->Memory();
  // Key state is read and changed under keyLock, which the waits below give up while sleeping so
  // that another texture can release.
  std::unique_lock<std::mutex> g(s.keyLock);
  // WAIT_ABANDONED and WAIT_TIMEOUT are positive values, so SUCCEEDED() is true for them. Callers
  // have to compare the result with S_OK to know that they hold the key.
  if (s.abandoned) return (HRESULT)WAIT_ABANDONED;
  if (s.keyOwner == this) return DXGI_ERROR_INVALID_CALL;  // already held through this texture
  // Both conditions must hold: nobody owns the mutex and the last release named this key. A new
  // storage starts with releasedKey 0, so the first acquisition needs key 0; after ReleaseSync(1)
  // only a caller asking for 1 gets in.
  auto ready = [&] { return s.abandoned || (s.keyOwner == nullptr && s.releasedKey == Key); };
  if (!ready()) {
    if (dwMilliseconds == 0) return (HRESULT)WAIT_TIMEOUT;
    if (dwMilliseconds == INFINITE) {
      s.keyChanged.wait(g, ready);
    } else if (!s.keyChanged.wait_for(g, std::chrono::milliseconds(dwMilliseconds), ready)) {
      return (HRESULT)WAIT_TIMEOUT;
    }
    // The wait also ends when the owner is destroyed, so abandonment is checked again before
    // ownership is taken.
    if (s.abandoned) return (HRESULT)WAIT_ABANDONED;
  }
  s.keyOwner = this;
  return S_OK;
}

HRESULT TextureMutex::ReleaseSync(UINT64 Key) {
  WINC_FAULT_HR("IDXGIKeyedMutex::ReleaseSync");
  Storage& s = outer_->Memory();
  std::lock_guard<std::mutex> g(s.keyLock);
  // Ownership belongs to the texture object, not to the thread: another thread may release through
  // the same texture, but another texture over the same storage may not.
  if (s.keyOwner != this) return DXGI_ERROR_INVALID_CALL;
  s.keyOwner = nullptr;
  s.releasedKey = Key;
  // Waiters may be asking for different keys. Waking just one could pick a thread whose key does
  // not match and leave the right one asleep.
  s.keyChanged.notify_all();
  return S_OK;
}

// --- buffers
Buffer::Buffer(Device* device, const D3D11_BUFFER_DESC& desc) : Child(device, "d3d11.buffer"), desc_(desc) {
  // The buffer is described as a single row of ByteWidth bytes, so code that gets a Storage from
  // StorageOf can treat buffers and textures alike. The flag makes Subresources() answer 1.
  storage_.buffer = true;
  storage_.desc.Width = desc.ByteWidth;
  storage_.desc.Height = 1;
  storage_.desc.ArraySize = 1;
  storage_.desc.MipLevels = 1;
  storage_.desc.Usage = desc.Usage;
  storage_.desc.CPUAccessFlags = desc.CPUAccessFlags;
  storage_.rowPitch = desc.ByteWidth;
  storage_.rows = 1;
  storage_.bytes.assign(desc.ByteWidth, 0);
}

void Buffer::GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) {
  if (pResourceDimension) *pResourceDimension = D3D11_RESOURCE_DIMENSION_BUFFER;
}

Texture* AsTexture(IUnknown* resource) { return resource ? dynamic_cast<Texture*>(resource) : nullptr; }
Buffer* AsBuffer(IUnknown* resource) { return resource ? dynamic_cast<Buffer*>(resource) : nullptr; }

// The returned pointer is borrowed: it adds no reference and is valid only while the resource
// lives.
Storage* StorageOf(ID3D11Resource* resource) {
  if (Texture* t = AsTexture(resource)) return &t->Memory();
  if (Buffer* b = AsBuffer(resource)) return &b->Memory();
  return nullptr;
}

namespace {

// Checks a texture description against what the simulated device holds.
HRESULT CheckTextureDesc(const D3D11_TEXTURE2D_DESC& d, UINT* bytes, bool* planar) {
  // This call also fills in the texel size and planar flag that CreateTexture2D uses for its
  // layout, so the later checks can rely on *planar.
  if (!FormatLayout(d.Format, bytes, planar)) return E_INVALIDARG;
  if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) return E_INVALIDARG;
  if (d.ArraySize == 0 || d.ArraySize > 2048 || d.MipLevels != 1 || d.SampleDesc.Count != 1) return E_INVALIDARG;
  if (*planar && ((d.Width & 1) || (d.Height & 1))) return E_INVALIDARG;  // 4:2:0 needs even sizes
  // A staging texture exists for CPU copies, so it must allow some CPU access and cannot be bound
  // to the pipeline.
  if (d.Usage == D3D11_USAGE_STAGING && (d.BindFlags != 0 || d.CPUAccessFlags == 0)) return E_INVALIDARG;
  if (d.Usage == D3D11_USAGE_IMMUTABLE && d.CPUAccessFlags != 0) return E_INVALIDARG;
  if ((d.BindFlags & D3D11_BIND_RENDER_TARGET) && *planar) return E_INVALIDARG;
  const UINT shared = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  if ((d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) &&
      !(d.MiscFlags & (D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED))) {
    return E_INVALIDARG;  // an NT handle needs one of the sharing kinds
  }
  if ((d.MiscFlags & shared) && d.Usage != D3D11_USAGE_DEFAULT) return E_INVALIDARG;
  return S_OK;
}

}  // namespace

}  // namespace wincompat::d3d11

using namespace wincompat::d3d11;

// Leaves out: CPU access flags on default textures (they are ignored, as the system rejects them).
HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                                ID3D11Texture2D** ppTexture2D) {
  if (ppTexture2D) *ppTexture2D = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateTexture2D");
  if (!pDesc) return E_INVALIDARG;
  UINT bytes = 0;
  bool planar = false;
  HRESULT hr = CheckTextureDesc(*pDesc, &bytes, &planar);
  if (FAILED(hr)) return hr;
  if (pDesc->Usage == D3D11_USAGE_IMMUTABLE && !pInitialData) return E_INVALIDARG;
  // A null output pointer asks for validation alone. The test follows the checks, so a bad
  // description is still reported as an error, and precedes the allocation.
  if (!ppTexture2D) return S_FALSE;
  auto storage = std::make_shared<Storage>();
  storage->desc = *pDesc;
  // A width of 100 at 4 bytes is 400 bytes, and (400 + 255) & ~255 gives a pitch of 512. Code
  // walking the rows must step by rowPitch and not by the width.
  storage->rowPitch = (pDesc->Width * bytes + 255) & ~255u;  // rows start on 256-byte boundaries
  // The interleaved chroma plane has half the luma height: 1080 luma rows become 1080 + 540 = 1620
  // rows.
  storage->rows = planar ? pDesc->Height + pDesc->Height / 2 : pDesc->Height;
  // The cast widens the product before it is formed. A 16384 by 16384 texture at 16 bytes per
  // texel needs 2^32 bytes, which would wrap to 0 in 32 bits.
  storage->bytes.assign((size_t)storage->rowPitch * storage->rows * pDesc->ArraySize, 0);
  // Kept so that OpenSharedResource1 can refuse a device on another adapter.
  storage->adapter = DeviceAdapter()->Luid();
  if (pInitialData) {
    const UINT rowBytes = pDesc->Width * bytes;
    for (UINT i = 0; i < pDesc->ArraySize; ++i) {
      const D3D11_SUBRESOURCE_DATA& init = pInitialData[i];
      // With one mip level there is one initial data entry per array slice. Leaving here creates
      // no texture, and the storage is freed with its shared pointer.
      if (!init.pSysMem || init.SysMemPitch < rowBytes) return E_INVALIDARG;
      const BYTE* src = static_cast<const BYTE*>(init.pSysMem);
      BYTE* dst = storage->Subresource(i);
      // The chroma rows of a planar format follow the luma rows at the same pitch.
      for (UINT r = 0; r < storage->rows; ++r) memcpy(dst + (size_t)r * storage->rowPitch, src + (size_t)r * init.SysMemPitch, rowBytes);
    }
  }
  *ppTexture2D = new Texture(this, std::move(storage));
  return S_OK;
}

// Leaves out: structured, raw and stream-output buffers and their views.
HRESULT Device::CreateBuffer(const D3D11_BUFFER_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                             ID3D11Buffer** ppBuffer) {
  if (ppBuffer) *ppBuffer = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateBuffer");
  if (!pDesc || pDesc->ByteWidth == 0) return E_INVALIDARG;
  if ((pDesc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) &&
      (pDesc->ByteWidth % 16 != 0 || pDesc->ByteWidth > 65536 || pDesc->BindFlags != D3D11_BIND_CONSTANT_BUFFER)) {
    return E_INVALIDARG;  // constant buffers: whole 16-byte registers, bound as nothing else
  }
  if (pDesc->Usage == D3D11_USAGE_IMMUTABLE && !pInitialData) return E_INVALIDARG;
  if (!ppBuffer) return S_FALSE;
  auto* buffer = new Buffer(this, *pDesc);
  if (pInitialData) {
    if (!pInitialData->pSysMem) {
      // The new buffer has a single reference, so this Release deletes it, and *ppBuffer is still
      // null.
      buffer->Release();
      return E_INVALIDARG;
    }
    memcpy(buffer->Memory().bytes.data(), pInitialData->pSysMem, pDesc->ByteWidth);
  }
  *ppBuffer = buffer;
  return S_OK;
}

HRESULT Device::OpenSharedResource(HANDLE, REFIID, void** ppResource) {
  if (ppResource) *ppResource = nullptr;
  return E_NOTIMPL;  // handles of the older sharing kind are not simulated
}

// Opens a texture shared by NT handle on this device: the same memory and keyed mutex.
// Leaves out: access rights of the handle (read-only handles open writable).
HRESULT Device::OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void** ppResource) {
  if (!ppResource) return E_INVALIDARG;
  *ppResource = nullptr;
  WINC_FAULT_HR("ID3D11Device1::OpenSharedResource1");
  auto shared = wincompat::LookupAs<SharedResourceObject>(hResource);
  if (!shared) return E_INVALIDARG;
  // A LUID is a structure of two halves without a comparison operator, so both halves are
  // compared.
  const LUID mine = DeviceAdapter()->Luid();
  if (shared->storage->adapter.LowPart != mine.LowPart || shared->storage->adapter.HighPart != mine.HighPart) {
    return E_INVALIDARG;  // shared resources do not cross adapters
  }
  auto* texture = new Texture(this, shared->storage);
  HRESULT hr = texture->QueryInterface(returnedInterface, ppResource);
  // Drops the reference from construction. After a successful query the caller's reference
  // remains; after a failed one this deletes the texture and the storage stays with its other
  // owners.
  texture->Release();
  return hr;
}

namespace wincompat::testing {

bool ReadTexture(ID3D11Texture2D* texture, UINT subresource, std::vector<uint8_t>* bytes, UINT* rowPitch,
                 UINT* rows) {
  Texture* t = AsTexture(texture);
  // AsTexture answers null for a null pointer or a foreign object, so both end here as false.
  if (!t || !bytes || subresource >= t->Memory().Subresources()) return false;
  Storage& s = t->Memory();
  std::lock_guard<std::mutex> g(s.lock);
  const BYTE* p = s.Subresource(subresource);
  // The copy covers the whole subresource: the padding at the end of each row and the chroma rows
  // are included, which is why the pitch and row count are returned too.
  bytes->assign(p, p + (size_t)s.rowPitch * s.rows);
  if (rowPitch) *rowPitch = s.rowPitch;
  if (rows) *rows = s.rows;
  return true;
}

bool WriteTexture(ID3D11Texture2D* texture, UINT subresource, const uint8_t* bytes, UINT rowPitch) {
  Texture* t = AsTexture(texture);
  if (!t || !bytes || subresource >= t->Memory().Subresources()) return false;
  Storage& s = t->Memory();
  std::lock_guard<std::mutex> g(s.lock);
  BYTE* p = s.Subresource(subresource);
  // The two pitches may differ, so rows are copied one at a time up to the shorter pitch. The
  // source must supply s.rows rows, chroma included: 1620 for a 1080-line NV12 texture.
  const UINT n = std::min(rowPitch, s.rowPitch);
  for (UINT r = 0; r < s.rows; ++r) memcpy(p + (size_t)r * s.rowPitch, bytes + (size_t)r * rowPitch, n);
  return true;
}

}  // namespace wincompat::testing
