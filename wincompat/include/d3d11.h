// Direct3D 11 as the Linux platform layer simulates it: the device, its immediate context and the
// resource interfaces, with the SDK's method order. Interfaces that are only named here are declared
// in full where the layer builds them.
#pragma once
#include "unknwn.h"
#include "dxgi.h"
#include "d3dcommon.h"

// C++ accepts a repeated typedef as long as it names the same type, so this has to agree with a
// UINT8 from any header included beside it.
typedef unsigned char UINT8;

// Callers pass this as SDKVersion to D3D11CreateDevice, which lets the callee notice a caller
// built against a different interface version.
#define D3D11_SDK_VERSION 7

// Single bits for the UINT Flags of D3D11CreateDevice. They combine with OR: BGRA and video
// support together are 0x20 | 0x800 = 0x820, which is no enumerator, hence the plain UINT
// parameter.
typedef enum D3D11_CREATE_DEVICE_FLAG {
  // A promise by the caller that device calls won't overlap, in exchange for less locking.
  // Deferred contexts can't be created on such a device.
  D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1,
  D3D11_CREATE_DEVICE_DEBUG = 0x2,
  D3D11_CREATE_DEVICE_SWITCH_TO_REF = 0x4,
  D3D11_CREATE_DEVICE_PREVENT_INTERNAL_THREADING_OPTIMIZATIONS = 0x8,
  D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20,
  D3D11_CREATE_DEVICE_DEBUGGABLE = 0x40,
  D3D11_CREATE_DEVICE_PREVENT_ALTERING_LAYER_SETTINGS_FROM_REGISTRY = 0x80,
  D3D11_CREATE_DEVICE_DISABLE_GPU_TIMEOUT = 0x100,
  D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800,
} D3D11_CREATE_DEVICE_FLAG;

typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;
// The left and top edges are inside the rectangle and the right and bottom edges outside, so
// 0,0,1920,1080 covers exactly 1920 by 1080 pixels.
typedef RECT D3D11_RECT;

// Sets who may touch the memory and so limits the other description fields. IMMUTABLE needs its
// data at creation, DYNAMIC is written by the CPU through Map, and STAGING allows CPU access but
// no bind flags. A zeroed description means DEFAULT.
typedef enum D3D11_USAGE {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

// Uses are fixed at creation and a view can be made just for a use named here. A texture that is
// rendered to and then sampled needs both bits: 0x20 | 0x8 = 0x28.
typedef enum D3D11_BIND_FLAG {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_STREAM_OUTPUT = 0x10,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_DEPTH_STENCIL = 0x40,
  D3D11_BIND_UNORDERED_ACCESS = 0x80,
  D3D11_BIND_DECODER = 0x200,
  D3D11_BIND_VIDEO_ENCODER = 0x400,
} D3D11_BIND_FLAG;

// Has to fit the usage: a DYNAMIC resource takes WRITE alone, a STAGING one takes either or both
// (0x30000), and an IMMUTABLE one takes neither.
typedef enum D3D11_CPU_ACCESS_FLAG {
  D3D11_CPU_ACCESS_WRITE = 0x10000,
  D3D11_CPU_ACCESS_READ = 0x20000,
} D3D11_CPU_ACCESS_FLAG;

typedef enum D3D11_RESOURCE_MISC_FLAG {
  D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
  // Plain sharing and SHARED_KEYEDMUTEX exclude each other. Plain sharing has no built-in lock, so
  // the users of the resource must order their work themselves, with a Flush on the producing
  // side; the keyed mutex makes each side acquire and release the resource.
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
  D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS = 0x10,
  D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS = 0x20,
  D3D11_RESOURCE_MISC_BUFFER_STRUCTURED = 0x40,
  D3D11_RESOURCE_MISC_RESOURCE_CLAMP = 0x80,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
  D3D11_RESOURCE_MISC_GDI_COMPATIBLE = 0x200,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800,
} D3D11_RESOURCE_MISC_FLAG;

// Lets code that holds a bare ID3D11Resource learn, through GetType, which derived interface to
// query for before it reads a description.
typedef enum D3D11_RESOURCE_DIMENSION {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
} D3D11_RESOURCE_DIMENSION;

// These are consecutive values and not flags, although 1, 2 and 3 happen to look like READ, WRITE
// and their OR. They must be compared for equality.
typedef enum D3D11_MAP {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  // Hands back fresh contents, so the old data is lost and the whole resource has to be rewritten.
  // It avoids waiting for a GPU that still reads the previous contents.
  D3D11_MAP_WRITE_DISCARD = 4,
  // Keeps the contents without waiting, on the caller's promise not to touch bytes that queued
  // draws may still read. The common pattern appends with this mode and switches to WRITE_DISCARD
  // when the buffer is full.
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
} D3D11_MAP;

// The kind fixes the type GetData writes: a BOOL for EVENT, a UINT64 for OCCLUSION and TIMESTAMP,
// and a structure for the disjoint, statistics and stream output kinds. The caller's buffer has to
// match it.
typedef enum D3D11_QUERY {
  D3D11_QUERY_EVENT = 0,
  D3D11_QUERY_OCCLUSION = 1,
  D3D11_QUERY_TIMESTAMP = 2,
  // Brackets a group of TIMESTAMP queries and supplies their tick frequency, together with a flag
  // that says whether the ticks can be compared at all. At 10,000,000 ticks a second, a difference
  // of 25,000 ticks is 2.5 ms.
  D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
  D3D11_QUERY_PIPELINE_STATISTICS = 4,
  D3D11_QUERY_OCCLUSION_PREDICATE = 5,
  D3D11_QUERY_SO_STATISTICS = 6,
  D3D11_QUERY_SO_OVERFLOW_PREDICATE = 7,
} D3D11_QUERY;

typedef enum D3D11_ASYNC_GETDATA_FLAG {
  // Polling with this flag alone can go on without end when the End command is still waiting in
  // the command buffer; something has to flush it.
  D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1,
} D3D11_ASYNC_GETDATA_FLAG;

typedef enum D3D11_DEVICE_CONTEXT_TYPE {
  D3D11_DEVICE_CONTEXT_IMMEDIATE = 0,
  D3D11_DEVICE_CONTEXT_DEFERRED = 1,
} D3D11_DEVICE_CONTEXT_TYPE;

// Selects which structure CheckFeatureSupport fills, so the value and the size passed with it have
// to belong together.
typedef enum D3D11_FEATURE {
  D3D11_FEATURE_THREADING = 0,
  D3D11_FEATURE_DOUBLES = 1,
  D3D11_FEATURE_FORMAT_SUPPORT = 2,
  D3D11_FEATURE_FORMAT_SUPPORT2 = 3,
  D3D11_FEATURE_D3D10_X_HARDWARE_OPTIONS = 4,
  D3D11_FEATURE_D3D11_OPTIONS = 5,
  D3D11_FEATURE_ARCHITECTURE_INFO = 6,
  D3D11_FEATURE_D3D9_OPTIONS = 7,
  D3D11_FEATURE_SHADER_MIN_PRECISION_SUPPORT = 8,
  D3D11_FEATURE_D3D9_SHADOW_SUPPORT = 9,
} D3D11_FEATURE;

typedef enum D3D11_COUNTER_TYPE {
  D3D11_COUNTER_TYPE_FLOAT32 = 0,
  D3D11_COUNTER_TYPE_UINT16 = 1,
  D3D11_COUNTER_TYPE_UINT32 = 2,
  D3D11_COUNTER_TYPE_UINT64 = 3,
} D3D11_COUNTER_TYPE;

// The right, bottom and back edges are exclusive. A 2D region still needs depth: front 0 and back
// 1. With back equal to front the box is empty and a copy does nothing.
typedef struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
} D3D11_BOX;

