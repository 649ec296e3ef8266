// The player stand-in: loads a plug-in as the Ovrix player does, hands it the interface registry,
// sends device events and runs a render thread that issues render events.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOvrixInterfaces.h"

namespace host {

// Names of the functions a shared library exports (its dynamic symbol table).
std::vector<std::string> ExportedNames(const std::string& libraryPath);

// Folder that holds the built deliverables (the build's bin folder, from TEMBRIX_BIN_DIR or the
// folder of the running program).
std::string DeliverableDir();
std::string DeliverablePath(const std::string& name);  // "TembrixMediaAudio" -> ".../TembrixMediaAudio.so"

class PluginHost {
 public:
  explicit PluginHost(const std::string& libraryPath);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  const std::string& Error() const { return error_; }
  void* Symbol(const char* name) const;
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

  // What the engine reports through its graphics and D3D11 interfaces.
  void SetRendererKind(int32_t kind) { renderer_ = kind; }
  void SetDevice(ID3D11Device* device) { device_ = device; }
  // Leave the D3D11 interface out of the registry (GetInterface answers null for it).
  void SetD3D11InterfaceAvailable(bool available) { d3d11Available_ = available; }

  // OvrixPluginLoad with this host's registry; OvrixPluginUnload.
  void Load();
  void Unload();
  // The device-event callback the plug-in registered, or null.
  OvrixDeviceEventCallback RegisteredCallback() const;
  // Calls the registered callback on the render thread and waits for it.
  void SendDeviceEvent(OvrixGfxDeviceEventType event);
  // Queues a render event on the render thread; Flush waits until every queued event has run.
  void IssueRenderEvent(OvrixRenderEventCallback callback, int eventId, void* data);
  void RunOnRenderThread(std::function<void()> work);
  void Flush();

 private:
  static void* GetInterface(OvrixInterfaceGUID guid);
  static int32_t GetRenderer();
  static void RegisterCallback(OvrixDeviceEventCallback cb);
  static void UnregisterCallback(OvrixDeviceEventCallback cb);
  static ID3D11Device* GetDevice();
  void RenderLoop();

  void* module_ = nullptr;
  std::string error_;
  int32_t renderer_ = kOvrixGfxRendererD3D11;
  ID3D11Device* device_ = nullptr;
  bool d3d11Available_ = true;
  OvrixDeviceEventCallback callback_ = nullptr;
  OvrixInterfaceRegistry registry_{};
  OvrixGraphicsInterface graphics_{};
  OvrixD3D11Interface d3d11_{};

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread renderThread_;
};

}  // namespace host
