// Media Foundation core objects for the Linux build: attribute stores, media types, samples,
// media buffers (with 2-D buffers) and media events, as the product uses them.
#pragma once
#include "windows.h"
#include "winc/com.h"

// Repeated typedefs of the same type are allowed, so these agree with the base header's if it adds them.
typedef unsigned char UINT8;
typedef ULONGLONG QWORD;
// MFTIME is signed and counts 100-nanosecond units, so one second is 10,000,000.
typedef LONGLONG MFTIME;

// The enumerators reuse the VARTYPE numbers, so an attribute's type tag can be compared directly
// with the vt field of a PROPVARIANT. A blob, for instance, is VT_VECTOR | VT_UI1 = 0x1000 | 0x11
// = 0x1011.
typedef enum _MF_ATTRIBUTE_TYPE {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
} MF_ATTRIBUTE_TYPE;

// Chooses whose items drive Compare. With ours = {A=1} and theirs = {A=1, B=2}, OUR_ITEMS,
// INTERSECTION and SMALLER match, while THEIR_ITEMS and ALL_ITEMS fail because B is absent from
// our store.
typedef enum _MF_ATTRIBUTES_MATCH_TYPE {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
  MF_ATTRIBUTES_MATCH_SMALLER = 4,
} MF_ATTRIBUTES_MATCH_TYPE;

// Declaration order is the binary contract here: the methods take vtable slots in this sequence
// after those of IUnknown. Media types, samples and media events derive from this interface and
// put their own methods behind these 30, so an insertion or swap here also moves the slots of
// those three and breaks code built against the old order.
struct IMFAttributes : public IUnknown {
  STDMETHOD(GetItem)(REFGUID guidKey, PROPVARIANT* pValue) PURE;
  STDMETHOD(GetItemType)(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) PURE;
  STDMETHOD(CompareItem)(REFGUID guidKey, const PROPVARIANT& Value, BOOL* pbResult) PURE;
  STDMETHOD(Compare)(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE MatchType, BOOL* pbResult) PURE;
  STDMETHOD(GetUINT32)(REFGUID guidKey, UINT32* punValue) PURE;
  STDMETHOD(GetUINT64)(REFGUID guidKey, UINT64* punValue) PURE;
  STDMETHOD(GetDouble)(REFGUID guidKey, double* pfValue) PURE;
  STDMETHOD(GetGUID)(REFGUID guidKey, GUID* pguidValue) PURE;
  // The length is in characters and leaves out the terminator, so the buffer handed to GetString
  // needs one more: a length of 5 calls for cchBufSize of at least 6.
  STDMETHOD(GetStringLength)(REFGUID guidKey, UINT32* pcchLength) PURE;
  STDMETHOD(GetString)(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize, UINT32* pcchLength) PURE;
  // The callee allocates the string and the caller releases it with CoTaskMemFree;
  // GetAllocatedBlob follows the same ownership rule.
  STDMETHOD(GetAllocatedString)(REFGUID guidKey, LPWSTR* ppwszValue, UINT32* pcchLength) PURE;
  STDMETHOD(GetBlobSize)(REFGUID guidKey, UINT32* pcbBlobSize) PURE;
  STDMETHOD(GetBlob)(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize, UINT32* pcbBlobSize) PURE;
  STDMETHOD(GetAllocatedBlob)(REFGUID guidKey, UINT8** ppBuf, UINT32* pcbSize) PURE;
  // Works like QueryInterface on the stored object: ppv receives a counted reference that the
  // caller has to Release.
  STDMETHOD(GetUnknown)(REFGUID guidKey, REFIID riid, LPVOID* ppv) PURE;
  STDMETHOD(SetItem)(REFGUID guidKey, const PROPVARIANT& Value) PURE;
  STDMETHOD(DeleteItem)(REFGUID guidKey) PURE;
  STDMETHOD(DeleteAllItems)() PURE;
  STDMETHOD(SetUINT32)(REFGUID guidKey, UINT32 unValue) PURE;
  // Media types also use one UINT64 for a pair of 32-bit values, the first in the high half. A
  // 1920x1080 frame size is stored as (1920 << 32) | 1080.
  STDMETHOD(SetUINT64)(REFGUID guidKey, UINT64 unValue) PURE;
  STDMETHOD(SetDouble)(REFGUID guidKey, double fValue) PURE;
  STDMETHOD(SetGUID)(REFGUID guidKey, REFGUID guidValue) PURE;
  STDMETHOD(SetString)(REFGUID guidKey, LPCWSTR wszValue) PURE;
  STDMETHOD(SetBlob)(REFGUID guidKey, const UINT8* pBuf, UINT32 cbBufSize) PURE;
  STDMETHOD(SetUnknown)(REFGUID guidKey, IUnknown* pUnknown) PURE;
  // Keeps other threads out of the store until UnlockStore, so the two calls must be paired on
  // error paths too.
  STDMETHOD(LockStore)() PURE;
  STDMETHOD(UnlockStore)() PURE;
  STDMETHOD(GetCount)(UINT32* pcItems) PURE;
  // Indices are stable only while the store is unchanged. A loop from 0 to GetCount - 1 should run
  // between LockStore and UnlockStore when other threads can write to it.
  STDMETHOD(GetItemByIndex)(UINT32 unIndex, GUID* pguidKey, PROPVARIANT* pValue) PURE;
  // Replaces the contents of pDest instead of merging into them; items that were there before are
  // lost.
  STDMETHOD(CopyAllItems)(IMFAttributes* pDest) PURE;
};
// Ties the IID to the type so that __uuidof(IMFAttributes) resolves. The bytes have to equal the
// published IID, or a QueryInterface for it will not match an implementation that uses the
// published value.
WINC_UUID_DECL(IMFAttributes, 0x2cd2d921, 0xc447, 0x44a7, 0xa1, 0x3c, 0x4a, 0xda, 0xbf, 0xc2, 0x47, 0xe3)