// Fields are floats in render target pixels, so fractional positions are possible. MinDepth and
// MaxDepth lie between 0 and 1 and in the usual case are 0 and 1; a zeroed viewport draws nothing.
typedef struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
} D3D11_VIEWPORT;

// Describes one subresource of initial data. SysMemPitch is the distance in bytes between row
// starts and matters for textures; SysMemSlicePitch matters for 3D textures. For a buffer neither
// is used.
typedef struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

typedef struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  // Bytes from one row to the next, which may exceed the visible row. A row of 100 four-byte
  // pixels holds 400 bytes but may be 512 apart, so a copy has to go row by row and step by this
  // value.
  UINT RowPitch;
  UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

typedef struct D3D11_BUFFER_DESC {
  // For a constant buffer the size has to be a multiple of 16: a 70-byte structure needs 80.
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  // The element size of a structured buffer, meaningful together with
  // D3D11_RESOURCE_MISC_BUFFER_STRUCTURED. It is no vertex stride; that one is given to
  // IASetVertexBuffers.
  UINT StructureByteStride;
} D3D11_BUFFER_DESC;

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  // Zero asks for the full chain down to 1 by 1. For 1920 by 1080 that is 11 levels, as the longer
  // side goes 1920, 960, 480, 240, 120, 60, 30, 15, 7, 3, 1.
  UINT MipLevels;
  // Together with MipLevels this sets the subresource numbering: index = mip + slice * MipLevels.
  // With 4 mip levels, mip 1 of slice 2 is subresource 9. A cube texture uses 6 slices.
  UINT ArraySize;
  DXGI_FORMAT Format;
  // A Count of 1 with Quality 0 means no multisampling. A zeroed SampleDesc has a Count of 0,
  // which is invalid, so clearing the description isn't enough.
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
} D3D11_QUERY_DESC;

// Tells which member of the view description's union is valid. The texture values up to TEXTURE3D
// equal those of D3D11_RTV_DIMENSION, but the video view enums number TEXTURE2D as 1 and can't be
// mixed with these.
typedef enum D3D11_SRV_DIMENSION {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_BUFFER = 1,
  D3D11_SRV_DIMENSION_TEXTURE1D = 2,
  D3D11_SRV_DIMENSION_TEXTURE1DARRAY = 3,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D11_SRV_DIMENSION_TEXTURE2DMS = 6,
  D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY = 7,
  D3D11_SRV_DIMENSION_TEXTURE3D = 8,
  D3D11_SRV_DIMENSION_TEXTURECUBE = 9,
} D3D11_SRV_DIMENSION;

typedef struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  // Counts levels from MostDetailedMip on, and isn't the last level. The value -1 as a UINT means
  // all that remain: with 5 levels and MostDetailedMip 2 that selects levels 2, 3 and 4.
  UINT MipLevels;
} D3D11_TEX2D_SRV;

typedef struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_SRV;

// ViewDimension is the tag of the anonymous union, and a reader has to check it first. Texture2D
// and Texture2DArray start with the same two fields, so a wrong tag can go unnoticed until the
// slice fields are read.
typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  // May differ from the texture's own format within the same family, which is how a typeless
  // texture gets a concrete type. DXGI_FORMAT_UNKNOWN takes the format of the resource.
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2D_ARRAY_SRV Texture2DArray;
  };
} D3D11_SHADER_RESOURCE_VIEW_DESC;

typedef enum D3D11_RTV_DIMENSION {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_BUFFER = 1,
  D3D11_RTV_DIMENSION_TEXTURE1D = 2,
  D3D11_RTV_DIMENSION_TEXTURE1DARRAY = 3,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
  D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D11_RTV_DIMENSION_TEXTURE2DMS = 6,
  D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
  D3D11_RTV_DIMENSION_TEXTURE3D = 8,
} D3D11_RTV_DIMENSION;

// A render target view covers a single mip level, so there is a slice index here and no level
// count as in the shader resource view.
typedef struct D3D11_TEX2D_RTV {
  UINT MipSlice;
} D3D11_TEX2D_RTV;

typedef struct D3D11_TEX2D_ARRAY_RTV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_RTV;

// As with the shader resource view, ViewDimension decides which union member holds data. A view of
// one array slice uses Texture2DArray with ArraySize 1 and the slice in FirstArraySlice.
typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_RTV Texture2D;
    D3D11_TEX2D_ARRAY_RTV Texture2DArray;
  };
} D3D11_RENDER_TARGET_VIEW_DESC;

// The values are built from bits: 0x1 is linear mip, 0x4 linear magnification, 0x10 linear
// minification and 0x40 anisotropic. So MIN_MAG_MIP_LINEAR is 0x10 + 0x4 + 0x1 = 0x15 and
// ANISOTROPIC is 0x40 + 0x15 = 0x55.
typedef enum D3D11_FILTER {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
  D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x4,
  D3D11_FILTER_MIN_POINT_MAG_MIP_LINEAR = 0x5,
  D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT = 0x10,
  D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x11,
  D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  D3D11_FILTER_ANISOTROPIC = 0x55,
} D3D11_FILTER;

// Numbering starts at 1, so a zeroed D3D11_SAMPLER_DESC holds no valid address mode and all three
// axes have to be set, W included even for 2D textures.
typedef enum D3D11_TEXTURE_ADDRESS_MODE {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
  D3D11_TEXTURE_ADDRESS_MIRROR_ONCE = 5,
} D3D11_TEXTURE_ADDRESS_MODE;

// Compares the new value on the left with the stored one on the right: LESS passes when the
// incoming depth is smaller. Zero is no valid member.
typedef enum D3D11_COMPARISON_FUNC {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_LESS = 2,
  D3D11_COMPARISON_EQUAL = 3,
  D3D11_COMPARISON_LESS_EQUAL = 4,
  D3D11_COMPARISON_GREATER = 5,
  D3D11_COMPARISON_NOT_EQUAL = 6,
  D3D11_COMPARISON_GREATER_EQUAL = 7,
  D3D11_COMPARISON_ALWAYS = 8,
} D3D11_COMPARISON_FUNC;

