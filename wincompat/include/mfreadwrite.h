// The Media Foundation source reader and sink writer for the Linux build.
#pragma once
#include "mfobjects.h"
#include "mfidl.h"

// Declares the pull side and the push side of media file access, with the reserved stream numbers
// both need. A reader is created from a URL, has its streams selected and their output types set,
// and then delivers samples through ReadSample or, when a callback was supplied in the creation
// attributes, through IMFSourceReaderCallback. A sink writer runs the other way: add streams, set
// input types, begin, write samples, finalize. Both exchange the IMFMediaType and IMFSample
// objects declared in mfobjects.h. The reserved numbers sit at the top of the DWORD range, away
// from real zero-based stream indices.
enum {
  MF_SOURCE_READER_INVALID_STREAM_INDEX = 0xFFFFFFFF,
  MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE,
  // Equal to ALL_STREAMS, so the method decides the meaning: stream selection and Flush take it as
  // the whole set, ReadSample as whichever stream has data next.
  MF_SOURCE_READER_ANY_STREAM = 0xFFFFFFFE,
  MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD,
  MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC,
  // Shares 0xFFFFFFFF with the invalid index. It is meaningful for GetPresentationAttribute and
  // GetServiceForStream, where it addresses the source itself.
  MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF,
};

// Bits that can arrive together, so test them with & and not ==. A successful read may still have
// no sample, for example at end of stream or on a stream tick.
typedef enum MF_SOURCE_READER_FLAG {
  MF_SOURCE_READERF_ERROR = 0x1,
  MF_SOURCE_READERF_ENDOFSTREAM = 0x2,
  MF_SOURCE_READERF_NEWSTREAM = 0x4,
  MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10,
  MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20,
  MF_SOURCE_READERF_ALLEFFECTSREMOVED = 0x200,
  MF_SOURCE_READERF_STREAMTICK = 0x100,
} MF_SOURCE_READER_FLAG;

typedef enum MF_SOURCE_READER_CONTROL_FLAG {
  MF_SOURCE_READER_CONTROLF_DRAIN = 0x1,
} MF_SOURCE_READER_CONTROL_FLAG;

// Must be in the attributes at creation time. It switches the reader to asynchronous mode, in
// which ReadSample takes null for its output pointers and the results come to OnReadSample.
DEFINE_GUID(MF_SOURCE_READER_ASYNC_CALLBACK, 0x1e3dbeac, 0xbb43, 0x4c35, 0xb5, 0x07, 0xcd, 0x64, 0x44, 0x64, 0xc9, 0x65);
// Takes an IMFDXGIDeviceManager through SetUnknown, so that decoding can share the application's
// Direct3D device.
DEFINE_GUID(MF_SOURCE_READER_D3D_MANAGER, 0xec822da2, 0xe1e9, 0x4b29, 0xa0, 0xd8, 0x56, 0x3c, 0x71, 0x9f, 0x52, 0x69);
DEFINE_GUID(MF_SOURCE_READER_DISABLE_DXVA, 0xaa456cfd, 0x3943, 0x4a1e, 0xa7, 0x7d, 0x18, 0x38, 0xc0, 0xea, 0x2e, 0x35);
DEFINE_GUID(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 0xfb394f3d, 0xccf1, 0x42ee, 0xbb, 0xb3, 0xf9, 0xb8, 0x45, 0xd5, 0x68, 0x1d);
DEFINE_GUID(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 0x0f81da2c, 0xb537, 0x4672, 0xa8, 0xb2, 0xa6, 0x81, 0xb1, 0x73, 0x07, 0xa3);
DEFINE_GUID(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 0xa634a91c, 0x822b, 0x41b9, 0xa4, 0x94, 0x4d, 0xe4, 0x64, 0x36, 0x12, 0xb0);
DEFINE_GUID(MF_LOW_LATENCY, 0x9c27891a, 0xed7a, 0x40e1, 0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee);

struct IMFSourceReader : public IUnknown {
  STDMETHOD(GetStreamSelection)(DWORD dwStreamIndex, BOOL* pfSelected) PURE;
  STDMETHOD(SetStreamSelection)(DWORD dwStreamIndex, BOOL fSelected) PURE;
  // Enumerate by raising dwMediaTypeIndex from 0 until the call reports MF_E_NO_MORE_TYPES.
  STDMETHOD(GetNativeMediaType)(DWORD dwStreamIndex, DWORD dwMediaTypeIndex, IMFMediaType** ppMediaType) PURE;
  STDMETHOD(GetCurrentMediaType)(DWORD dwStreamIndex, IMFMediaType** ppMediaType) PURE;
  // pdwReserved must be null. The media type may be partial; read the complete one back with
  // GetCurrentMediaType before relying on frame size or stride.
  STDMETHOD(SetCurrentMediaType)(DWORD dwStreamIndex, DWORD* pdwReserved, IMFMediaType* pMediaType) PURE;
  // With GUID_NULL as the format, varPosition is a VT_I8 in 100-nanosecond units, so 2 seconds is
  // 20,000,000. Seeking can land on an earlier key frame, so compare sample times afterwards.
  STDMETHOD(SetCurrentPosition)(REFGUID guidTimeFormat, const PROPVARIANT& varPosition) PURE;
  // In synchronous mode check the HRESULT, then the stream flags, then whether *ppSample is null,
  // in that order; the sample must be released by the caller.
  STDMETHOD(ReadSample)(DWORD dwStreamIndex, DWORD dwControlFlags, DWORD* pdwActualStreamIndex,
                        DWORD* pdwStreamFlags, LONGLONG* pllTimestamp, IMFSample** ppSample) PURE;
  STDMETHOD(Flush)(DWORD dwStreamIndex) PURE;
  STDMETHOD(GetServiceForStream)(DWORD dwStreamIndex, REFGUID guidService, REFIID riid, LPVOID* ppvObject) PURE;
  // The media duration comes from the MEDIASOURCE index with MF_PD_DURATION, as a VT_UI8 in
  // 100-nanosecond units.
  STDMETHOD(GetPresentationAttribute)(DWORD dwStreamIndex, REFGUID guidAttribute, PROPVARIANT* pvarAttribute) PURE;
};
WINC_UUID_DECL(IMFSourceReader, 0x70ae66f2, 0xc809, 0x4e4f, 0x89, 0x15, 0xbd, 0xcb, 0x40, 0x6b, 0x79, 0x93)