#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x00000001
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

struct IMFMediaType : public IMFAttributes {
  STDMETHOD(GetMajorType)(GUID* pguidMajorType) PURE;
  STDMETHOD(IsCompressedFormat)(BOOL* pfCompressed) PURE;
  // Types that differ in part give S_FALSE, which SUCCEEDED accepts. Test for S_OK, or read the
  // MF_MEDIATYPE_EQUAL_ bits in pdwFlags to see which parts agreed.
  STDMETHOD(IsEqual)(IMFMediaType* pIMediaType, DWORD* pdwFlags) PURE;
  STDMETHOD(GetRepresentation)(GUID guidRepresentation, LPVOID* ppvRepresentation) PURE;
  // Must receive the same GUID that was given to GetRepresentation, since the GUID determines how
  // the block was laid out and allocated.
  STDMETHOD(FreeRepresentation)(GUID guidRepresentation, LPVOID pvRepresentation) PURE;
};
WINC_UUID_DECL(IMFMediaType, 0x44ae0fa8, 0xea31, 0x4109, 0x8d, 0x2e, 0x4c, 0xae, 0x49, 0x97, 0xc5, 0x55)

struct IMFMediaBuffer : public IUnknown {
  // The pointer is valid until the matching Unlock. Both length pointers may be null when the
  // caller does not need them.
  STDMETHOD(Lock)(BYTE** ppbBuffer, DWORD* pcbMaxLength, DWORD* pcbCurrentLength) PURE;
  STDMETHOD(Unlock)() PURE;
  STDMETHOD(GetCurrentLength)(DWORD* pcbCurrentLength) PURE;
  // A writer has to call this after filling the buffer, because Lock does not track how many bytes
  // were stored. The value may not exceed the maximum length; if it is left at 0, readers see an
  // empty buffer.
  STDMETHOD(SetCurrentLength)(DWORD cbCurrentLength) PURE;
  STDMETHOD(GetMaxLength)(DWORD* pcbMaxLength) PURE;
};
WINC_UUID_DECL(IMFMediaBuffer, 0x045fa593, 0x8799, 0x42b8, 0xbc, 0x8d, 0x89, 0x68, 0xc6, 0x45, 0x35, 0x07)

