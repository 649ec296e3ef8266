// Shader-resource and render-target views of textures, including the plane views of NV12 and P010
// (R8/R16 for luma, R8G8/R16G16 for chroma) and the typeless/sRGB forms of BGRA.
// Leaves out: buffer, 1-D, 3-D, cube and multisampled views, mip ranges other than the one level,
// and array views of more than one slice (a view names one slice).
#include "resources.h"

namespace wincompat::d3d11 {

// The result only points into storage and holds no reference, so it must not outlive the storage.
// For example, a 1920x1080 NV12 texture with a row pitch of 2048 has its plane 1 at 2048 * 1080 =
// 2211840 bytes past the subresource's start, sized 960x540.
Plane PlaneOf(Storage& storage, UINT index, UINT plane, DXGI_FORMAT viewFormat) {
  Plane p;
  p.storage = &storage;
  p.pitch = storage.rowPitch;
  p.base = storage.Subresource(index);
  // The view's format, not the texture's: it tells the reader how wide a texel is, such as one
  // byte for luma and two for chroma in NV12.
  p.format = viewFormat;
  p.width = storage.desc.Width;
  p.height = storage.desc.Height;
  if (plane == 1) {
    // Chroma rows follow directly after the last luma row and use the same pitch: half as many
    // texels, each twice as wide. The cast makes the product size_t rather than UINT.
    p.base += (size_t)storage.rowPitch * storage.desc.Height;
    p.width /= 2;
    p.height /= 2;
  }
  return p;
}

namespace {

// Which plane a view format reads from a texture format; -1 when the two do not go together.
int PlaneFor(DXGI_FORMAT texture, DXGI_FORMAT view) {
  // An unset format and the texture's own format are treated alike, so naming NV12 explicitly is
  // refused just as leaving it out is.
  if (view == DXGI_FORMAT_UNKNOWN || view == texture) {
    if (texture == DXGI_FORMAT_NV12 || texture == DXGI_FORMAT_P010 || texture == DXGI_FORMAT_B8G8R8A8_TYPELESS) {
      return -1;  // these need a view format
    }
    return 0;
  }
  switch (texture) {
    case DXGI_FORMAT_NV12:
      // The view format alone picks the plane: R8 gives 0, R8G8 gives 1, and a 16-bit format such
      // as R16 gives -1 because it belongs to P010.
      return view == DXGI_FORMAT_R8_UNORM ? 0 : view == DXGI_FORMAT_R8G8_UNORM ? 1 : -1;
    case DXGI_FORMAT_P010:
      return view == DXGI_FORMAT_R16_UNORM ? 0 : view == DXGI_FORMAT_R16G16_UNORM ? 1 : -1;
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      // Only a typeless texture can be reinterpreted. A UNORM texture viewed as sRGB reaches this
      // point and gets -1, while a view in the texture's own format has already returned 0 above.
      return (view == DXGI_FORMAT_B8G8R8A8_UNORM || view == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) &&
                     texture == DXGI_FORMAT_B8G8R8A8_TYPELESS
                 ? 0
                 : -1;
    default:
      return -1;
  }
}

}  // namespace

// Checks nothing: slice, plane and the completed description must already be validated, as
// Device::CreateShaderResourceView does.
ShaderResourceView::ShaderResourceView(Device* device, Texture* texture, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc,
                                       UINT slice, UINT plane)
    : Child(device, "d3d11.view"), texture_(texture), desc_(desc), slice_(slice), plane_(plane) {}

void ShaderResourceView::GetResource(ID3D11Resource** ppResource) {
  if (!ppResource) return;
  // This reference is for the caller, who must release it; the view keeps its own hold on the
  // texture.
  texture_->AddRef();
  *ppResource = texture_.Get();
}

// Takes no plane, since CreateRenderTargetView accepts only formats that resolve to plane 0.
RenderTargetView::RenderTargetView(Device* device, Texture* texture, const D3D11_RENDER_TARGET_VIEW_DESC& desc,
                                   UINT slice)
    : Child(device, "d3d11.view"), texture_(texture), desc_(desc), slice_(slice) {}

void RenderTargetView::GetResource(ID3D11Resource** ppResource) {
  if (!ppResource) return;
  texture_->AddRef();
  *ppResource = texture_.Get();
}

}  // namespace wincompat::d3d11

using namespace wincompat::d3d11;

