// Media Foundation platform calls for the Linux build: start-up, attribute stores, media types,
// samples and buffers, the attribute and media-type GUIDs the product uses, and the attribute
// helpers the SDK defines inline.
#pragma once
#include "mfobjects.h"

// Declares the Media Foundation entry points and the GUID keys and values that describe media.
// Code starts the platform, creates attribute stores, media types, samples and buffers, and shuts
// the platform down at the end. A media type is an attribute store whose keys are the GUIDs below,
// with a major type and a subtype saying what the rest mean. The inline helpers store a pair of
// 32-bit numbers in one 64-bit attribute and read single values with a default.
#define MF_SDK_VERSION 0x0002
#define MF_API_VERSION 0x0070
// Shifting binds tighter than the bitwise OR, so this is 0x00020070: SDK version in the high half,
// API version in the low half. It is the value to pass as Version to MFStartup.
#define MF_VERSION (MF_SDK_VERSION << 16 | MF_API_VERSION)
#define MFSTARTUP_NOSOCKET 0x1
// The same bit as MFSTARTUP_NOSOCKET, so the two names are interchangeable.
#define MFSTARTUP_LITE MFSTARTUP_NOSOCKET
#define MFSTARTUP_FULL 0

extern "C" {
// Must come before the other platform calls, and each successful call needs its own MFShutdown.
HRESULT WINAPI MFStartup(ULONG Version, DWORD dwFlags);
HRESULT WINAPI MFShutdown(void);
// cInitialSize is only the room reserved at first; the store grows when more attributes are set.
HRESULT WINAPI MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
HRESULT WINAPI MFCreateMediaType(IMFMediaType** ppMFType);
// The new sample holds no buffers; they have to be added before it carries data.
HRESULT WINAPI MFCreateSample(IMFSample** ppIMFSample);
// cbMaxLength is capacity. The buffer's current length starts at zero, so a writer must set it
// after filling in data or readers will see an empty buffer.
HRESULT WINAPI MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// Keep the reset token: the manager asks for it when a Direct3D device is attached to it.
HRESULT WINAPI MFCreateDXGIDeviceManager(UINT* resetToken, IMFDXGIDeviceManager** ppDeviceManager);
HRESULT WINAPI MFCreate2DMediaBuffer(DWORD dwWidth, DWORD dwHeight, DWORD dwFourCC, BOOL fBottomUp,
                                     IMFMediaBuffer** ppBuffer);
}

// Packs two 32-bit values into one 64-bit attribute value, the high half first.
inline UINT64 Pack2UINT32AsUINT64(UINT32 unHigh, UINT32 unLow) { return ((UINT64)unHigh << 32) | unLow; }
// Reverses Pack2UINT32AsUINT64. For 1920 by 1080 the packed value is 0x0000078000000438: the shift
// gives 0x780, which is 1920, and the cast keeps the low half 0x438, which is 1080. Both output
// pointers are written without a null check.
inline void Unpack2UINT32AsUINT64(UINT64 unPacked, UINT32* punHigh, UINT32* punLow) {
  *punHigh = (UINT32)(unPacked >> 32);
  *punLow = (UINT32)unPacked;
}
// Reads one 64-bit attribute and splits it. If the read fails, both outputs keep their earlier
// values, so a caller must check the result or set them beforehand.
inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey, UINT32* punHigh32,
                                             UINT32* punLow32) {
  UINT64 v = 0;
  HRESULT hr = pAttributes->GetUINT64(guidKey, &v);
  if (SUCCEEDED(hr)) Unpack2UINT32AsUINT64(v, punHigh32, punLow32);
  return hr;
}
// Stores both numbers in a single call, so a reader cannot find one updated without the other.
inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unHigh32,
                                             UINT32 unLow32) {
  return pAttributes->SetUINT64(guidKey, Pack2UINT32AsUINT64(unHigh32, unLow32));
}
// Width is the high half and height the low half, matching MFSetAttributeSize. Swapping them in
// only one of the two would exchange the dimensions without an error.
inline HRESULT MFGetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32* punWidth, UINT32* punHeight) {
  return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punWidth, punHeight);
}
inline HRESULT MFSetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unWidth, UINT32 unHeight) {
  return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unWidth, unHeight);
}
// The fraction comes back as stored, neither reduced nor checked: 30000 over 1001 stays as it is,
// and a zero denominator is passed on, so test it before dividing.
inline HRESULT MFGetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey, UINT32* punNumerator,
                                   UINT32* punDenominator) {
  return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punNumerator, punDenominator);
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unNumerator,
                                   UINT32 unDenominator) {
  return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unNumerator, unDenominator);
}
// Folds every failure into the default, so a caller cannot tell a missing attribute from one that
// holds that same number. Use GetUINT32 directly where the difference matters.
inline UINT32 MFGetAttributeUINT32(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unDefault) {
  UINT32 v = unDefault;
  // Sets the default again on failure, so the result does not depend on whether the failed call
  // wrote to v.
  if (FAILED(pAttributes->GetUINT32(guidKey, &v))) v = unDefault;
  return v;
}
// The 64-bit counterpart, also usable for packed pairs; the default must then be packed in the
// same way.
inline UINT64 MFGetAttributeUINT64(IMFAttributes* pAttributes, REFGUID guidKey, UINT64 unDefault) {
  UINT64 v = unDefault;
  if (FAILED(pAttributes->GetUINT64(guidKey, &v))) v = unDefault;
  return v;
}

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);