struct IMFSample : public IMFAttributes {
  STDMETHOD(GetSampleFlags)(DWORD* pdwSampleFlags) PURE;
  STDMETHOD(SetSampleFlags)(DWORD dwSampleFlags) PURE;
  // Fails when no time has been set, so the HRESULT must be checked before the value is used. Time
  // and duration are in 100-nanosecond units: a frame at 25 fps lasts 400,000.
  STDMETHOD(GetSampleTime)(LONGLONG* phnsSampleTime) PURE;
  STDMETHOD(SetSampleTime)(LONGLONG hnsSampleTime) PURE;
  STDMETHOD(GetSampleDuration)(LONGLONG* phnsSampleDuration) PURE;
  STDMETHOD(SetSampleDuration)(LONGLONG hnsSampleDuration) PURE;
  STDMETHOD(GetBufferCount)(DWORD* pdwBufferCount) PURE;
  STDMETHOD(GetBufferByIndex)(DWORD dwIndex, IMFMediaBuffer** ppBuffer) PURE;
  // When the sample holds several buffers, they are merged into one that replaces them in the
  // sample, so buffer indices obtained earlier no longer apply. The returned buffer carries a
  // reference for the caller to release.
  STDMETHOD(ConvertToContiguousBuffer)(IMFMediaBuffer** ppBuffer) PURE;
  STDMETHOD(AddBuffer)(IMFMediaBuffer* pBuffer) PURE;
  // Later buffers move down by one. To remove several, go from the highest index to the lowest, or
  // entries get skipped.
  STDMETHOD(RemoveBufferByIndex)(DWORD dwIndex) PURE;
  STDMETHOD(RemoveAllBuffers)() PURE;
  STDMETHOD(GetTotalLength)(DWORD* pcbTotalLength) PURE;
  // The destination's maximum length must cover GetTotalLength; the buffer is not enlarged to fit.
  STDMETHOD(CopyToBuffer)(IMFMediaBuffer* pBuffer) PURE;
};
WINC_UUID_DECL(IMFSample, 0xc40a00f2, 0xb93a, 0x4d80, 0xae, 0x8c, 0x5a, 0x1c, 0x63, 0x4f, 0x58, 0xe4)

struct IMF2DBuffer : public IUnknown {
  // The pitch is the byte step to the next row down and may be larger than the visible row, or
  // negative for bottom-up images. Address row y as scanline0 + y * pitch in signed arithmetic:
  // with a pitch of -7680, row 2 lies 15360 bytes before row 0.
  STDMETHOD(Lock2D)(BYTE** ppbScanline0, LONG* plPitch) PURE;
  STDMETHOD(Unlock2D)() PURE;
  // Gives usable values only while the buffer is locked through Lock2D.
  STDMETHOD(GetScanline0AndPitch)(BYTE** pbScanline0, LONG* plPitch) PURE;
  STDMETHOD(IsContiguousFormat)(BOOL* pfIsContiguous) PURE;
  STDMETHOD(GetContiguousLength)(DWORD* pcbLength) PURE;
  // Writes the rows without pitch padding, so cbDestBuffer must be at least GetContiguousLength,
  // which can be smaller than pitch * height.
  STDMETHOD(ContiguousCopyTo)(BYTE* pbDestBuffer, DWORD cbDestBuffer) PURE;
  STDMETHOD(ContiguousCopyFrom)(const BYTE* pbSrcBuffer, DWORD cbSrcBuffer) PURE;
};
WINC_UUID_DECL(IMF2DBuffer, 0x7dc9d5f9, 0x9ed9, 0x44ec, 0x9b, 0xbf, 0x06, 0x00, 0xbb, 0x58, 0x9f, 0xbb)

