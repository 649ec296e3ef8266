// The crash report the handler stores and uploads: the player's template completed with the crash
// time, the editor flag, the walked threads, the log lines and the user metadata; and its hash.
#pragma once
#include <cstdint>

#include "CrashHandlerState.h"
#include "FoundationUse.h"


// One stack frame as the report stores it. ComputeCrashHash takes image_uuid, image_name,
// relative_pc and pdb_name from it, while managed and includeInHash decide whether it counts. The
// remaining fields appear in the JSON only and can change without affecting the hash.
struct StackFrame {
  EngineString image_uuid;
  EngineString image_name;
  uint64_t image_base_address = 0;
  EngineString pdb_name;
  bool is_user_image = false;
  uint64_t absolute_pc = 0;
  // Hashed in place of absolute_pc, which differs between runs when the image is loaded at another
  // address.
  uint64_t relative_pc = 0;
  bool managed = false;
  EngineString managed_frame_desc;
  // Used in memory by ComputeCrashHash but left out of Transfer. A crash read back from JSON into
  // new records has it false on every frame and hashes to 64 zeros, so the hash has to be taken
  // from the walked frames.
  bool includeInHash = false;  // never written or read

  static const char* GetTypeString() { return "StackFrame"; }
  // One field list serves both directions: the transfer type decides whether a field is written or
  // read. The strings are the keys of the stored format, so renaming a member is harmless but
  // renaming its key breaks texts already written.
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(image_uuid, "image_uuid");
    transfer.Transfer(image_name, "image_name");
    transfer.Transfer(image_base_address, "image_base_address");
    transfer.Transfer(pdb_name, "pdb_name");
    transfer.Transfer(is_user_image, "is_user_image");
    transfer.Transfer(absolute_pc, "absolute_pc");
    transfer.Transfer(relative_pc, "relative_pc");
    transfer.Transfer(managed, "managed");
    transfer.Transfer(managed_frame_desc, "managed_frame_desc");
  }
};

// One thread with its frames in the order AddFrame received them. The hash runs through them in
// that same order, so sorting or reversing them gives another hash.
struct Thread {
  // Only AddFrame checks this limit. The frames array is public and Transfer passes it on
  // directly, so code that fills it another way has to keep the bound itself.
  static constexpr size_t kMaxFrames = 2048;
  Thread() : frames(kMemReportArray) {}
  // Declaring the copy operations, even as defaulted, leaves the type without implicit move
  // operations, so std::move on a Thread still copies it.
  Thread(const Thread& other) = default;
  Thread& operator=(const Thread& other) = default;

  uint32_t number = 0;
  EngineString name;
  // Selects the thread for ComputeCrashHash. Several threads may have it set, and their frames
  // then run into one hash in array order; with none set the hash is 64 zeros.
  bool crashed = false;
  EngineArray<StackFrame> frames;

  // Appends a copy; false, with nothing appended, once the thread holds 2048 frames.
  bool AddFrame(const StackFrame& frame);

  static const char* GetTypeString() { return "Thread"; }
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(number, "number");
    transfer.Transfer(name, "name");
    transfer.Transfer(crashed, "crashed");
    transfer.Transfer(frames, "frames");
  }
};

// A managed exception kept as text, with the native view of its thread beside it. ComputeCrashHash
// takes a NativeCrash, so nothing in this record affects the hash.
struct ManagedException {
  EngineString type;
  EngineString message;
  EngineString stack_trace;
  // A complete Thread record nested under its own key, separate from the threads listed in
  // NativeCrash.
  Thread native_thread_info;

  static const char* GetTypeString() { return "ManagedException"; }
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(type, "type");
    transfer.Transfer(message, "message");
    transfer.Transfer(stack_trace, "stack_trace");
    transfer.Transfer(native_thread_info, "native_thread_info");
  }
};

// The native side of a crash and the whole input of the hash. Only threads contributes there; two
// crashes with different signal fields but the same counted frames hash alike.
struct NativeCrash {
  NativeCrash() : threads(kMemReportArray) {}
  EngineString signal_name;
  EngineString signal_code;
  uint64_t signal_address = 0;
  uint64_t signal_pc = 0;
  EngineArray<Thread> threads;

  static const char* GetTypeString() { return "NativeCrash"; }
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(signal_name, "signal_name");
    transfer.Transfer(signal_code, "signal_code");
    transfer.Transfer(signal_address, "signal_address");
    transfer.Transfer(signal_pc, "signal_pc");
    transfer.Transfer(threads, "threads");
  }
};