// Media-type attributes.
DEFINE_GUID(MF_MT_MAJOR_TYPE, 0x48eba18e, 0xf8c9, 0x4687, 0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f);
// Narrows the major type to one format, and takes the MFAudioFormat or MFVideoFormat values below.
DEFINE_GUID(MF_MT_SUBTYPE, 0xf7e34c9a, 0x42e8, 0x4714, 0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5);
DEFINE_GUID(MF_MT_ALL_SAMPLES_INDEPENDENT, 0xc9173739, 0x5e56, 0x461c, 0xb7, 0x13, 0x46, 0xfb, 0x99, 0x5c, 0xb9, 0x5f);
DEFINE_GUID(MF_MT_FIXED_SIZE_SAMPLES, 0xb8ebefaf, 0xb718, 0x4e04, 0xb0, 0xa9, 0x11, 0x67, 0x75, 0xe3, 0x32, 0x1b);
DEFINE_GUID(MF_MT_COMPRESSED, 0x3afd0cee, 0x18f2, 0x4ba5, 0xa1, 0x10, 0x8b, 0xea, 0x50, 0x2e, 0x1f, 0x92);
DEFINE_GUID(MF_MT_SAMPLE_SIZE, 0xdad3ab78, 0x1990, 0x408b, 0xbc, 0xe2, 0xeb, 0xa6, 0x73, 0xda, 0xcc, 0x10);
// Counted in bits per second, whereas MF_MT_AUDIO_AVG_BYTES_PER_SECOND counts bytes, so converting
// between them needs a factor of 8.
DEFINE_GUID(MF_MT_AVG_BITRATE, 0x20332624, 0xfb0d, 0x4d9e, 0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10, 0x2e);
DEFINE_GUID(MF_MT_AUDIO_NUM_CHANNELS, 0x37e48bf5, 0x645e, 0x4c5b, 0x89, 0xde, 0xad, 0xa9, 0xe2, 0x9b, 0x69, 0x6a);
DEFINE_GUID(MF_MT_AUDIO_SAMPLES_PER_SECOND, 0x5faeeae7, 0x0290, 0x4c31, 0x9e, 0x8a, 0xc5, 0x34, 0xf6, 0x8d, 0x9d, 0xba);
DEFINE_GUID(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0x1aab75c8, 0xcfef, 0x451c, 0xab, 0x95, 0xac, 0x03, 0x4b, 0x8e, 0x17, 0x31);
// For PCM this is channels times bytes per sample: two channels of 16 bits give 4. Multiplied by
// 48000 samples per second, that makes 192000 average bytes per second. The three attributes must
// agree.
DEFINE_GUID(MF_MT_AUDIO_BLOCK_ALIGNMENT, 0x322de230, 0x9eeb, 0x43bd, 0xab, 0x7a, 0xff, 0x41, 0x22, 0x51, 0x54, 0x1d);
DEFINE_GUID(MF_MT_AUDIO_BITS_PER_SAMPLE, 0xf2deb57f, 0x40fa, 0x4764, 0xaa, 0x33, 0xed, 0x4f, 0x2d, 0x1f, 0xf6, 0x69);
DEFINE_GUID(MF_MT_AUDIO_CHANNEL_MASK, 0x55fb5765, 0x644a, 0x4caf, 0x84, 0x79, 0x93, 0x89, 0x83, 0xbb, 0x15, 0x88);
// Holds a packed pair, so use MFSetAttributeSize and MFGetAttributeSize rather than a plain 64-bit
// number.
DEFINE_GUID(MF_MT_FRAME_SIZE, 0x1652c33d, 0xd6b2, 0x4012, 0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d);
// A packed ratio of frames to seconds, written with MFSetAttributeRatio: 30000 and 1001 mean about
// 29.97 frames per second.
DEFINE_GUID(MF_MT_FRAME_RATE, 0xc459a2e8, 0x3d2c, 0x4e44, 0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0);
DEFINE_GUID(MF_MT_PIXEL_ASPECT_RATIO, 0xc6376a1e, 0x8d0a, 0x4027, 0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6);
// Stored as an unsigned 32-bit value but meant as signed: a bottom-up image has a negative stride,
// so cast it to a signed 32-bit type before using it.
DEFINE_GUID(MF_MT_DEFAULT_STRIDE, 0x644b4e48, 0x1e02, 0x4516, 0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6);
DEFINE_GUID(MF_MT_INTERLACE_MODE, 0xe2724bb8, 0xe676, 0x4806, 0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd);
DEFINE_GUID(MF_MT_VIDEO_ROTATION, 0xc380465d, 0x2271, 0x428c, 0x9b, 0x83, 0xec, 0xea, 0x3b, 0x4a, 0x85, 0xc1);
DEFINE_GUID(MF_MT_TRANSFER_FUNCTION, 0x5fb0fce9, 0xbe5c, 0x4935, 0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e, 0xed, 0x93);
DEFINE_GUID(MF_MT_VIDEO_PRIMARIES, 0xdbfbe4d7, 0x0740, 0x4ee0, 0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2, 0x19, 0x35);
DEFINE_GUID(MF_MT_YUV_MATRIX, 0x3e23d450, 0x2c75, 0x4d25, 0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23, 0x27);
DEFINE_GUID(MF_MT_MINIMUM_DISPLAY_APERTURE, 0xd7388766, 0x18fe, 0x48c6, 0xa1, 0x77, 0xee, 0x89, 0x48, 0x67, 0xc8, 0xc4);
DEFINE_GUID(MF_MT_VIDEO_NOMINAL_RANGE, 0xc21b8ee5, 0xb956, 0x4071, 0x8d, 0xaf, 0x32, 0x5e, 0xdf, 0x5c, 0xab, 0x11);