typedef struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  // Read for anisotropic filters, where it runs from 1 to 16; other filters ignore it.
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  // Zero here pins sampling to the most detailed level. A large value such as FLT_MAX leaves the
  // mip chain unlimited.
  FLOAT MaxLOD;
} D3D11_SAMPLER_DESC;

// Starts at 2, and D3D11_CULL_MODE at 1, so a zeroed rasterizer description is invalid until both
// modes are set.
typedef enum D3D11_FILL_MODE {
  D3D11_FILL_WIREFRAME = 2,
  D3D11_FILL_SOLID = 3,
} D3D11_FILL_MODE;

typedef enum D3D11_CULL_MODE {
  D3D11_CULL_NONE = 1,
  D3D11_CULL_FRONT = 2,
  D3D11_CULL_BACK = 3,
} D3D11_CULL_MODE;

typedef struct D3D11_RASTERIZER_DESC {
  D3D11_FILL_MODE FillMode;
  D3D11_CULL_MODE CullMode;
  // Chooses the winding that counts as front. With FALSE, clockwise triangles face the viewer, and
  // flipping this swaps what D3D11_CULL_FRONT and D3D11_CULL_BACK remove.
  BOOL FrontCounterClockwise;
  INT DepthBias;
  FLOAT DepthBiasClamp;
  FLOAT SlopeScaledDepthBias;
  BOOL DepthClipEnable;
  // While this is FALSE the rectangles from RSSetScissorRects have no effect. When it is TRUE and
  // no rectangle was set, the empty default rectangle removes all pixels.
  BOOL ScissorEnable;
  BOOL MultisampleEnable;
  BOOL AntialiasedLineEnable;
} D3D11_RASTERIZER_DESC;

// Descriptions declared in full where the layer builds what they describe.
struct D3D11_TEXTURE1D_DESC;
// As long as these are incomplete, code can pass pointers to them but can't create one, take its
// size or read a field. Include the full declarations where that is needed.
struct D3D11_TEXTURE3D_DESC;
struct D3D11_UNORDERED_ACCESS_VIEW_DESC;
struct D3D11_DEPTH_STENCIL_VIEW_DESC;
struct D3D11_INPUT_ELEMENT_DESC;
struct D3D11_SO_DECLARATION_ENTRY;
struct D3D11_BLEND_DESC;
struct D3D11_DEPTH_STENCIL_DESC;
struct D3D11_COUNTER_DESC;
struct D3D11_COUNTER_INFO;

// Named ahead so that the method signatures below can point at them. For those left incomplete,
// the compiler knows no base class, so an ID3D11Texture3D* doesn't convert to ID3D11Resource*
// until its definition is seen.
struct ID3D11Device;
struct ID3D11Texture1D;
struct ID3D11Texture3D;
struct ID3D11UnorderedAccessView;
struct ID3D11DepthStencilView;
struct ID3D11ClassLinkage;
struct ID3D11ClassInstance;
struct ID3D11Predicate;
struct ID3D11Counter;
struct ID3D11CommandList;

struct ID3D11DeviceChild : public IUnknown {
  // The returned device carries a reference of its own, which the caller has to release. The same
  // COM rule holds for the other getters here that hand back interfaces.
  virtual void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) = 0;
  // pDataSize goes both ways: the caller puts in the capacity of pData and gets back the size
  // used. With a null pData it reports the size, so a caller can allocate first and ask again.
  virtual HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) = 0;
  // Unlike SetPrivateData, which stores plain bytes, this holds a reference on the interface, so
  // the object lives as long as the entry does.
  virtual HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) = 0;
};
// Ties the interface to the id that QueryInterface compares. The value is the published one, and
// changing a digit would make a query for this interface miss.
WINC_UUID_DECL(ID3D11DeviceChild, 0x1841e5c8, 0x16b0, 0x489b, 0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5, 0xde, 0xae)

struct ID3D11Resource : public ID3D11DeviceChild {
  // Answers through an out parameter and not as a return value, unlike the GetType of
  // ID3D11DeviceContext.
  virtual void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) = 0;
  virtual void STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) = 0;
  virtual UINT STDMETHODCALLTYPE GetEvictionPriority() = 0;
};
WINC_UUID_DECL(ID3D11Resource, 0xdc8e63f3, 0xd12b, 0x4952, 0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d)

struct ID3D11Texture2D : public ID3D11Resource {
  // Reports the texture as created, so a MipLevels of 0 in the creation call comes back here as
  // the real level count.
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11Texture2D, 0x6f15aaf2, 0xd208, 0x4e89, 0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c)

struct ID3D11Buffer : public ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11Buffer, 0x48570b85, 0xd1ee, 0x4fcd, 0xa2, 0x50, 0xeb, 0x35, 0x07, 0x22, 0xb0, 0x37)

struct ID3D11View : public ID3D11DeviceChild {
  // Gives the viewed resource as the base interface; a caller that needs its size queries it for
  // ID3D11Texture2D or ID3D11Buffer and then calls GetDesc. The result has to be released.
  virtual void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) = 0;
};
WINC_UUID_DECL(ID3D11View, 0x839d1216, 0xbb2e, 0x412b, 0xb7, 0xf4, 0xa9, 0xdb, 0xeb, 0xe0, 0x8e, 0xd1)

struct ID3D11ShaderResourceView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11ShaderResourceView, 0xb0e06fe0, 0x8192, 0x4e1a, 0xb1, 0xca, 0x36, 0xd7, 0x41, 0x47, 0x10, 0xb2)

struct ID3D11RenderTargetView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11RenderTargetView, 0xdfdba067, 0x0b8d, 0x4865, 0x87, 0x5b, 0xd7, 0xb4, 0x51, 0x6c, 0xc1, 0x64)

struct ID3D11SamplerState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11SamplerState, 0xda6fea51, 0x564c, 0x4487, 0x98, 0x10, 0xf0, 0xd0, 0xf9, 0xb4, 0xe3, 0xa5)

struct ID3D11RasterizerState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RASTERIZER_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11RasterizerState, 0x9bb4ab81, 0xab1a, 0x4d8f, 0xb5, 0x06, 0xfc, 0x04, 0x20, 0x0b, 0x6e, 0xe7)

struct ID3D11BlendState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11BlendState, 0x75b68faa, 0x347d, 0x4159, 0x8f, 0x45, 0xa0, 0x64, 0x0f, 0x01, 0xcd, 0x9a)

struct ID3D11DepthStencilState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_DEPTH_STENCIL_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11DepthStencilState, 0x03823efb, 0x8d8f, 0x4e1c, 0x9a, 0xa2, 0xf6, 0x4b, 0xb2, 0xcb, 0xfd, 0xf1)