// Part of the common report layout. While has_android_anr_record is false, none of these fields
// reach the JSON, whatever they hold.
struct AndroidANRRecord {
  EngineString description;
  EngineString trace;
  uint64_t timestamp = 0;
  int32_t index = 0;

  static const char* GetTypeString() { return "AndroidANRRecord"; }
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(description, "description");
    transfer.Transfer(trace, "trace");
    transfer.Transfer(timestamp, "timestamp");
    transfer.Transfer(index, "index");
  }
};

// One key and value pair. The report holds these in an array rather than a map, so the order is
// kept and nothing here merges two entries with the same key.
struct UserMetadata {
  EngineString key;
  EngineString value;

  static const char* GetTypeString() { return "UserMetadata"; }
  template <class TransferType>
  void Transfer(TransferType& transfer) {
    transfer.Transfer(key, "key");
    transfer.Transfer(value, "value");
  }
};

// The whole report as plain public fields with no checks on assignment. A sub-record and its flag
// must be set together: filling native_crash while has_native_crash stays false drops it from the
// JSON without any error.
class CrashReportEvent {
 public:
  // Every field empty, 0 or false, except counter = 1 and a new client_report_id.
  CrashReportEvent();

  EngineString app_build, install_mode, install_store, name, version, build_guid;
  EngineArray<EngineString> build_tags;
  // Set by the constructor, but a JSON text read into the record can replace it with its own
  // value. Such text can hold any characters, so IsSafeReportId should be asked before the id goes
  // into a file name.
  EngineString client_report_id;
  uint64_t client_ts = 0;
  EngineString userid;
  bool debug_device = false;
  EngineString cpu;
  int32_t cpu_count = 0;
  int32_t cpu_freq = 0;
  uint32_t device_info_flags = 0;
  bool rooted_or_jailbroken = false;
  EngineString device_model;
  int32_t device_ram = 0;
  EngineString screen_size;
  int32_t screen_dpi = 0;
  int32_t refresh_rate = 0;
  uint32_t sensor_flags = 0;
  EngineString system_language;
  int32_t device_type = 0;
  int32_t device_vram = 0;
  EngineArray<EngineString> enabled_vr_devices;
  uint32_t gpu_api = 0;
  uint32_t gpu_caps = 0;
  uint32_t gpu_copy_texture_support = 0;
  int32_t gpu_device_id = 0;
  int32_t gpu_vendor_id = 0;
  EngineString gpu_driver;
  int32_t gpu_max_cubemap_size = 0;
  int32_t gpu_max_texture_size = 0;
  EngineString gfx;
  uint32_t gpu_render_texture_support = 0;
  uint32_t gpu_shader_caps = 0;
  int32_t gpu_supported_render_target_count = 0;
  uint32_t gpu_texture_format_support = 0;
  EngineString gpu_vendor;
  EngineString gpu_version;
  EngineString installation_id;
  bool is_editor = false;
  bool is_fullscreen = false;
  bool is_wsar_remote = false;
  bool is_ar_app = false;
  EngineString localprojectid;
  int32_t os_family = 0;
  EngineString os;
  EngineString platform;
  uint32_t platformid = 0;
  EngineString appid;
  int32_t screen_orientation = 0;
  EngineString scripting_backend;
  uint64_t sessionid = 0;
  EngineString sdk_ver;
  EngineString sdk_ver_full;
  EngineString vr_device_name;
  EngineString vr_device_model;
  EngineString orrery_session_id;  // written between gpu_version and installation_id
  uint32_t counter = 1;
  // Each has_ flag announces the record declared after it, so a reader knows from the flag alone
  // whether to expect that record.
  bool has_managed_exception = false;
  ManagedException managed_exception;
  bool has_native_crash = false;
  NativeCrash native_crash;
  bool has_android_anr_record = false;
  AndroidANRRecord android_anr_record;
  EngineArray<LogMessage> log_messages;
  EngineArray<UserMetadata> user_metadata;

  // Writes or reads the keys in their fixed order; a sub-record follows only when the flag just
  // before it is set.
  template <class TransferType>
  void Transfer(TransferType& transfer);
  // The compact JSON text of the whole record.
  EngineString ToJSONString();
};

// 64 lower-case hexadecimal digits: SHA-256 over the hashed native frames of the crashed threads,
// or 64 '0' characters when no frame counts.
EngineString ComputeCrashHash(const NativeCrash& crash);

// Whether a report id is safe as part of a file name: one or more of [0-9A-Za-z_-].
bool IsSafeReportId(const EngineString& id);

