// Internal hooks shared by the platform layer's own sources (not for product code).
#pragma once
#include <cstdint>
#include <string>

namespace wincompat::detail {

// Records a call of `api` for the call log and counters; returns true when a test injected a
// failure for this call, with its code in *code.
bool CallFails(const char* api, uint32_t* code);

// Live-object counters.
void CountObject(const char* kind, int64_t delta);

// Windows-style text conversion used throughout the layer.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const char16_t* s, size_t n = SIZE_MAX);

}  // namespace wincompat::detail

// Returns the failure value from an emulated Win32 call when a test asked for it; the code becomes
// the thread's last error.
#define WINC_FAULT_WIN32(api, failValue)                      \
  do {                                                        \
    uint32_t winc_code_ = 0;                                  \
    if (::wincompat::detail::CallFails(api, &winc_code_)) {   \
      SetLastError(winc_code_);                               \
      return failValue;                                       \
    }                                                         \
  } while (0)
// Same for COM-style calls that return the HRESULT itself.
#define WINC_FAULT_HR(api)                                                            \
  do {                                                                                \
    uint32_t winc_code_ = 0;                                                          \
    if (::wincompat::detail::CallFails(api, &winc_code_)) return (HRESULT)winc_code_; \
  } while (0)

// COM classes that areas of the layer provide: CoCreateInstance finds them here. `create` gets
// the outer unknown (null unless aggregating), the interface asked for and the output pointer, and
// returns what CoCreateInstance returns. Registering a CLSID again replaces its creator.
#include <functional>
struct _GUID;
namespace wincompat::detail {
using ComClassCreator = std::function<int32_t(void* outer, const _GUID& iid, void** object)>;
void RegisterComClass(const _GUID& clsid, ComClassCreator create);
void UnregisterComClass(const _GUID& clsid);
}  // namespace wincompat::detail

// System message texts that areas add for their own codes (FormatMessage FROM_SYSTEM), in UTF-8
// and ending in "\r\n" as the system's texts do.
namespace wincompat::detail {
void RegisterSystemMessage(uint32_t id, const std::string& text);
}  // namespace wincompat::detail