struct ID3D11InputLayout : public ID3D11DeviceChild {};
// The input layout and the shader interfaces that follow add no methods of their own. They are
// separate types so that the compiler refuses a pixel shader where a vertex shader is expected,
// and each has its own id for QueryInterface.
WINC_UUID_DECL(ID3D11InputLayout, 0xe4819ddc, 0x4cf0, 0x4025, 0xbd, 0x26, 0x5d, 0xe8, 0x2a, 0x3e, 0x07, 0xb7)
struct ID3D11VertexShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11VertexShader, 0x3b301d64, 0xd678, 0x4289, 0x88, 0x97, 0x22, 0xf8, 0x92, 0x8b, 0x72, 0xf3)
struct ID3D11PixelShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11PixelShader, 0xea82e40d, 0x51dc, 0x4f33, 0x93, 0xd4, 0xdb, 0x7c, 0x91, 0x25, 0xae, 0x8c)
struct ID3D11GeometryShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11GeometryShader, 0x38325b96, 0xeffb, 0x4022, 0xba, 0x02, 0x2e, 0x79, 0x5b, 0x70, 0x27, 0x5c)
struct ID3D11HullShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11HullShader, 0x8e5c6061, 0x628a, 0x4c8e, 0x82, 0x64, 0xbb, 0xe4, 0x5c, 0xb3, 0xd5, 0xdd)
struct ID3D11DomainShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11DomainShader, 0xf582c508, 0x0f36, 0x490c, 0x99, 0x77, 0x31, 0xee, 0xce, 0x26, 0x8c, 0xfa)
struct ID3D11ComputeShader : public ID3D11DeviceChild {};
WINC_UUID_DECL(ID3D11ComputeShader, 0x4f5b196e, 0xc2bd, 0x495e, 0xbd, 0x01, 0x1f, 0xde, 0xd3, 0x8e, 0x49, 0x69)

struct ID3D11Asynchronous : public ID3D11DeviceChild {
  // The number of bytes GetData writes for this object, which lets a caller size its buffer
  // without a table of query kinds.
  virtual UINT STDMETHODCALLTYPE GetDataSize() = 0;
};
WINC_UUID_DECL(ID3D11Asynchronous, 0x4b35d0cd, 0x1e15, 0x4258, 0x9c, 0x98, 0x1b, 0x13, 0x33, 0xf6, 0xdd, 0x3b)

struct ID3D11Query : public ID3D11Asynchronous {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11Query, 0xd6c00747, 0x87b7, 0x425e, 0xb8, 0x4d, 0x44, 0xd1, 0x08, 0x56, 0x0a, 0xfd)

