/*
 * Loads a plug-in's shared library and plays the engine's part towards it, with an interface
 * registry, a graphics device and a render thread. Work enters queue_ under lock_, RenderLoop runs
 * it one item at a time in the order queued, and Flush waits until nothing is queued or running.
 * The plug-in calls back through static functions that find their host in g_current, so the host
 * created last is the one that answers. Free functions beside the class list a library's exported
 * names from its ELF file and locate the built binaries.
 */
#include "host/PluginHost.h"

#include "host/Library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {
namespace {
// The registry's functions are plain function pointers without context, as the engine's are, so
// they reach the one host that is current.
PluginHost* g_current = nullptr;
}  // namespace

std::vector<std::string> ExportedNames(const std::string& libraryPath) {
  std::vector<std::string> names;
  int fd = open(libraryPath.c_str(), O_RDONLY);
  if (fd < 0) return names;
  struct stat st {};
  fstat(fd, &st);
  // The mapping outlives the descriptor, which can be closed right away. An empty file makes mmap
  // fail on the zero length and so gives an empty list.
  void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return names;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if ((size_t)st.st_size >= sizeof(Elf64_Ehdr) && memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
      eh->e_ident[EI_CLASS] == ELFCLASS64) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_DYNSYM) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      // sh_link of the symbol table holds the index of the section with its names.
      const char* strtab = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
      size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
      // Entry 0 of an ELF symbol table is a reserved null symbol.
      for (size_t k = 1; k < count; ++k) {
        const Elf64_Sym& s = syms[k];
        // Undefined symbols are what the library imports, not what it offers.
        if (s.st_shndx == SHN_UNDEF) continue;
        int type = ELF64_ST_TYPE(s.st_info);
        int bind = ELF64_ST_BIND(s.st_info);
        if ((type == STT_FUNC || type == STT_OBJECT) && (bind == STB_GLOBAL || bind == STB_WEAK) &&
            ELF64_ST_VISIBILITY(s.st_other) == STV_DEFAULT)
          names.emplace_back(strtab + s.st_name);
      }
    }
  }
  munmap(map, (size_t)st.st_size);
  // unique drops adjacent duplicates only, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ModuleExports(void* library) {
  struct link_map* map = nullptr;
  if (!library || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  // The names are read from the file on disk that the loader recorded, not from the loaded image.
  return ExportedNames(map->l_name);
}

std::string DeliverableDir() {
  if (const char* dir = getenv("TEMBRIX_BIN_DIR")) return dir;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the buffer, so the length comes from n. For /opt/bin/tool the
  // result is /opt/bin.
  std::string exe(buf, (size_t)n);
  return exe.substr(0, exe.rfind('/'));
}

std::string DeliverablePath(const std::string& name) { return DeliverableDir() + "/" + name + ".so"; }

PluginHost::PluginHost(const std::string& libraryPath) {
  module_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A failed load does not throw here: error_ keeps the reason, Symbol then answers null, and Load
  // throws.
  if (!module_) error_ = dlerror();
  registry_.GetInterface = &PluginHost::GetInterface;
  graphics_.GetRenderer = &PluginHost::GetRenderer;
  graphics_.RegisterDeviceEventCallback = &PluginHost::RegisterCallback;
  graphics_.UnregisterDeviceEventCallback = &PluginHost::UnregisterCallback;
  d3d11_.GetDevice = &PluginHost::GetDevice;
  g_current = this;
  renderThread_ = std::thread([this] { RenderLoop(); });
}

PluginHost::~PluginHost() {
  Flush();
  {
    // Setting stop_ under the lock keeps the render thread from missing it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  renderThread_.join();
  // A newer host may have taken over, and its registration must stay.
  if (g_current == this) g_current = nullptr;
  // The module stays mapped: plug-ins pin themselves, and their threads may outlive the host.
}

void* PluginHost::Symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

void PluginHost::Load() {
  auto load = Function<void (*)(OvrixInterfaceRegistry*)>("OvrixPluginLoad");
  if (!load) throw std::runtime_error("plug-in has no OvrixPluginLoad");
  // The plug-in's load function runs on the render thread, and the caller waits for it to return.
  RunOnRenderThread([&] { load(&registry_); });
}

void PluginHost::Unload() {
  auto unload = Function<void (*)()>("OvrixPluginUnload");
  if (!unload) throw std::runtime_error("plug-in has no OvrixPluginUnload");
  RunOnRenderThread([&] { unload(); });
}

OvrixDeviceEventCallback PluginHost::RegisteredCallback() const { return callback_; }

void PluginHost::SendDeviceEvent(OvrixGfxDeviceEventType event) {
  RunOnRenderThread([&] {
    if (callback_) callback_(event);
  });
}

// Returns without waiting, so whatever data points to must stay valid until the callback has run;
// Flush gives that moment.
void PluginHost::IssueRenderEvent(OvrixRenderEventCallback callback, int eventId, void* data) {
  std::lock_guard<std::mutex> g(lock_);
  queue_.emplace_back([callback, eventId, data] { callback(eventId, data); });
  wake_.notify_all();
}

// Must not be called from work already on the render thread: Flush would wait for busy_ to clear,
// which happens only after that work returns. It also waits for items queued by others.
void PluginHost::RunOnRenderThread(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
  Flush();
}

void PluginHost::Flush() {
  std::unique_lock<std::mutex> g(lock_);
  // An empty queue is not enough, because the last item has left it while it is still running.
  idle_.wait(g, [this] { return queue_.empty() && !busy_; });
}

void PluginHost::RenderLoop() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
    // Stopping takes effect only once the queue is empty, so work queued earlier still runs.
    if (queue_.empty() && stop_) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The lock is released during the work so that it can queue more items and other threads are
    // not held up.
    g.unlock();
    work();
    g.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void* PluginHost::GetInterface(OvrixInterfaceGUID guid) {
  PluginHost* h = g_current;
  if (!h) return nullptr;
  if (guid.high == kOvrixGraphicsInterfaceGUID.high && guid.low == kOvrixGraphicsInterfaceGUID.low)
    return &h->graphics_;
  // A host with D3D11 switched off answers null, just as for an unknown GUID.
  if (guid.high == kOvrixD3D11InterfaceGUID.high && guid.low == kOvrixD3D11InterfaceGUID.low)
    return h->d3d11Available_ ? &h->d3d11_ : nullptr;
  return nullptr;
}

int32_t PluginHost::GetRenderer() { return g_current ? g_current->renderer_ : 0; }

void PluginHost::RegisterCallback(OvrixDeviceEventCallback cb) {
  if (g_current) g_current->callback_ = cb;
}

void PluginHost::UnregisterCallback(OvrixDeviceEventCallback cb) {
  // Unregistering a callback that has since been replaced leaves the newer one in place.
  if (g_current && g_current->callback_ == cb) g_current->callback_ = nullptr;
}

ID3D11Device* PluginHost::GetDevice() { return g_current ? g_current->device_ : nullptr; }

}  // namespace host
