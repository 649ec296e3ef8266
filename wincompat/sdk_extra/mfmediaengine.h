// The Media Foundation media engine as the legacy playback plug-in uses it, for both builds
// (mingw-w64 has no mfmediaengine.h). Written from the public interface documentation: the method
// order, interface ids, class id and attribute keys below are unverified against Windows. Methods
// the product never calls keep their place in the tables with their documented signatures.
#pragma once
#include <windows.h>
#include <evr.h>
#include <mfobjects.h>

// Declares the COM surface for creating a media engine, driving it and hearing back from it. A
// client activates the class factory by its class id, puts a notify object into an attribute store
// under the callback key, and passes that store to CreateInstance, which hands back the engine.
// Commands go in through the engine's methods, while progress and errors come back through
// EventNotify as plain numbers. Calls go through vtables, so the order and signatures of the
// methods and the values of the enumerators are a binary contract.
struct IMFMediaError;
struct IMFMediaTimeRange;
struct IMFMediaEngineSrcElements;

typedef enum MF_MEDIA_ENGINE_EVENT {
  MF_MEDIA_ENGINE_EVENT_LOADSTART = 1,
  MF_MEDIA_ENGINE_EVENT_PROGRESS = 2,
  MF_MEDIA_ENGINE_EVENT_SUSPEND = 3,
  MF_MEDIA_ENGINE_EVENT_ABORT = 4,
  MF_MEDIA_ENGINE_EVENT_ERROR = 5,
  MF_MEDIA_ENGINE_EVENT_EMPTIED = 6,
  MF_MEDIA_ENGINE_EVENT_STALLED = 7,
  MF_MEDIA_ENGINE_EVENT_PLAY = 8,
  MF_MEDIA_ENGINE_EVENT_PAUSE = 9,
  MF_MEDIA_ENGINE_EVENT_LOADEDMETADATA = 10,
  MF_MEDIA_ENGINE_EVENT_LOADEDDATA = 11,
  MF_MEDIA_ENGINE_EVENT_WAITING = 12,
  MF_MEDIA_ENGINE_EVENT_PLAYING = 13,
  MF_MEDIA_ENGINE_EVENT_CANPLAY = 14,
  MF_MEDIA_ENGINE_EVENT_CANPLAYTHROUGH = 15,
  MF_MEDIA_ENGINE_EVENT_SEEKING = 16,
  MF_MEDIA_ENGINE_EVENT_SEEKED = 17,
  MF_MEDIA_ENGINE_EVENT_TIMEUPDATE = 18,
  MF_MEDIA_ENGINE_EVENT_ENDED = 19,
  MF_MEDIA_ENGINE_EVENT_RATECHANGE = 20,
  MF_MEDIA_ENGINE_EVENT_DURATIONCHANGE = 21,
  MF_MEDIA_ENGINE_EVENT_VOLUMECHANGE = 22,
  // The numbering jumps from 22 to 1000 here and has gaps after it, so the values cannot index an
  // array, and a handler needs a default branch for numbers not listed.
  MF_MEDIA_ENGINE_EVENT_FORMATCHANGE = 1000,
  // For this event param1 carries an event handle, and the engine waits until the handler signals
  // it with SetEvent; a handler that ignores it holds the engine up.
  MF_MEDIA_ENGINE_EVENT_NOTIFYSTABLESTATE = 1008,
} MF_MEDIA_ENGINE_EVENT;

typedef enum MF_MEDIA_ENGINE_ERR {
  MF_MEDIA_ENGINE_ERR_NOERROR = 0,
  MF_MEDIA_ENGINE_ERR_ABORTED = 1,
  MF_MEDIA_ENGINE_ERR_NETWORK = 2,
  MF_MEDIA_ENGINE_ERR_DECODE = 3,
  MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED = 4,
  MF_MEDIA_ENGINE_ERR_ENCRYPTED = 5,
} MF_MEDIA_ENGINE_ERR;

typedef enum MF_MEDIA_ENGINE_PRELOAD {
  MF_MEDIA_ENGINE_PRELOAD_MISSING = 0,
  MF_MEDIA_ENGINE_PRELOAD_EMPTY = 1,
  MF_MEDIA_ENGINE_PRELOAD_NONE = 2,
  MF_MEDIA_ENGINE_PRELOAD_METADATA = 3,
  MF_MEDIA_ENGINE_PRELOAD_AUTOMATIC = 4,
} MF_MEDIA_ENGINE_PRELOAD;

typedef enum MF_MEDIA_ENGINE_CANPLAY {
  MF_MEDIA_ENGINE_CANPLAY_NOT_SUPPORTED = 0,
  MF_MEDIA_ENGINE_CANPLAY_MAYBE = 1,
  MF_MEDIA_ENGINE_CANPLAY_PROBABLY = 2,
} MF_MEDIA_ENGINE_CANPLAY;

// param1 is pointer-sized because some events pass a handle in it; storing it in a DWORD would cut
// it short on 64-bit builds.
struct IMFMediaEngineNotify : public IUnknown {
  STDMETHOD(EventNotify)(DWORD event, DWORD_PTR param1, DWORD param2) PURE;
};