struct ID3D11DeviceContext : public ID3D11DeviceChild {
  // The order of the virtual methods from here on is the binary interface: a method moved or
  // inserted shifts the slots after it, and an object and caller built with different orders would
  // call the wrong function. The prefixes name the pipeline stage: IA, VS, HS, DS, GS, SO, RS, PS,
  // OM and CS.
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  // Slots outside StartSlot to StartSlot + NumViews - 1 keep their bindings. Null entries unbind,
  // which is needed before the same texture can serve as a render target.
  virtual void STDMETHODCALLTYPE PSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  // The class instances belong to dynamic shader linkage; a shader without it takes null and 0. A
  // null shader switches the stage off, as in a depth-only pass.
  virtual void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* pPixelShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* pVertexShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  // BaseVertexLocation is signed and is added to each index before the vertex is fetched: index 3
  // with a base of 100 reads vertex 103. This lets several meshes share one vertex buffer without
  // rewriting indices.
  virtual void STDMETHODCALLTYPE DrawIndexed(UINT IndexCount, UINT StartIndexLocation, INT BaseVertexLocation) = 0;
  virtual void STDMETHODCALLTYPE Draw(UINT VertexCount, UINT StartVertexLocation) = 0;
  // The pointer in pMappedResource is valid until Unmap on the same subresource, and the result
  // has to be checked before it is used. The mode must fit the usage and CPU access flags of the
  // resource. A read waits for the GPU unless MapFlags asks not to.
  virtual HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType,
                                        UINT MapFlags, D3D11_MAPPED_SUBRESOURCE* pMappedResource) = 0;
  virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource* pResource, UINT Subresource) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* pInputLayout) = 0;
  // pStrides and pOffsets are arrays parallel to the buffers, one entry in bytes for each. The
  // stride comes from here and not from the input layout, so both have to describe the same
  // vertex.
  virtual void STDMETHODCALLTYPE IASetVertexBuffers(UINT StartSlot, UINT NumBuffers,
                                                    ID3D11Buffer* const* ppVertexBuffers, const UINT* pStrides,
                                                    const UINT* pOffsets) = 0;
  // Format is a 16-bit or 32-bit unsigned integer format and gives the index size. Offset is in
  // bytes, while StartIndexLocation of the draw counts indices.
  virtual void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer* pIndexBuffer, DXGI_FORMAT Format, UINT Offset) = 0;
  // Runs the same index range once per instance: 6 indices and 100 instances process 600 indices.
  // StartInstanceLocation shifts the fetch of per-instance vertex data.
  virtual void STDMETHODCALLTYPE DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount,
                                                      UINT StartIndexLocation, INT BaseVertexLocation,
                                                      UINT StartInstanceLocation) = 0;
  virtual void STDMETHODCALLTYPE DrawInstanced(UINT VertexCountPerInstance, UINT InstanceCount,
                                               UINT StartVertexLocation, UINT StartInstanceLocation) = 0;
  virtual void STDMETHODCALLTYPE GSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE GSSetShader(ID3D11GeometryShader* pShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) = 0;
  virtual void STDMETHODCALLTYPE VSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE VSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  // Starts the measured span of a query. EVENT and TIMESTAMP queries mark a single point and are
  // issued with End alone.
  virtual void STDMETHODCALLTYPE Begin(ID3D11Asynchronous* pAsync) = 0;
  virtual void STDMETHODCALLTYPE End(ID3D11Asynchronous* pAsync) = 0;
  // Returns S_FALSE while the result is still pending, and SUCCEEDED() accepts that as well.
  // Compare with S_OK before reading pData.
  virtual HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize,
                                            UINT GetDataFlags) = 0;
  // A null predicate ends predication, and later draws run unconditionally again.
  virtual void STDMETHODCALLTYPE SetPredication(ID3D11Predicate* pPredicate, BOOL PredicateValue) = 0;
  virtual void STDMETHODCALLTYPE GSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE GSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  // Replaces the whole set: render target slots at NumViews and above are unbound. A resource
  // bound for output can't be read by a shader at the same time, so input bindings that conflict
  // with it are dropped.
  virtual void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView* const* ppRenderTargetViews,
                                                    ID3D11DepthStencilView* pDepthStencilView) = 0;
  // Render targets and unordered access views share one row of output slots, so UAVStartSlot has
  // to be at least NumRTVs: with 2 targets the first unordered view sits in slot 2 or later. An
  // initial count of -1 keeps the hidden counter.
  virtual void STDMETHODCALLTYPE OMSetRenderTargetsAndUnorderedAccessViews(
      UINT NumRTVs, ID3D11RenderTargetView* const* ppRenderTargetViews, ID3D11DepthStencilView* pDepthStencilView,
      UINT UAVStartSlot, UINT NumUAVs, ID3D11UnorderedAccessView* const* ppUnorderedAccessViews,
      const UINT* pUAVInitialCounts) = 0;
  // A null state restores default blending, which writes the source colour, and a null BlendFactor
  // means 1, 1, 1, 1. SampleMask is normally 0xffffffff; 0 would discard the output.
  virtual void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* pBlendState, const FLOAT BlendFactor[4],
                                                 UINT SampleMask) = 0;
  virtual void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState* pDepthStencilState,
                                                        UINT StencilRef) = 0;
  // An offset of -1 continues after the data last written to that buffer, while 0 starts over.
  virtual void STDMETHODCALLTYPE SOSetTargets(UINT NumBuffers, ID3D11Buffer* const* ppSOTargets,
                                              const UINT* pOffsets) = 0;
  // Takes no count because the number of vertices comes from what stream output wrote into the
  // buffer now bound as vertex buffer 0.
  virtual void STDMETHODCALLTYPE DrawAuto() = 0;
  // The arguments are five consecutive 32-bit values in the buffer, 20 bytes in the order of the
  // DrawIndexedInstanced parameters. The offset has to be a multiple of 4 and the buffer needs
  // D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS.
  virtual void STDMETHODCALLTYPE DrawIndexedInstancedIndirect(ID3D11Buffer* pBufferForArgs,
                                                              UINT AlignedByteOffsetForArgs) = 0;
  virtual void STDMETHODCALLTYPE DrawInstancedIndirect(ID3D11Buffer* pBufferForArgs,
                                                       UINT AlignedByteOffsetForArgs) = 0;
  // Counts thread groups and not threads. For a 1920 by 1080 image and 8 by 8 groups, that is 240
  // by 135 by 1. A zero in any dimension does no work.
  virtual void STDMETHODCALLTYPE Dispatch(UINT ThreadGroupCountX, UINT ThreadGroupCountY,
                                          UINT ThreadGroupCountZ) = 0;
  virtual void STDMETHODCALLTYPE DispatchIndirect(ID3D11Buffer* pBufferForArgs, UINT AlignedByteOffsetForArgs) = 0;
  virtual void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState* pRasterizerState) = 0;
  // Replaces all viewports at once; those beyond NumViewports are disabled. The viewport doesn't
  // follow the render target, so it has to be set again when the target size changes.
  virtual void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT* pViewports) = 0;
  virtual void STDMETHODCALLTYPE RSSetScissorRects(UINT NumRects, const D3D11_RECT* pRects) = 0;
  // Copies without scaling or format conversion. A null pSrcBox takes the whole source
  // subresource, and an empty box copies nothing. The destination is given by its corner alone, as
  // its size equals that of the source region.
  virtual void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX,
                                                       UINT DstY, UINT DstZ, ID3D11Resource* pSrcResource,
                                                       UINT SrcSubresource, const D3D11_BOX* pSrcBox) = 0;
  // Needs two different resources of the same type, dimensions and compatible format. It is the
  // usual way to move a GPU texture into a STAGING one, which can then be mapped for reading.
  virtual void STDMETHODCALLTYPE CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) = 0;
  // The source data can be freed on return. SrcRowPitch is the pitch of the caller's memory and
  // not of the texture. DYNAMIC and IMMUTABLE resources can't be updated this way; a dynamic one
  // goes through Map.
  virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                   const D3D11_BOX* pDstBox, const void* pSrcData, UINT SrcRowPitch,
                                                   UINT SrcDepthPitch) = 0;
  // Writes the hidden counter of an append or counter view as one 32-bit value, so
  // DstAlignedByteOffset has to be a multiple of 4.
  virtual void STDMETHODCALLTYPE CopyStructureCount(ID3D11Buffer* pDstBuffer, UINT DstAlignedByteOffset,
                                                    ID3D11UnorderedAccessView* pSrcView) = 0;
  // Fills the whole view and ignores viewport and scissor rectangle, so it can't be used to clear
  // part of a target.
  virtual void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView* pRenderTargetView,
                                                       const FLOAT ColorRGBA[4]) = 0;
  // Stores the integer values without converting them, whereas ClearUnorderedAccessViewFloat
  // converts its values to the format of the view.
  virtual void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(ID3D11UnorderedAccessView* pUnorderedAccessView,
                                                              const UINT Values[4]) = 0;
  virtual void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(ID3D11UnorderedAccessView* pUnorderedAccessView,
                                                               const FLOAT Values[4]) = 0;
  virtual void STDMETHODCALLTYPE ClearDepthStencilView(ID3D11DepthStencilView* pDepthStencilView, UINT ClearFlags,
                                                       FLOAT Depth, UINT8 Stencil) = 0;
  // Fills the lower levels of the view from its most detailed one. The texture needs both the
  // shader resource and render target bind flags and D3D11_RESOURCE_MISC_GENERATE_MIPS.
  virtual void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView* pShaderResourceView) = 0;
  virtual void STDMETHODCALLTYPE SetResourceMinLOD(ID3D11Resource* pResource, FLOAT MinLOD) = 0;
  virtual FLOAT STDMETHODCALLTYPE GetResourceMinLOD(ID3D11Resource* pResource) = 0;
  // Reduces a multisampled source to a single-sampled destination. A plain copy can't do this,
  // since it needs equal sample counts. Format tells how to read the samples when the textures are
  // typeless.
  virtual void STDMETHODCALLTYPE ResolveSubresource(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                    ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                                    DXGI_FORMAT Format) = 0;
  // With RestoreContextState FALSE the context is back at its default state afterwards, so
  // bindings have to be set again before the next draw.
  virtual void STDMETHODCALLTYPE ExecuteCommandList(ID3D11CommandList* pCommandList, BOOL RestoreContextState) = 0;
  virtual void STDMETHODCALLTYPE HSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE HSSetShader(ID3D11HullShader* pHullShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE HSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE HSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE DSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE DSSetShader(ID3D11DomainShader* pDomainShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE DSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE DSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE CSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE CSSetUnorderedAccessViews(UINT StartSlot, UINT NumUAVs,
                                                           ID3D11UnorderedAccessView* const* ppUnorderedAccessViews,
                                                           const UINT* pUAVInitialCounts) = 0;
  virtual void STDMETHODCALLTYPE CSSetShader(ID3D11ComputeShader* pComputeShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE CSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE CSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  // The getters mirror the setters above and fill caller-owned arrays. Each non-null interface
  // written there carries a reference, so code that saves and restores state has to release it
  // after setting it back.
  virtual void STDMETHODCALLTYPE VSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE PSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  // pNumClassInstances goes in as the capacity of ppClassInstances and comes out as the count. The
  // shader and the instances carry references to release.
  virtual void STDMETHODCALLTYPE PSGetShader(ID3D11PixelShader** ppPixelShader, ID3D11ClassInstance** ppClassInstances,
                                             UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE VSGetShader(ID3D11VertexShader** ppVertexShader,
                                             ID3D11ClassInstance** ppClassInstances, UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE IAGetInputLayout(ID3D11InputLayout** ppInputLayout) = 0;
  virtual void STDMETHODCALLTYPE IAGetVertexBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer** ppVertexBuffers,
                                                    UINT* pStrides, UINT* pOffsets) = 0;
  virtual void STDMETHODCALLTYPE IAGetIndexBuffer(ID3D11Buffer** pIndexBuffer, DXGI_FORMAT* Format, UINT* Offset) = 0;
  virtual void STDMETHODCALLTYPE GSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE GSGetShader(ID3D11GeometryShader** ppGeometryShader,
                                             ID3D11ClassInstance** ppClassInstances, UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* pTopology) = 0;
  virtual void STDMETHODCALLTYPE VSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE VSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE GetPredication(ID3D11Predicate** ppPredicate, BOOL* pPredicateValue) = 0;
  virtual void STDMETHODCALLTYPE GSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE GSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE OMGetRenderTargets(UINT NumViews, ID3D11RenderTargetView** ppRenderTargetViews,
                                                    ID3D11DepthStencilView** ppDepthStencilView) = 0;
  virtual void STDMETHODCALLTYPE OMGetRenderTargetsAndUnorderedAccessViews(
      UINT NumRTVs, ID3D11RenderTargetView** ppRenderTargetViews, ID3D11DepthStencilView** ppDepthStencilView,
      UINT UAVStartSlot, UINT NumUAVs, ID3D11UnorderedAccessView** ppUnorderedAccessViews) = 0;
  virtual void STDMETHODCALLTYPE OMGetBlendState(ID3D11BlendState** ppBlendState, FLOAT BlendFactor[4],
                                                 UINT* pSampleMask) = 0;
  virtual void STDMETHODCALLTYPE OMGetDepthStencilState(ID3D11DepthStencilState** ppDepthStencilState,
                                                        UINT* pStencilRef) = 0;
  virtual void STDMETHODCALLTYPE SOGetTargets(UINT NumBuffers, ID3D11Buffer** ppSOTargets) = 0;
  virtual void STDMETHODCALLTYPE RSGetState(ID3D11RasterizerState** ppRasterizerState) = 0;
  // The count is the array capacity on the way in and the number bound on the way out. A null
  // pViewports asks for the count alone.
  virtual void STDMETHODCALLTYPE RSGetViewports(UINT* pNumViewports, D3D11_VIEWPORT* pViewports) = 0;
  virtual void STDMETHODCALLTYPE RSGetScissorRects(UINT* pNumRects, D3D11_RECT* pRects) = 0;
  virtual void STDMETHODCALLTYPE HSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE HSGetShader(ID3D11HullShader** ppHullShader, ID3D11ClassInstance** ppClassInstances,
                                             UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE HSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE HSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE DSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE DSGetShader(ID3D11DomainShader** ppDomainShader,
                                             ID3D11ClassInstance** ppClassInstances, UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE DSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE DSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE CSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE CSGetUnorderedAccessViews(UINT StartSlot, UINT NumUAVs,
                                                           ID3D11UnorderedAccessView** ppUnorderedAccessViews) = 0;
  virtual void STDMETHODCALLTYPE CSGetShader(ID3D11ComputeShader** ppComputeShader,
                                             ID3D11ClassInstance** ppClassInstances, UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE CSGetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE CSGetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer** ppConstantBuffers) = 0;
  // Puts each stage back to its default and drops the context's references to bound objects. That
  // matters before resizing swap chain buffers, which fails while a view of them is still held.
  virtual void STDMETHODCALLTYPE ClearState() = 0;
  // Submits queued commands but doesn't wait for them to finish. To know when the work is done,
  // end an EVENT query and poll GetData.
  virtual void STDMETHODCALLTYPE Flush() = 0;
  virtual D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() = 0;
  virtual UINT STDMETHODCALLTYPE GetContextFlags() = 0;
  // Belongs to deferred contexts and fails on the immediate one. The recorded list then runs
  // through ExecuteCommandList on the immediate context.
  virtual HRESULT STDMETHODCALLTYPE FinishCommandList(BOOL RestoreDeferredContextState,
                                                      ID3D11CommandList** ppCommandList) = 0;
};
WINC_UUID_DECL(ID3D11DeviceContext, 0xc0bfa96c, 0xe089, 0x44fb, 0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda)

struct ID3D11Device : public IUnknown {
  // Object creation sits on the device, which may be used from several threads unless it was
  // created single-threaded; drawing and copying sit on the context, which needs one thread at a
  // time or outside locking.
  virtual HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* pDesc,
                                                 const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                 ID3D11Buffer** ppBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTexture1D(const D3D11_TEXTURE1D_DESC* pDesc,
                                                    const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                    ID3D11Texture1D** ppTexture1D) = 0;
  // pInitialData is an array with one entry per subresource, MipLevels * ArraySize in all and
  // ordered by slice, then mip. A cube with 3 levels needs 3 * 6 = 18 entries. Null leaves the
  // contents undefined and isn't allowed for IMMUTABLE.
  virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                                    const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                    ID3D11Texture2D** ppTexture2D) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTexture3D(const D3D11_TEXTURE3D_DESC* pDesc,
                                                    const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                    ID3D11Texture3D** ppTexture3D) = 0;
  // A null pDesc gives a view of the whole resource in its own format, which fails for a typeless
  // texture. The view keeps the resource alive, so the caller may release its own pointer.
  virtual HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* pResource,
                                                             const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                                             ID3D11ShaderResourceView** ppSRView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D11Resource* pResource,
                                                              const D3D11_UNORDERED_ACCESS_VIEW_DESC* pDesc,
                                                              ID3D11UnorderedAccessView** ppUAView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource* pResource,
                                                           const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                                           ID3D11RenderTargetView** ppRTView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource* pResource,
                                                           const D3D11_DEPTH_STENCIL_VIEW_DESC* pDesc,
                                                           ID3D11DepthStencilView** ppDepthStencilView) = 0;
  // Needs the bytecode of a vertex shader because the elements are checked against its input
  // signature. The layout can then serve other vertex shaders with the same signature.
  virtual HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* pInputElementDescs,
                                                      UINT NumElements, const void* pShaderBytecodeWithInputSignature,
                                                      SIZE_T BytecodeLength, ID3D11InputLayout** ppInputLayout) = 0;
  // Takes compiled bytecode and not source text, with its length in bytes. pClassLinkage is null
  // for a shader without dynamic linkage.
  virtual HRESULT STDMETHODCALLTYPE CreateVertexShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                       ID3D11ClassLinkage* pClassLinkage,
                                                       ID3D11VertexShader** ppVertexShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateGeometryShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                         ID3D11ClassLinkage* pClassLinkage,
                                                         ID3D11GeometryShader** ppGeometryShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateGeometryShaderWithStreamOutput(
      const void* pShaderBytecode, SIZE_T BytecodeLength, const D3D11_SO_DECLARATION_ENTRY* pSODeclaration,
      UINT NumEntries, const UINT* pBufferStrides, UINT NumStrides, UINT RasterizedStream,
      ID3D11ClassLinkage* pClassLinkage, ID3D11GeometryShader** ppGeometryShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePixelShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                      ID3D11ClassLinkage* pClassLinkage,
                                                      ID3D11PixelShader** ppPixelShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateHullShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                     ID3D11ClassLinkage* pClassLinkage,
                                                     ID3D11HullShader** ppHullShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDomainShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                       ID3D11ClassLinkage* pClassLinkage,
                                                       ID3D11DomainShader** ppDomainShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateComputeShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                        ID3D11ClassLinkage* pClassLinkage,
                                                        ID3D11ComputeShader** ppComputeShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassLinkage(ID3D11ClassLinkage** ppLinkage) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC* pBlendStateDesc,
                                                     ID3D11BlendState** ppBlendState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* pDepthStencilDesc,
                                                            ID3D11DepthStencilState** ppDepthStencilState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC* pRasterizerDesc,
                                                          ID3D11RasterizerState** ppRasterizerState) = 0;
  // State objects can't be changed after creation. Asking again with an equal description may
  // return the existing object with another reference, so each successful call still needs its own
  // Release.
  virtual HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC* pSamplerDesc,
                                                       ID3D11SamplerState** ppSamplerState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC* pQueryDesc, ID3D11Query** ppQuery) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePredicate(const D3D11_QUERY_DESC* pPredicateDesc,
                                                    ID3D11Predicate** ppPredicate) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCounter(const D3D11_COUNTER_DESC* pCounterDesc,
                                                  ID3D11Counter** ppCounter) = 0;
  // Fails on a device created with D3D11_CREATE_DEVICE_SINGLETHREADED, since recording in parallel
  // is the point of such a context.
  virtual HRESULT STDMETHODCALLTYPE CreateDeferredContext(UINT ContextFlags,
                                                          ID3D11DeviceContext** ppDeferredContext) = 0;
  // ReturnedInterface names the wanted type, normally ID3D11Texture2D, and has to match the
  // pointer behind ppResource. The resource must have been created with one of the shared flags.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE hResource, REFIID ReturnedInterface,
                                                       void** ppResource) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT Format, UINT* pFormatSupport) = 0;
  // Zero levels means the format and sample count aren't supported together. Otherwise the Quality
  // of a DXGI_SAMPLE_DESC runs from 0 to the count minus 1.
  virtual HRESULT STDMETHODCALLTYPE CheckMultisampleQualityLevels(DXGI_FORMAT Format, UINT SampleCount,
                                                                  UINT* pNumQualityLevels) = 0;
  virtual void STDMETHODCALLTYPE CheckCounterInfo(D3D11_COUNTER_INFO* pCounterInfo) = 0;
  // The three strings are each paired with a length that is capacity on input and needed size on
  // output, so a first call with null strings can ask for the lengths.
  virtual HRESULT STDMETHODCALLTYPE CheckCounter(const D3D11_COUNTER_DESC* pDesc, D3D11_COUNTER_TYPE* pType,
                                                 UINT* pActiveCounters, LPSTR szName, UINT* pNameLength,
                                                 LPSTR szUnits, UINT* pUnitsLength, LPSTR szDescription,
                                                 UINT* pDescriptionLength) = 0;
  // pFeatureSupportData points to the structure that belongs to Feature, and
  // FeatureSupportDataSize has to be exactly its size. Some of these structures also carry input,
  // such as the format to check.
  virtual HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE Feature, void* pFeatureSupportData,
                                                        UINT FeatureSupportDataSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) = 0;
  virtual D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() = 0;
  virtual UINT STDMETHODCALLTYPE GetCreationFlags() = 0;
  // S_OK while the device works. After a removal the device stays unusable, and it has to be
  // created again along with its resources.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() = 0;
  // Hands out the same context on each call and adds a reference each time, so every call needs
  // its own Release.
  virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetExceptionMode(UINT RaiseFlags) = 0;
  virtual UINT STDMETHODCALLTYPE GetExceptionMode() = 0;
};
WINC_UUID_DECL(ID3D11Device, 0xdb6f6ddb, 0xac77, 0x4e88, 0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40)