typedef enum _MF2DBuffer_LockFlags {
  // Isolates the access bits. Read | Write is 1 | 2 = 3, the same value as the mask.
  MF2DBuffer_LockFlags_LockTypeMask = 0x3,
  MF2DBuffer_LockFlags_Read = 0x1,
  MF2DBuffer_LockFlags_Write = 0x2,
  MF2DBuffer_LockFlags_ReadWrite = 0x3,
  // Makes the enum's value range need a 32-bit type, which fixes its size as a parameter.
  MF2DBuffer_LockFlags_ForceDWORD = 0x7fffffff,
} MF2DBuffer_LockFlags;

struct IMF2DBuffer2 : public IMF2DBuffer {
  // Besides row 0 this returns the lowest address and the length of the whole allocation, which
  // allows bounds checks. With a negative pitch ppbBufferStart lies below ppbScanline0, so the two
  // pointers are not interchangeable.
  STDMETHOD(Lock2DSize)(MF2DBuffer_LockFlags lockFlags, BYTE** ppbScanline0, LONG* plPitch, BYTE** ppbBufferStart,
                        DWORD* pcbBufferLength) PURE;
  STDMETHOD(Copy2DTo)(IMF2DBuffer2* pDestBuffer) PURE;
};
WINC_UUID_DECL(IMF2DBuffer2, 0x33ae5ea6, 0x4316, 0x436f, 0x8d, 0xdd, 0xd7, 0x3d, 0x22, 0xf8, 0x29, 0xec)

typedef DWORD MediaEventType;
// Carries two results: the return value of GetStatus says whether the status could be read, while
// *phrStatus says how the reported operation ended. Both need checking.
struct IMFMediaEvent : public IMFAttributes {
  STDMETHOD(GetType)(MediaEventType* pmet) PURE;
  STDMETHOD(GetExtendedType)(GUID* pguidExtendedType) PURE;
  STDMETHOD(GetStatus)(HRESULT* phrStatus) PURE;
  // The caller owns the returned value and clears it with PropVariantClear, as it may hold a
  // string or an interface reference.
  STDMETHOD(GetValue)(PROPVARIANT* pvValue) PURE;
};
WINC_UUID_DECL(IMFMediaEvent, 0xdf598932, 0xf10c, 0x4e39, 0xbb, 0xa2, 0xc3, 0x08, 0xf1, 0x01, 0xda, 0xa3)

typedef enum _MFVideoTransferFunction {
  MFVideoTransFunc_Unknown = 0,
  MFVideoTransFunc_10 = 1,
  MFVideoTransFunc_18 = 2,
  MFVideoTransFunc_20 = 3,
  MFVideoTransFunc_22 = 4,
  MFVideoTransFunc_709 = 5,
  MFVideoTransFunc_240M = 6,
  MFVideoTransFunc_sRGB = 7,
  MFVideoTransFunc_28 = 8,
  MFVideoTransFunc_Log_100 = 9,
  MFVideoTransFunc_Log_316 = 10,
  MFVideoTransFunc_709_sym = 11,
  MFVideoTransFunc_2020_const = 12,
  MFVideoTransFunc_2020 = 13,
  MFVideoTransFunc_26 = 14,
  MFVideoTransFunc_2084 = 15,
  MFVideoTransFunc_HLG = 16,
  MFVideoTransFunc_10_rel = 17,
} MFVideoTransferFunction;

// Progressive is 2, not 1, so the explicit number is needed. A media type stores the mode as a
// UINT32 and can hold values that have no name here.
typedef enum _MFVideoInterlaceMode {
  MFVideoInterlace_Unknown = 0,
  MFVideoInterlace_Progressive = 2,
} MFVideoInterlaceMode;

// Tells how code values map to black and white. For 16_235, luma expands as (Y - 16) * 255 / 219,
// so 16 becomes 0 and 235 becomes 255; applying that to 0_255 data would clip both ends.
typedef enum _MFNominalRange {
  MFNominalRange_Unknown = 0,
  MFNominalRange_0_255 = 1,
  MFNominalRange_16_235 = 2,
} MFNominalRange;

