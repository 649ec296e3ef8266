// The editor machine's description (AddDeviceInfo) and the identity line of an analytics crash
// event, both read from the player's JSON texts.
#pragma once
#include <cstdint>

#include "FoundationUse.h"

struct DeviceInfo {
  EngineString ovrix_editor_platform;
  EngineString ovrix_editor_os;
  EngineString processor_type;
  EngineString processor_manufacturer;
  int32_t physical_memory_mb = 0;
  int32_t gpu_device_id = 0;
  EngineString gpu_device_name;
  EngineString gpu_device_type;
  EngineString gpu_device_vendor;
  EngineString gpu_device_version;
  EngineString gpu_driver_file_version;
  int32_t gpu_memory_size_mb = 0;
  EngineString gpu_threading_mode;
  int32_t gpu_shader_level = 0;
  bool gpu_has_tiled_gpu = false;
  bool graphics_caps_initialized = false;

  static const char* GetTypeString() { return "DeviceInfo"; }
  template <class TransferType>
  void Transfer(TransferType& t) {
    t.Transfer(ovrix_editor_platform, "ovrix_editor_platform");
    t.Transfer(ovrix_editor_os, "ovrix_editor_os");
    t.Transfer(processor_type, "processor_type");
    t.Transfer(processor_manufacturer, "processor_manufacturer");
    t.Transfer(physical_memory_mb, "physical_memory_mb");
    t.Transfer(gpu_device_id, "gpu_device_id");
    t.Transfer(gpu_device_name, "gpu_device_name");
    t.Transfer(gpu_device_type, "gpu_device_type");
    t.Transfer(gpu_device_vendor, "gpu_device_vendor");
    t.Transfer(gpu_device_version, "gpu_device_version");
    t.Transfer(gpu_driver_file_version, "gpu_driver_file_version");
    t.Transfer(gpu_memory_size_mb, "gpu_memory_size_mb");
    t.Transfer(gpu_threading_mode, "gpu_threading_mode");
    t.Transfer(gpu_shader_level, "gpu_shader_level");
    t.Transfer(gpu_has_tiled_gpu, "gpu_has_tiled_gpu");
    t.Transfer(graphics_caps_initialized, "graphics_caps_initialized");
  }
};

// Reads a DeviceInfo text into the record; text that is not a JSON object changes nothing.
void ParseDeviceInfo(const char* text, DeviceInfo& info);

constexpr MemoryLabel kMemMetricsHeader = 155;

struct MetricsHeader {
  MetricsHeader();
  EngineString appid, userid, clouduserid, machineid, deviceid, osplatform, platformid, runmode;

  // Each key read as text (a number or flag as its text form); a missing key leaves it empty.
  template <class TransferType>
  void Transfer(TransferType& t) {
    t.Transfer(appid, "appid");
    t.Transfer(userid, "userid");
    t.Transfer(clouduserid, "clouduserid");
    t.Transfer(machineid, "machineid");
    t.Transfer(deviceid, "deviceid");
    t.Transfer(osplatform, "osplatform");
    t.Transfer(platformid, "platformid");
    t.Transfer(runmode, "runmode");
  }
  // appid, userid and machineid all set.
  bool IsValid() const;
};

// Reads the header line alone (without its line break) into the record.
void ParseMetricsHeader(const char* text, MetricsHeader& header);