// --- video processing: the pieces of the video device and context that the product uses.
typedef enum D3D11_VIDEO_FRAME_FORMAT {
  D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST = 1,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_BOTTOM_FIELD_FIRST = 2,
} D3D11_VIDEO_FRAME_FORMAT;

typedef enum D3D11_VIDEO_USAGE {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
} D3D11_VIDEO_USAGE;

// Describes the job before a processor exists: the enumerator is made from it and reports what can
// be done for these sizes and rates. Rates are fractions, so 29.97 frames a second can be given
// exactly as 30000/1001.
typedef struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  UINT InputWidth;
  UINT InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  UINT OutputWidth;
  UINT OutputHeight;
  D3D11_VIDEO_USAGE Usage;
} D3D11_VIDEO_PROCESSOR_CONTENT_DESC;

typedef struct D3D11_VIDEO_COLOR_YCbCrA {
  float Y;
  float Cb;
  float Cr;
  float A;
} D3D11_VIDEO_COLOR_YCbCrA;

typedef struct D3D11_VIDEO_COLOR_RGBA {
  float R;
  float G;
  float B;
  float A;
} D3D11_VIDEO_COLOR_RGBA;

// Both members share the same four floats and nothing here says which is in use; the YCbCr
// argument of VideoProcessorSetOutputBackgroundColor does. Components are normalised, so 1.0 is
// full scale and not 255.
typedef struct D3D11_VIDEO_COLOR {
  union {
    D3D11_VIDEO_COLOR_YCbCrA YCbCr;
    D3D11_VIDEO_COLOR_RGBA RGBA;
  };
} D3D11_VIDEO_COLOR;