typedef enum _MFVideoTransferMatrix {
  MFVideoTransferMatrix_Unknown = 0,
  MFVideoTransferMatrix_BT709 = 1,
  MFVideoTransferMatrix_BT601 = 2,
  MFVideoTransferMatrix_SMPTE240M = 3,
  MFVideoTransferMatrix_BT2020_10 = 4,
  MFVideoTransferMatrix_BT2020_12 = 5,
} MFVideoTransferMatrix;

// The numbering is separate from the transfer matrix: BT709 is 2 here but 1 there. Convert by
// name, not by cast.
typedef enum _MFVideoPrimaries {
  MFVideoPrimaries_Unknown = 0,
  MFVideoPrimaries_reserved = 1,
  MFVideoPrimaries_BT709 = 2,
  MFVideoPrimaries_BT470_2_SysM = 3,
  MFVideoPrimaries_BT470_2_SysBG = 4,
  MFVideoPrimaries_SMPTE170M = 5,
  MFVideoPrimaries_SMPTE240M = 6,
  MFVideoPrimaries_EBU3213 = 7,
  MFVideoPrimaries_SMPTE_C = 8,
  MFVideoPrimaries_BT2020 = 9,
} MFVideoPrimaries;

// Fixed-point number equal to value + fract / 65536. Since fract is unsigned it adds upward: value
// 1 with fract 32768 is 1.5, and value -1 with fract 32768 is -0.5.
typedef struct _MFOffset {
  WORD fract;
  short value;
} MFOffset;

// Blue comes first in memory, so the four bytes read as a little-endian DWORD give 0xAARRGGBB.
typedef struct _MFARGB {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbAlpha;
} MFARGB;

typedef struct _MFVideoArea {
  MFOffset OffsetX;
  MFOffset OffsetY;
  SIZE Area;
} MFVideoArea;

struct IMFDXGIBuffer : public IUnknown {
  STDMETHOD(GetResource)(REFIID riid, LPVOID* ppvObject) PURE;
  // The texture from GetResource can be an array shared by several samples. Copying without this
  // index would pick slice 0 instead of the sample's own frame.
  STDMETHOD(GetSubresourceIndex)(UINT* puSubresource) PURE;
  STDMETHOD(GetUnknown)(REFIID guid, REFIID riid, LPVOID* ppvObject) PURE;
  STDMETHOD(SetUnknown)(REFIID guid, IUnknown* pUnkData) PURE;
};
WINC_UUID_DECL(IMFDXGIBuffer, 0xe7174cfa, 0x1c9e, 0x48b1, 0x88, 0x66, 0x62, 0x62, 0x26, 0xbf, 0xc2, 0x58)

struct IMFDXGIDeviceManager : public IUnknown {
  STDMETHOD(CloseDeviceHandle)(HANDLE hDevice) PURE;
  STDMETHOD(GetVideoService)(HANDLE hDevice, REFIID riid, void** ppService) PURE;
  // After ResetDevice installs another device, handles opened earlier stop working and the call
  // fails. The caller then closes the handle, opens a new one and rebuilds whatever it made on the
  // old device. With fBlock FALSE the call returns an error at once if another holder has the
  // lock.
  STDMETHOD(LockDevice)(HANDLE hDevice, REFIID riid, void** ppUnkDevice, BOOL fBlock) PURE;
  STDMETHOD(OpenDeviceHandle)(HANDLE* phDevice) PURE;
  // resetToken is the number handed out when the manager was created; a different token is
  // rejected.
  STDMETHOD(ResetDevice)(IUnknown* pUnkDevice, UINT resetToken) PURE;
  STDMETHOD(TestDevice)(HANDLE hDevice) PURE;
  STDMETHOD(UnlockDevice)(HANDLE hDevice, BOOL fSaveState) PURE;
};
WINC_UUID_DECL(IMFDXGIDeviceManager, 0xeb533d5d, 0x2db6, 0x40f8, 0x97, 0xa9, 0x49, 0x46, 0x92, 0x01, 0x4f, 0x07)
