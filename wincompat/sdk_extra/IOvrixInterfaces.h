// Engine plug-in interfaces of the Ovrix player, as the playback plug-ins use them: the interface
// registry, the graphics interface and the Direct3D 11 interface. Both builds use this header; its
// layout is the engine's and is not checked against an engine SDK here.
#pragma once
#include <cstdint>

struct ID3D11Device;

// 128-bit interface identifier, passed by value: high half first, then low half.
struct OvrixInterfaceGUID {
  uint64_t high;
  uint64_t low;
};

enum OvrixGfxDeviceEventType : int32_t {
  kOvrixGfxDeviceEventInitialize = 0,
  kOvrixGfxDeviceEventShutdown = 1,
  kOvrixGfxDeviceEventBeforeReset = 2,
  kOvrixGfxDeviceEventAfterReset = 3,
};

enum OvrixGfxRenderer : int32_t {
  kOvrixGfxRendererD3D11 = 2,
};

typedef void (*OvrixDeviceEventCallback)(OvrixGfxDeviceEventType eventType);
typedef void (*OvrixRenderEventCallback)(int eventId, void* data);

// Entry 0: get an interface by identifier, or null.
struct OvrixInterfaceRegistry {
  void* (*GetInterface)(OvrixInterfaceGUID guid);
};

// Identifier 0x7CBA0A9CA4DDB544 / 0x8C5AD4926EB17B11.
struct OvrixGraphicsInterface {
  int32_t (*GetRenderer)();
  void (*RegisterDeviceEventCallback)(OvrixDeviceEventCallback callback);
  void (*UnregisterDeviceEventCallback)(OvrixDeviceEventCallback callback);
};

// Identifier 0xAAB37EF87A87D748 / 0xBF76967F07EFB177.
struct OvrixD3D11Interface {
  ID3D11Device* (*GetDevice)();
};

inline constexpr OvrixInterfaceGUID kOvrixGraphicsInterfaceGUID = {0x7CBA0A9CA4DDB544ull, 0x8C5AD4926EB17B11ull};
inline constexpr OvrixInterfaceGUID kOvrixD3D11InterfaceGUID = {0xAAB37EF87A87D748ull, 0xBF76967F07EFB177ull};

// Plug-in entry points and exported C functions.
#define OVRIX_PLUGIN_EXPORT extern "C" __declspec(dllexport)