// The bit fields add up to 1 + 1 + 1 + 1 + 2 + 26 = 32 bits, one UINT. Reserved keeps that size,
// so a new field has to be taken out of it. Zero the structure before setting single fields, or
// the rest stays undefined.
typedef struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  UINT Usage : 1;
  UINT RGB_Range : 1;
  UINT YCbCr_Matrix : 1;
  UINT YCbCr_xvYCC : 1;
  // Two bits wide, so it holds 0 to 3; a larger value would lose its upper bits.
  UINT Nominal_Range : 2;
  UINT Reserved : 26;
} D3D11_VIDEO_PROCESSOR_COLOR_SPACE;

typedef enum D3D11_VPIV_DIMENSION {
  D3D11_VPIV_DIMENSION_UNKNOWN = 0,
  D3D11_VPIV_DIMENSION_TEXTURE2D = 1,
} D3D11_VPIV_DIMENSION;

typedef struct D3D11_TEX2D_VPIV {
  UINT MipSlice;
  // Video decoders often output into one texture array, and this picks the slice that holds the
  // current frame.
  UINT ArraySlice;
} D3D11_TEX2D_VPIV;

typedef struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  // Zero takes the format of the texture itself; another value reinterprets it as that FourCC
  // format.
  UINT FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPIV Texture2D;
  };
} D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC;

