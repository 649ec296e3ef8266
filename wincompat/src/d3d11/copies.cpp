// Mapping, copies and updates of resources in CPU memory. The simulated device carries each call
// out at once, so a copy is complete when the call returns.
// Leaves out: the debug layer's messages for invalid calls (an invalid call does nothing), copies
// between different formats of one format family, and deferred writes of a mapped resource
// (writes through a mapping land at once).
#include <cstring>

#include "resources.h"

using namespace wincompat::d3d11;

namespace {

// Locks the memory of two resources in an order that cannot deadlock.
struct PairLock {
  PairLock(Storage& a, Storage& b) : a_(a), b_(b) {
    if (&a == &b) {
      a.lock.lock();
    } else {
      std::lock(a.lock, b.lock);
    }
  }
  ~PairLock() {
    a_.lock.unlock();
    if (&a_ != &b_) b_.lock.unlock();
  }
  Storage& a_;
  Storage& b_;
};

// Copies a rectangle of texels of one subresource, planes included (a planar box is in luma texels).
void CopyRect(Storage& dst, UINT dstIndex, UINT dx, UINT dy, Storage& src, UINT srcIndex, UINT sx, UINT sy, UINT w,
              UINT h) {
  UINT bytes = 0;
  bool planar = false;
  FormatLayout(src.desc.Format, &bytes, &planar);
  for (UINT plane = 0; plane < (planar ? 2u : 1u); ++plane) {
    const UINT div = plane ? 2 : 1;
    const UINT texel = plane ? bytes * 2 : bytes;
    BYTE* d = dst.Subresource(dstIndex) + (plane ? (size_t)dst.rowPitch * dst.desc.Height : 0);
    const BYTE* s = src.Subresource(srcIndex) + (plane ? (size_t)src.rowPitch * src.desc.Height : 0);
    for (UINT r = 0; r < h / div; ++r) {
      memmove(d + (size_t)(dy / div + r) * dst.rowPitch + (size_t)(dx / div) * texel,
              s + (size_t)(sy / div + r) * src.rowPitch + (size_t)(sx / div) * texel, (size_t)(w / div) * texel);
    }
  }
}

}  // namespace

HRESULT Context::Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags,
                     D3D11_MAPPED_SUBRESOURCE* pMappedResource) {
  if (pMappedResource) *pMappedResource = {};
  WINC_FAULT_HR("ID3D11DeviceContext::Map");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Storage* s = StorageOf(pResource);
  if (!s || !pMappedResource || Subresource >= s->Subresources() || MapFlags & ~0x100000u) return E_INVALIDARG;
  const bool reads = MapType == D3D11_MAP_READ || MapType == D3D11_MAP_READ_WRITE;
  const bool writes = MapType != D3D11_MAP_READ;
  const UINT cpu = s->desc.CPUAccessFlags;
  if (s->desc.Usage == D3D11_USAGE_STAGING) {
    if ((reads && !(cpu & D3D11_CPU_ACCESS_READ)) || (writes && !(cpu & D3D11_CPU_ACCESS_WRITE))) return E_INVALIDARG;
  } else if (s->desc.Usage == D3D11_USAGE_DYNAMIC) {
    if (MapType != D3D11_MAP_WRITE_DISCARD && MapType != D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
  } else {
    return E_INVALIDARG;  // default and immutable resources are not mappable
  }
  pMappedResource->pData = s->Subresource(Subresource);
  pMappedResource->RowPitch = s->rowPitch;
  pMappedResource->DepthPitch = s->rowPitch * s->rows;
  return S_OK;
}

void Context::Unmap(ID3D11Resource*, UINT) { NoteCall("ID3D11DeviceContext::Unmap"); }

void Context::CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) {
  NoteCall("ID3D11DeviceContext::CopyResource");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Storage* d = StorageOf(pDstResource);
  Storage* s = StorageOf(pSrcResource);
  if (!d || !s || d == s || d->buffer != s->buffer) return;
  if (d->desc.Width != s->desc.Width || d->desc.Height != s->desc.Height || d->desc.ArraySize != s->desc.ArraySize ||
      d->desc.Format != s->desc.Format || d->desc.Usage == D3D11_USAGE_IMMUTABLE) {
    return;
  }
  PairLock lock(*d, *s);
  if (d->buffer) {
    memcpy(d->bytes.data(), s->bytes.data(), d->bytes.size());
    return;
  }
  for (UINT i = 0; i < d->Subresources(); ++i) CopyRect(*d, i, 0, 0, *s, i, 0, 0, s->desc.Width, s->desc.Height);
}

