// Opening and closing a Player, and the media engine's notification object.
#include "Player.h"

#include <mfapi.h>
#include <oleauto.h>
#include <objbase.h>

#include "FrameCopy.h"

namespace legacy {
namespace {

// The media engine's notifications for one Player, which it holds only weakly.
class Notify final : public IMFMediaEngineNotify {
 public:
  // A strong reference would form a cycle, since the Player owns the engine and the engine holds
  // this object.
  explicit Notify(const PlayerRef& player) : player_(player) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaEngineNotify)) {
      *ppv = static_cast<IMFMediaEngineNotify*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE EventNotify(DWORD event, DWORD_PTR param1, DWORD) override {
    // Answered before the Player is looked at: the engine waits for this event handle to be set,
    // even when the Player is closed or gone.
    if (event == MF_MEDIA_ENGINE_EVENT_NOTIFYSTABLESTATE) {
      SetEvent(reinterpret_cast<HANDLE>(param1));
      return S_OK;
    }
    PlayerRef player = player_.lock();
    if (!player || player->closed.load()) return S_OK;
    if (event == MF_MEDIA_ENGINE_EVENT_ERROR) {
      player->status.store(-1);
    } else if (event == MF_MEDIA_ENGINE_EVENT_CANPLAY) {
      int32_t opening = 0;
      // Only 0 (opening) changes to 1. If an error has already stored -1, the exchange fails and
      // -1 stays.
      player->status.compare_exchange_strong(opening, 1);  // never lifts an error
    }
    return S_OK;
  }

 private:
  // The first reference belongs to the creator; MakeEngine takes it over with Attach, which adds
  // none.
  std::atomic<ULONG> refs_{1};
  std::weak_ptr<Player> player_;
};

// COM on a thread that opens players: initialised at its first open, released when it ends.
struct COMThread {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~COMThread() {
    // S_FALSE, for a thread already initialised in this mode, counts as success and needs its
    // matching release too.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// May fail with the Player partly filled, even with a live engine, which OpenPlayer then shuts
// down. Success means only that loading has begun; EventNotify reports the outcome later through
// status.
HRESULT MakeEngine(Player& player, const PlayerRef& ref, ID3D11Device* device) {
  UINT resetToken = 0;
  HRESULT hr = MFCreateDXGIDeviceManager(&resetToken, &player.deviceManager);
  if (SUCCEEDED(hr)) hr = player.deviceManager->ResetDevice(device, resetToken);
  ComPtr<IMFAttributes> attributes;
  if (SUCCEEDED(hr)) hr = MFCreateAttributes(&attributes, 4);
  if (FAILED(hr)) return hr;
  ComPtr<IMFMediaEngineNotify> notify;
  notify.Attach(NewNotify(ref));
  hr = attributes->SetUnknown(MF_MEDIA_ENGINE_CALLBACK, notify.Get());
  if (SUCCEEDED(hr)) hr = attributes->SetUnknown(MF_MEDIA_ENGINE_DXGI_MANAGER, player.deviceManager.Get());
  if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_MEDIA_ENGINE_VIDEO_OUTPUT_FORMAT, DXGI_FORMAT_B8G8R8A8_UNORM);
  ComPtr<IMFMediaEngineClassFactory> factory;
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(CLSID_MFMediaEngineClassFactory, nullptr, CLSCTX_INPROC_SERVER,
                          __uuidof(IMFMediaEngineClassFactory), (void**)&factory);
  }
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(0, attributes.Get(), &player.engine);
  if (FAILED(hr)) return hr;
  BSTR url = SysAllocString(player.url.c_str());
  if (!url) return E_OUTOFMEMORY;
  hr = player.engine->SetSource(url);
  SysFreeString(url);
  if (SUCCEEDED(hr)) hr = player.engine->Load();
  return hr;
}

}  // namespace

IMFMediaEngineNotify* NewNotify(const PlayerRef& player) { return new Notify(player); }

bool WidenPath(const char* path, std::basic_string<WCHAR>* out) {
  if (!path) return false;
  // With length -1 the count includes the terminating zero: "ab" gives n = 3, and the final resize
  // leaves 2. An empty path gives n = 1 and succeeds with an empty result.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return false;
  out->assign((size_t)n, 0);
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->data(), n) != n) return false;
  out->resize((size_t)n - 1);
  return true;
}

void* OpenPlayer(const char* path) {
  ComPtr<ID3D11Device> device = AcquireDevice();
  if (!device) return nullptr;
  thread_local COMThread com;
  // RPC_E_CHANGED_MODE means the thread already has COM in another apartment mode, so opening can
  // go on; COMThread then releases nothing.
  if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return nullptr;
  StartMediaFoundation();
  auto player = std::make_shared<Player>();
  if (!WidenPath(path, &player->url)) return nullptr;
  if (FAILED(MakeEngine(*player, player, device.Get()))) {
    // The engine exists here if the failure came at SetSource or Load, and must be shut down
    // before its last reference goes.
    if (player->engine) player->engine->Shutdown();
    return nullptr;
  }
  return new PlayerHandle{std::move(player)};
}

void ClosePlayer(void* handle) {
  // This copy keeps the Player alive to the end of the function, past the delete of the handle.
  PlayerRef player = FromHandle(handle);
  if (!player) return;
  {
    // Changing the flag under the mutex means a thread that checks it under the same mutex before
    // waiting on seekSignal cannot miss the wake-up.
    std::lock_guard<std::mutex> g(player->mutex);
    player->closed.store(true);
    player->seekGeneration.fetch_add(1);
  }
  player->seekSignal.notify_all();
  player->engine->Pause();
  player->engine->Shutdown();
  // Runs after `closed` is set, so a job queued later is still discarded by Render.
  DropQueuedJobs(player.get());
  delete static_cast<PlayerHandle*>(handle);
}

}  // namespace legacy