typedef enum D3D11_VPOV_DIMENSION {
  D3D11_VPOV_DIMENSION_UNKNOWN = 0,
  D3D11_VPOV_DIMENSION_TEXTURE2D = 1,
  D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2,
} D3D11_VPOV_DIMENSION;

typedef struct D3D11_TEX2D_VPOV {
  UINT MipSlice;
} D3D11_TEX2D_VPOV;

typedef struct D3D11_TEX2D_ARRAY_VPOV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_VPOV;

// ViewDimension selects the union member. MipSlice is the first field of both, but the slice range
// exists in Texture2DArray alone.
typedef struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPOV Texture2D;
    D3D11_TEX2D_ARRAY_VPOV Texture2DArray;
  };
} D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC;

struct ID3D11VideoProcessorInputView;

// One input layer of a VideoProcessorBlt. Clear it before filling, because the many pointers have
// to be null when unused. The surfaces are borrowed for the call.
typedef struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  UINT OutputIndex;
  UINT InputFrameOrField;
  // PastFrames and FutureFrames are the lengths of ppPastSurfaces and ppFutureSurfaces. With 0 the
  // matching array may be null, which fits progressive input that needs no reference frames.
  UINT PastFrames;
  UINT FutureFrames;
  ID3D11VideoProcessorInputView** ppPastSurfaces;
  ID3D11VideoProcessorInputView* pInputSurface;
  ID3D11VideoProcessorInputView** ppFutureSurfaces;
  // The three members ending in Right hold the second eye of a stereo stream and stay null for
  // ordinary video.
  ID3D11VideoProcessorInputView** ppPastSurfacesRight;
  ID3D11VideoProcessorInputView* pInputSurfaceRight;
  ID3D11VideoProcessorInputView** ppFutureSurfacesRight;
} D3D11_VIDEO_PROCESSOR_STREAM;

struct ID3D11VideoProcessorEnumerator : public ID3D11DeviceChild {
  virtual HRESULT STDMETHODCALLTYPE GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pContentDesc) = 0;
  // Support as input and as output are separate bits in pFlags, so success with a nonzero value
  // isn't enough; test the bit for the direction you need.
  virtual HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT Format, UINT* pFlags) = 0;
};
WINC_UUID_DECL(ID3D11VideoProcessorEnumerator, 0x31627037, 0x53ab, 0x4200, 0x90, 0x61, 0x05, 0xfa, 0xa9, 0xab, 0x45, 0xf9)

struct ID3D11VideoProcessor : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11VideoProcessor, 0x1d7b0652, 0x185f, 0x41c6, 0x85, 0xce, 0x0c, 0x5b, 0xe3, 0xd4, 0xae, 0x6c)

struct ID3D11VideoProcessorInputView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11VideoProcessorInputView, 0x11ec5a5f, 0x51dc, 0x4945, 0xab, 0x34, 0x6e, 0x8c, 0x21, 0x30, 0x0e, 0xa5)

struct ID3D11VideoProcessorOutputView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc) = 0;
};
WINC_UUID_DECL(ID3D11VideoProcessorOutputView, 0xa048285e, 0x25a9, 0x4527, 0xbd, 0x93, 0xd6, 0x8b, 0x68, 0xc4, 0x42, 0x54)

struct ID3D11VideoDevice : public IUnknown {
  // The video interface is reached by QueryInterface from the ID3D11Device. Work starts with
  // CreateVideoProcessorEnumerator, whose result is needed here and for both kinds of view.
  // RateConversionIndex picks one of the enumerator's conversion modes, counted from 0.
  virtual HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* pEnum, UINT RateConversionIndex,
                                                         ID3D11VideoProcessor** ppVideoProcessor) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(
      ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
      const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc, ID3D11VideoProcessorInputView** ppVPIView) = 0;
  // The texture needs D3D11_BIND_RENDER_TARGET, since the processor writes to it as a render
  // target.
  virtual HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(
      ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
      const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc, ID3D11VideoProcessorOutputView** ppVPOView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc,
                                                                   ID3D11VideoProcessorEnumerator** ppEnum) = 0;
};
WINC_UUID_DECL(ID3D11VideoDevice, 0x10ec4d5b, 0x975a, 0x4689, 0xb9, 0xe4, 0xd0, 0xaa, 0xc3, 0x0f, 0xe3, 0x33)

struct ID3D11VideoContext : public ID3D11DeviceChild {
  // Reached by QueryInterface from the immediate context. The settings below are stored in the
  // processor and last over several VideoProcessorBlt calls. Here Enable FALSE ignores pRect and
  // uses the whole output surface; parts outside the target rectangle aren't written.
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* pVideoProcessor, BOOL Enable,
                                                                   const RECT* pRect) = 0;
  // Fills the part of the target rectangle that no stream covers, such as letterbox bars. YCbCr
  // tells which union member of pColor was set.
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* pVideoProcessor,
                                                                        BOOL YCbCr, const D3D11_VIDEO_COLOR* pColor) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(
      ID3D11VideoProcessor* pVideoProcessor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    D3D11_VIDEO_FRAME_FORMAT FrameFormat) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(
      ID3D11VideoProcessor* pVideoProcessor, UINT StreamIndex,
      const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  // Crops the input in source pixels. With VideoProcessorSetStreamDestRect, given in output
  // pixels, it also defines the scaling: a 1920 by 1080 source rectangle into a 1280 by 720
  // destination shrinks by 1.5.
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                   UINT StreamIndex, BOOL Enable,
                                                                   const RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                 UINT StreamIndex, BOOL Enable, const RECT* pRect) = 0;
  // Alpha runs from 0 for transparent to 1 for opaque and applies to the whole stream; FALSE turns
  // this blending off.
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* pVideoProcessor,
                                                              UINT StreamIndex, BOOL Enable, FLOAT Alpha) = 0;
  // FALSE asks the driver to leave out automatic enhancements, so the picture is changed just by
  // the settings made here.
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* pVideoProcessor,
                                                                           UINT StreamIndex, BOOL Enable) = 0;
  // Runs the stored settings on StreamCount entries of pStreams, whose array index is the
  // StreamIndex used by the setters. Unlike those setters it returns a result, which has to be
  // checked.
  virtual HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* pVideoProcessor,
                                                      ID3D11VideoProcessorOutputView* pView, UINT OutputFrame,
                                                      UINT StreamCount,
                                                      const D3D11_VIDEO_PROCESSOR_STREAM* pStreams) = 0;
};
WINC_UUID_DECL(ID3D11VideoContext, 0x61f21c45, 0x3c0e, 0x4a74, 0x9c, 0xea, 0x67, 0x10, 0x0d, 0x9a, 0xd5, 0xe4)

extern "C" HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software,
                                            UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                            UINT SDKVersion, ID3D11Device** ppDevice,
                                            D3D_FEATURE_LEVEL* pFeatureLevel,
                                            ID3D11DeviceContext** ppImmediateContext);