void Context::CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX, UINT DstY,
                                    UINT DstZ, ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                    const D3D11_BOX* pSrcBox) {
  NoteCall("ID3D11DeviceContext::CopySubresourceRegion");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Storage* d = StorageOf(pDstResource);
  Storage* s = StorageOf(pSrcResource);
  if (!d || !s || d->buffer != s->buffer || DstZ != 0) return;
  if (DstSubresource >= d->Subresources() || SrcSubresource >= s->Subresources()) return;
  D3D11_BOX box = pSrcBox ? *pSrcBox : D3D11_BOX{0, 0, 0, s->desc.Width, s->desc.Height, 1};
  if (box.right <= box.left || box.bottom <= box.top || box.right > s->desc.Width || box.bottom > s->desc.Height) return;
  const UINT w = box.right - box.left, h = box.bottom - box.top;
  if (DstX + w > d->desc.Width || DstY + h > d->desc.Height) return;
  PairLock lock(*d, *s);
  if (d->buffer) {
    memmove(d->bytes.data() + DstX, s->bytes.data() + box.left, w);
    return;
  }
  if (d->desc.Format != s->desc.Format) return;
  bool planar = false;
  UINT bytes = 0;
  FormatLayout(s->desc.Format, &bytes, &planar);
  if (planar && ((box.left | box.top | DstX | DstY | w | h) & 1)) return;  // whole chroma texels only
  CopyRect(*d, DstSubresource, DstX, DstY, *s, SrcSubresource, box.left, box.top, w, h);
}

void Context::UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource, const D3D11_BOX* pDstBox,
                                const void* pSrcData, UINT SrcRowPitch, UINT) {
  NoteCall("ID3D11DeviceContext::UpdateSubresource");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Storage* d = StorageOf(pDstResource);
  if (!d || !pSrcData || DstSubresource >= d->Subresources() || d->desc.Usage != D3D11_USAGE_DEFAULT) return;
  std::lock_guard<std::mutex> m(d->lock);
  const BYTE* src = static_cast<const BYTE*>(pSrcData);
  if (d->buffer) {
    // Constant buffers take whole updates only, as the system requires.
    Buffer* b = AsBuffer(pDstResource);
    if (pDstBox && (b->Desc().BindFlags & D3D11_BIND_CONSTANT_BUFFER)) return;
    UINT left = pDstBox ? pDstBox->left : 0, right = pDstBox ? pDstBox->right : d->desc.Width;
    if (right > d->desc.Width || right <= left) return;
    memcpy(d->bytes.data() + left, src, right - left);
    return;
  }
  UINT bytes = 0;
  bool planar = false;
  FormatLayout(d->desc.Format, &bytes, &planar);
  if (planar) return;  // planar formats are filled through initial data or copies here
  D3D11_BOX box = pDstBox ? *pDstBox : D3D11_BOX{0, 0, 0, d->desc.Width, d->desc.Height, 1};
  if (box.right > d->desc.Width || box.bottom > d->desc.Height || box.right <= box.left || box.bottom <= box.top) return;
  BYTE* dst = d->Subresource(DstSubresource);
  for (UINT r = 0; r < box.bottom - box.top; ++r) {
    memcpy(dst + (size_t)(box.top + r) * d->rowPitch + (size_t)box.left * bytes, src + (size_t)r * SrcRowPitch,
           (size_t)(box.right - box.left) * bytes);
  }
}