// A method's place in this list fixes its vtable slot: IUnknown takes slots 0 to 2, GetError is
// slot 3, Play slot 32 and OnVideoStreamTick slot 44. Adding, removing or moving a line sends
// every later call to the wrong function without a compile error.
struct IMFMediaEngine : public IUnknown {
  STDMETHOD(GetError)(IMFMediaError** ppError) PURE;
  STDMETHOD(SetErrorCode)(MF_MEDIA_ENGINE_ERR error) PURE;
  STDMETHOD(SetSourceElements)(IMFMediaEngineSrcElements* pSrcElements) PURE;
  // A BSTR has its length stored in front of the text, so the argument must come from
  // SysAllocString or a wrapper around it, not from a plain wide string.
  STDMETHOD(SetSource)(BSTR pUrl) PURE;
  STDMETHOD(GetCurrentSource)(BSTR* ppUrl) PURE;
  STDMETHOD_(USHORT, GetNetworkState)() PURE;
  STDMETHOD_(MF_MEDIA_ENGINE_PRELOAD, GetPreload)() PURE;
  STDMETHOD(SetPreload)(MF_MEDIA_ENGINE_PRELOAD preload) PURE;
  STDMETHOD(GetBuffered)(IMFMediaTimeRange** ppBuffered) PURE;
  STDMETHOD(Load)() PURE;
  STDMETHOD(CanPlayType)(BSTR type, MF_MEDIA_ENGINE_CANPLAY* pAnswer) PURE;
  STDMETHOD_(USHORT, GetReadyState)() PURE;
  STDMETHOD_(BOOL, IsSeeking)() PURE;
  STDMETHOD_(double, GetCurrentTime)() PURE;
  STDMETHOD(SetCurrentTime)(double seekTime) PURE;
  STDMETHOD_(double, GetStartTime)() PURE;
  STDMETHOD_(double, GetDuration)() PURE;
  STDMETHOD_(BOOL, IsPaused)() PURE;
  STDMETHOD_(double, GetDefaultPlaybackRate)() PURE;
  STDMETHOD(SetDefaultPlaybackRate)(double rate) PURE;
  STDMETHOD_(double, GetPlaybackRate)() PURE;
  STDMETHOD(SetPlaybackRate)(double rate) PURE;
  STDMETHOD(GetPlayed)(IMFMediaTimeRange** ppPlayed) PURE;
  STDMETHOD(GetSeekable)(IMFMediaTimeRange** ppSeekable) PURE;
  STDMETHOD_(BOOL, IsEnded)() PURE;
  STDMETHOD_(BOOL, GetAutoPlay)() PURE;
  STDMETHOD(SetAutoPlay)(BOOL autoPlay) PURE;
  STDMETHOD_(BOOL, GetLoop)() PURE;
  STDMETHOD(SetLoop)(BOOL loop) PURE;
  STDMETHOD(Play)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD_(BOOL, GetMuted)() PURE;
  STDMETHOD(SetMuted)(BOOL muted) PURE;
  STDMETHOD_(double, GetVolume)() PURE;
  STDMETHOD(SetVolume)(double volume) PURE;
  STDMETHOD_(BOOL, HasVideo)() PURE;
  STDMETHOD_(BOOL, HasAudio)() PURE;
  STDMETHOD(GetNativeVideoSize)(DWORD* cx, DWORD* cy) PURE;
  STDMETHOD(GetVideoAspectRatio)(DWORD* cx, DWORD* cy) PURE;
  STDMETHOD(Shutdown)() PURE;
  STDMETHOD(TransferVideoFrame)(IUnknown* pDstSurf, const MFVideoNormalizedRect* pSrc, const RECT* pDst,
                                const MFARGB* pBorderClr) PURE;
  // A call with no new frame returns S_FALSE, which SUCCEEDED accepts; compare the result with
  // S_OK before calling TransferVideoFrame.
  STDMETHOD(OnVideoStreamTick)(LONGLONG* pPts) PURE;
};

struct IMFMediaEngineClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(DWORD dwFlags, IMFAttributes* pAttr, IMFMediaEngine** ppPlayer) PURE;
  STDMETHOD(CreateTimeRange)(IMFMediaTimeRange** ppTimeRange) PURE;
  STDMETHOD(CreateError)(IMFMediaError** ppError) PURE;
};

__CRT_UUID_DECL(IMFMediaEngineNotify, 0xfee7c112, 0xe776, 0x42b5, 0x9b, 0xbf, 0x00, 0x48, 0x52, 0x4e, 0x2b, 0xd5)
__CRT_UUID_DECL(IMFMediaEngine, 0x98a1b0bb, 0x03eb, 0x4935, 0xae, 0x7c, 0x93, 0xc1, 0xfa, 0x0e, 0x1c, 0x93)
__CRT_UUID_DECL(IMFMediaEngineClassFactory, 0x4d645ace, 0x26aa, 0x4688, 0x9b, 0xe1, 0xdf, 0x35, 0x16, 0x99, 0x0b, 0x93)

// Defined here rather than through DEFINE_GUID so that no translation unit has to own them.
inline constexpr GUID CLSID_MFMediaEngineClassFactory = {
    0xb44392da, 0x499b, 0x446b, {0xa4, 0xcb, 0x00, 0x5f, 0xea, 0xd0, 0xe6, 0xd5}};
// The value under this key is the IMFMediaEngineNotify object, stored with SetUnknown before
// CreateInstance is called.
inline constexpr GUID MF_MEDIA_ENGINE_CALLBACK = {
    0xc60381b8, 0x83a4, 0x41f8, {0xa3, 0xd0, 0xde, 0x05, 0x07, 0x68, 0x49, 0xa9}};
inline constexpr GUID MF_MEDIA_ENGINE_DXGI_MANAGER = {
    0x065702da, 0x1094, 0x486d, {0x86, 0x17, 0xee, 0x7c, 0xc4, 0xee, 0x46, 0x48}};
inline constexpr GUID MF_MEDIA_ENGINE_VIDEO_OUTPUT_FORMAT = {
    0x5066893c, 0x8cf9, 0x42bc, {0x8b, 0x8a, 0x47, 0x22, 0x12, 0xe5, 0x27, 0x26}};