// Sample attributes.
DEFINE_GUID(MFSampleExtension_CleanPoint, 0x9cdf01d8, 0xa0f0, 0x43ba, 0xb0, 0x77, 0xea, 0xa0, 0x6c, 0xbd, 0x72, 0x8a);
// Kept apart from the sample's presentation time, because streams with reordered frames are
// decoded in a different order from the one they are shown in.
DEFINE_GUID(MFSampleExtension_DecodeTimestamp, 0x73a954d4, 0x09e2, 0x4861, 0xbe, 0xfc, 0x94, 0xbd, 0x97, 0xc0, 0x8e, 0x6e);

// Major types.
DEFINE_GUID(MFMediaType_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MFMediaType_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);

// Subtypes: a format tag or four-character code in the first field of the base GUID.
#define WINC_MF_BASE_GUID(name, code) \
  DEFINE_GUID(name, code, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71)
// Puts the first character in the lowest byte: 'H', '2', '6', '4' becomes 0x34363248, which spells
// H264 in little-endian memory. The casts come before the shifts so that a large last character is
// not shifted into the sign bit of an int.
#define WINC_FCC(a, b, c, d) ((DWORD)(a) | ((DWORD)(b) << 8) | ((DWORD)(c) << 16) | ((DWORD)(d) << 24))
// The audio subtypes here use a numeric format tag in the first GUID field instead of four
// characters.
WINC_MF_BASE_GUID(MFAudioFormat_PCM, 0x0001);
WINC_MF_BASE_GUID(MFAudioFormat_Float, 0x0003);
WINC_MF_BASE_GUID(MFAudioFormat_MP3, 0x0055);
WINC_MF_BASE_GUID(MFAudioFormat_AAC, 0x1610);
WINC_MF_BASE_GUID(MFAudioFormat_Dolby_AC3, 0x2000);
WINC_MF_BASE_GUID(MFAudioFormat_FLAC, 0xF1AC);
WINC_MF_BASE_GUID(MFAudioFormat_ALAC, 0x6C61);
WINC_MF_BASE_GUID(MFAudioFormat_Opus, 0x704F);
// The code is case-sensitive, since each character's byte becomes part of the GUID.
WINC_MF_BASE_GUID(MFVideoFormat_H264, WINC_FCC('H', '2', '6', '4'));
WINC_MF_BASE_GUID(MFVideoFormat_HEVC, WINC_FCC('H', 'E', 'V', 'C'));
WINC_MF_BASE_GUID(MFVideoFormat_VP90, WINC_FCC('V', 'P', '9', '0'));
WINC_MF_BASE_GUID(MFVideoFormat_AV1, WINC_FCC('A', 'V', '0', '1'));
WINC_MF_BASE_GUID(MFVideoFormat_MP4V, WINC_FCC('M', 'P', '4', 'V'));
WINC_MF_BASE_GUID(MFVideoFormat_NV12, WINC_FCC('N', 'V', '1', '2'));
WINC_MF_BASE_GUID(MFVideoFormat_P010, WINC_FCC('P', '0', '1', '0'));
WINC_MF_BASE_GUID(MFVideoFormat_YUY2, WINC_FCC('Y', 'U', 'Y', '2'));
WINC_MF_BASE_GUID(MFVideoFormat_I420, WINC_FCC('I', '4', '2', '0'));
// These two RGB subtypes use small plain numbers, so code that prints the first field as four
// characters needs a separate case for them.
WINC_MF_BASE_GUID(MFVideoFormat_ARGB32, 21);
WINC_MF_BASE_GUID(MFVideoFormat_RGB32, 22);
