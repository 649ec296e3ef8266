// The sub-records of the analytics crash details, with their JSON form (written and read through
// the same Transfer members).
#pragma once
#include <cstdint>
#include <type_traits>

#include "FoundationUse.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"


// One frame of a stack. module_index is the position of the frame's module in the module array of
// the same record, so that array must not be reordered.
struct BaseStackFrameData {
  static const char* GetTypeString() { return "BaseStackFrameData"; }
  uint64_t instruction_addr = 0;
  uint32_t module_index = 0;
  EngineString function_name;

  template <class T>
  void Transfer(T& t) {
    t.Transfer(instruction_addr, "instruction_addr");
    t.Transfer(module_index, "module_index");
    // An empty name is left out of the written form.
    if (!std::is_same_v<T, JSONWrite> || !function_name.empty()) t.Transfer(function_name, "function_name");
  }
};

// Reverses the frames in place: stored innermost first, written outermost first.
void ReverseStackFrames(EngineArray<BaseStackFrameData>& frames);

// One thread with its exception and frames. Writing and reading each reverse the frames once, so a
// record that is read and written again keeps its order: A, B, C in memory is written as C, B, A
// and read back as A, B, C.
struct ThreadInfoData {
  static const char* GetTypeString() { return "ThreadInfoData"; }
  ThreadInfoData();
  uint32_t thread_id = 0;
  uint64_t exception_code = 0;
  uint64_t exception_address = 0;
  EngineArray<BaseStackFrameData> stacktrace;

  template <class T>
  void Transfer(T& t) {
    t.Transfer(thread_id, "thread_id");
    t.Transfer(exception_code, "exception_code");
    t.Transfer(exception_address, "exception_address");
    if constexpr (std::is_same_v<T, JSONWrite>) {
      // Reverses a copy, because the same record is written many times; reversing the member
      // itself would flip the order with each write.
      EngineArray<BaseStackFrameData> reversed(stacktrace);
      ReverseStackFrames(reversed);
      t.Transfer(reversed, "stacktrace");
    } else {
      t.Transfer(stacktrace, "stacktrace");
      ReverseStackFrames(stacktrace);
    }
  }
};

// One module that frames refer to by index. It stores its own position as well, so the number can
// be matched in the written form.
struct ModuleData {
  static const char* GetTypeString() { return "ModuleData"; }
  uint64_t image_addr = 0;
  EngineString code_file;
  EngineString debug_file;
  EngineString debug_id;
  uint64_t index = 0;
  bool managed = false;
  bool is_flare_cache = false;
  bool is_package_cache = false;
  bool has_guid_in_name = false;
  // Working texts of the builder; not part of the JSON form.
  EngineString image_file_name;
  EngineString image_path;
  EngineString pdb_file_name;
  EngineString pdb_path;

  template <class T>
  void Transfer(T& t) {
    // The flag travels as text. When writing, the text passes through and the comparison gives the
    // same flag back; when reading, a type other than "managed" clears it.
    EngineString type(managed ? "managed" : "native");
    t.Transfer(type, "type");
    managed = type == "managed";
    t.Transfer(image_addr, "image_addr");
    t.Transfer(debug_id, "debug_id");
    t.Transfer(code_file, "code_file");
    t.Transfer(debug_file, "debug_file");
    t.Transfer(index, "index");
    t.Transfer(is_flare_cache, "is_flare_cache");
    t.Transfer(is_package_cache, "is_package_cache");
    t.Transfer(has_guid_in_name, "has_guid_in_name");
  }
};

struct StageTimingData {
  static const char* GetTypeString() { return "StageTimingData"; }
  int32_t stage = 0;
  uint32_t stage_duration_ms = 0;

  template <class T>
  void Transfer(T& t) {
    t.Transfer(stage, "stage");
    t.Transfer(stage_duration_ms, "stage_duration_ms");
  }
};

// KVTCrashDetails::Transfer leaves this whole object out of the written form when job_id is empty.
struct CIInfoData {
  static const char* GetTypeString() { return "CIInfoData"; }
  EngineString job_id;

  template <class T>
  void Transfer(T& t) {
    t.Transfer(job_id, "job_id");
  }
};