// Defined in the header so that each source file can instantiate it with its own transfer type.
// The order of the calls, not the order of the members, fixes the order of the keys in the written
// text.
template <class TransferType>
void CrashReportEvent::Transfer(TransferType& t) {
  t.Transfer(app_build, "app_build");
  t.Transfer(install_mode, "install_mode");
  t.Transfer(install_store, "install_store");
  t.Transfer(name, "name");
  t.Transfer(version, "version");
  t.Transfer(build_guid, "build_guid");
  t.Transfer(build_tags, "build_tags");
  t.Transfer(client_report_id, "client_report_id");
  t.Transfer(client_ts, "client_ts");
  t.Transfer(userid, "userid");
  t.Transfer(debug_device, "debug_device");
  t.Transfer(cpu, "cpu");
  t.Transfer(cpu_count, "cpu_count");
  t.Transfer(cpu_freq, "cpu_freq");
  t.Transfer(device_info_flags, "device_info_flags");
  t.Transfer(rooted_or_jailbroken, "rooted_or_jailbroken");
  t.Transfer(device_model, "device_model");
  t.Transfer(device_ram, "device_ram");
  t.Transfer(screen_size, "screen_size");
  t.Transfer(screen_dpi, "screen_dpi");
  t.Transfer(refresh_rate, "refresh_rate");
  t.Transfer(sensor_flags, "sensor_flags");
  t.Transfer(system_language, "system_language");
  t.Transfer(device_type, "device_type");
  t.Transfer(device_vram, "device_vram");
  t.Transfer(enabled_vr_devices, "enabled_vr_devices");
  t.Transfer(gpu_api, "gpu_api");
  t.Transfer(gpu_caps, "gpu_caps");
  t.Transfer(gpu_copy_texture_support, "gpu_copy_texture_support");
  t.Transfer(gpu_device_id, "gpu_device_id");
  t.Transfer(gpu_vendor_id, "gpu_vendor_id");
  t.Transfer(gpu_driver, "gpu_driver");
  t.Transfer(gpu_max_cubemap_size, "gpu_max_cubemap_size");
  t.Transfer(gpu_max_texture_size, "gpu_max_texture_size");
  t.Transfer(gfx, "gfx");
  t.Transfer(gpu_render_texture_support, "gpu_render_texture_support");
  t.Transfer(gpu_shader_caps, "gpu_shader_caps");
  t.Transfer(gpu_supported_render_target_count, "gpu_supported_render_target_count");
  t.Transfer(gpu_texture_format_support, "gpu_texture_format_support");
  t.Transfer(gpu_vendor, "gpu_vendor");
  t.Transfer(gpu_version, "gpu_version");
  t.Transfer(orrery_session_id, "orrery_session_id");
  t.Transfer(installation_id, "installation_id");
  t.Transfer(is_editor, "is_editor");
  t.Transfer(is_fullscreen, "is_fullscreen");
  t.Transfer(is_wsar_remote, "is_wsar_remote");
  t.Transfer(is_ar_app, "is_ar_app");
  t.Transfer(localprojectid, "localprojectid");
  t.Transfer(os_family, "os_family");
  t.Transfer(os, "os");
  t.Transfer(platform, "platform");
  t.Transfer(platformid, "platformid");
  t.Transfer(appid, "appid");
  t.Transfer(screen_orientation, "screen_orientation");
  t.Transfer(scripting_backend, "scripting_backend");
  t.Transfer(sessionid, "sessionid");
  t.Transfer(sdk_ver, "sdk_ver");
  t.Transfer(sdk_ver_full, "sdk_ver_full");
  t.Transfer(vr_device_name, "vr_device_name");
  t.Transfer(vr_device_model, "vr_device_model");
  t.Transfer(counter, "counter");
  t.Transfer(has_managed_exception, "has_managed_exception");
  // The flag is transferred first because, when reading, this test must see the value just loaded
  // and not the one from before. With false in the text the sub-record is passed over and keeps
  // what it held.
  if (has_managed_exception) t.Transfer(managed_exception, "managed_exception");
  t.Transfer(has_native_crash, "has_native_crash");
  if (has_native_crash) t.Transfer(native_crash, "native_crash");
  t.Transfer(has_android_anr_record, "has_android_anr_record");
  if (has_android_anr_record) t.Transfer(android_anr_record, "android_anr_record");
  // The two lists have no flag: they are transferred even when empty.
  t.Transfer(log_messages, "log_messages");
  t.Transfer(user_metadata, "user_metadata");
}