struct IMFSourceReaderCallback : public IUnknown {
  // One call answers one ReadSample, so the handler has to request the next sample itself. pSample
  // can be null and is borrowed; AddRef it to keep it past the return.
  STDMETHOD(OnReadSample)(HRESULT hrStatus, DWORD dwStreamIndex, DWORD dwStreamFlags, LONGLONG llTimestamp,
                          IMFSample* pSample) PURE;
  STDMETHOD(OnFlush)(DWORD dwStreamIndex) PURE;
  STDMETHOD(OnEvent)(DWORD dwStreamIndex, IMFMediaEvent* pEvent) PURE;
};
WINC_UUID_DECL(IMFSourceReaderCallback, 0xdeec8d99, 0xfa1d, 0x4d82, 0x84, 0xc2, 0x2c, 0x89, 0x69, 0x94, 0x48, 0x67)

struct IMFByteStream;

typedef struct _MF_SINK_WRITER_STATISTICS {
  // Set to sizeof(MF_SINK_WRITER_STATISTICS) before GetStatistics, which uses it to check the
  // caller's structure.
  DWORD cb;
  LONGLONG llLastTimestampReceived;
  LONGLONG llLastTimestampEncoded;
  LONGLONG llLastTimestampProcessed;
  LONGLONG llLastStreamTickReceived;
  LONGLONG llLastSinkSampleRequest;
  QWORD qwNumSamplesReceived;
  QWORD qwNumSamplesEncoded;
  QWORD qwNumSamplesProcessed;
  QWORD qwNumStreamTicksReceived;
  DWORD dwByteCountQueued;
  QWORD qwByteCountProcessed;
  DWORD dwNumOutstandingSinkSampleRequests;
  DWORD dwAverageSampleRateReceived;
  DWORD dwAverageSampleRateEncoded;
  DWORD dwAverageSampleRateProcessed;
} MF_SINK_WRITER_STATISTICS;

enum { MF_SINK_WRITER_INVALID_STREAM_INDEX = 0xFFFFFFFF, MF_SINK_WRITER_ALL_STREAMS = 0xFFFFFFFE };

struct IMFSinkWriter : public IUnknown {
  STDMETHOD(AddStream)(IMFMediaType* pTargetMediaType, DWORD* pdwStreamIndex) PURE;
  // Describes what the application will supply, while AddStream describes what ends up in the
  // file; the writer looks for an encoder between the two. pEncodingParameters may be null.
  STDMETHOD(SetInputMediaType)(DWORD dwStreamIndex, IMFMediaType* pInputMediaType,
                               IMFAttributes* pEncodingParameters) PURE;
  // Comes after the streams and their input types are set and before the first WriteSample.
  STDMETHOD(BeginWriting)() PURE;
  STDMETHOD(WriteSample)(DWORD dwStreamIndex, IMFSample* pSample) PURE;
  STDMETHOD(SendStreamTick)(DWORD dwStreamIndex, LONGLONG llTimestamp) PURE;
  STDMETHOD(PlaceMarker)(DWORD dwStreamIndex, LPVOID pvContext) PURE;
  STDMETHOD(NotifyEndOfSegment)(DWORD dwStreamIndex) PURE;
  STDMETHOD(Flush)(DWORD dwStreamIndex) PURE;
  // Completes pending samples and writes the closing data of the file. Releasing the writer
  // without it can leave the output unplayable.
  STDMETHOD(Finalize)() PURE;
  STDMETHOD(GetServiceForStream)(DWORD dwStreamIndex, REFGUID guidService, REFIID riid, LPVOID* ppvObject) PURE;
  STDMETHOD(GetStatistics)(DWORD dwStreamIndex, MF_SINK_WRITER_STATISTICS* pStats) PURE;
};
WINC_UUID_DECL(IMFSinkWriter, 0x3137f1cd, 0xfe5e, 0x4805, 0xa5, 0xd8, 0xfb, 0x47, 0x74, 0x48, 0xcb, 0x3d)

extern "C" {
HRESULT WINAPI MFCreateSourceReaderFromURL(LPCWSTR pwszURL, IMFAttributes* pAttributes,
                                           IMFSourceReader** ppSourceReader);
// pByteStream may be null, in which case the writer creates the file named by the URL.
HRESULT WINAPI MFCreateSinkWriterFromURL(LPCWSTR pwszOutputURL, IMFByteStream* pByteStream,
                                         IMFAttributes* pAttributes, IMFSinkWriter** ppSinkWriter);
}