HRESULT Device::CreateShaderResourceView(ID3D11Resource* pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                         ID3D11ShaderResourceView** ppSRView) {
  // Cleared before any check, so a caller that ignores the result finds null and not a stale
  // pointer on each failure path.
  if (ppSRView) *ppSRView = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateShaderResourceView");
  Texture* texture = AsTexture(pResource);
  // A texture made by another device is refused as well, since views cannot cross devices.
  if (!texture || texture->Owner() != this) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& td = texture->Memory().desc;
  if (!(td.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
  D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
  UINT slice = 0;
  if (pDesc) {
    desc = *pDesc;
    if (desc.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D) {
      // A MipLevels of -1 asks for all levels from the most detailed one, which comes to the same
      // as 1 for a single-level view.
      if (desc.Texture2D.MostDetailedMip != 0 || (desc.Texture2D.MipLevels != 1 && desc.Texture2D.MipLevels != UINT(-1)))
        return E_INVALIDARG;
    } else if (desc.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY) {
      // With an ArraySize of 4, first slices 0 to 3 pass and 4 is refused.
      if (desc.Texture2DArray.ArraySize != 1 || desc.Texture2DArray.FirstArraySlice >= td.ArraySize) return E_INVALIDARG;
      slice = desc.Texture2DArray.FirstArraySlice;
    } else {
      return E_INVALIDARG;
    }
  } else {
    desc.ViewDimension = td.ArraySize > 1 ? D3D11_SRV_DIMENSION_TEXTURE2DARRAY : D3D11_SRV_DIMENSION_TEXTURE2D;
    // Texture2D and Texture2DArray share a union with MipLevels at the same offset, so this one
    // assignment serves both dimensions.
    desc.Texture2D.MipLevels = 1;
    if (td.ArraySize > 1) desc.Texture2DArray.ArraySize = 1;  // the first slice
  }
  // With a null description the format is still UNKNOWN here, so NV12, P010 and typeless BGRA
  // textures fail without an explicit view format.
  const int plane = PlaneFor(td.Format, desc.Format);
  if (plane < 0) return E_INVALIDARG;
  if (desc.Format == DXGI_FORMAT_UNKNOWN) desc.Format = td.Format;
  // A null output pointer asks for validation only. The test comes after the others, so a bad
  // description still gives E_INVALIDARG and not S_FALSE.
  if (!ppSRView) return S_FALSE;
  *ppSRView = new ShaderResourceView(this, texture, desc, slice, (UINT)plane);
  return S_OK;
}

HRESULT Device::CreateRenderTargetView(ID3D11Resource* pResource, const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                       ID3D11RenderTargetView** ppRTView) {
  if (ppRTView) *ppRTView = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateRenderTargetView");
  Texture* texture = AsTexture(pResource);
  if (!texture || texture->Owner() != this) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& td = texture->Memory().desc;
  if (!(td.BindFlags & D3D11_BIND_RENDER_TARGET)) return E_INVALIDARG;
  D3D11_RENDER_TARGET_VIEW_DESC desc{};
  UINT slice = 0;
  if (pDesc) {
    desc = *pDesc;
    if (desc.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2D) {
      if (desc.Texture2D.MipSlice != 0) return E_INVALIDARG;
    } else if (desc.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2DARRAY) {
      if (desc.Texture2DArray.MipSlice != 0 || desc.Texture2DArray.ArraySize != 1 ||
          desc.Texture2DArray.FirstArraySlice >= td.ArraySize)
        return E_INVALIDARG;
      slice = desc.Texture2DArray.FirstArraySlice;
    } else {
      return E_INVALIDARG;
    }
  } else {
    desc.ViewDimension = td.ArraySize > 1 ? D3D11_RTV_DIMENSION_TEXTURE2DARRAY : D3D11_RTV_DIMENSION_TEXTURE2D;
    if (td.ArraySize > 1) desc.Texture2DArray.ArraySize = 1;
  }
  // Stricter than the shader view: besides -1 this refuses plane 1, so the luma of NV12 can be a
  // render target through R8, but its chroma through R8G8 cannot.
  if (PlaneFor(td.Format, desc.Format) != 0) return E_INVALIDARG;
  // The stored description names a concrete format, so code reading it back does not meet UNKNOWN.
  if (desc.Format == DXGI_FORMAT_UNKNOWN) desc.Format = td.Format;
  if (!ppRTView) return S_FALSE;
  *ppRTView = new RenderTargetView(this, texture, desc, slice);
  return S_OK;
}
