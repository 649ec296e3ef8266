/*
 * Creates the report record with a fresh id, turns it into JSON text, and reduces a native crash
 * to a stable hash. Both the JSON text and the hash follow a fixed order of fields, so reordering
 * either one changes the result for the same crash. The id check works on text alone and knows
 * nothing of the record.
 */
#include "CrashReportEvent.h"

#include <mbedtls/sha256.h>
#include <objbase.h>

#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "Runtime/Utilities/Word.h"

CrashReportEvent::CrashReportEvent()
    : build_tags(kMemReportArray), enabled_vr_devices(kMemReportArray), log_messages(kMemReportArray),
      user_metadata(kMemReportArray) {
  GUID guid = {};
  CoCreateGuid(&guid);
  client_report_id = GuidToHexText(guid, kMemDefault);
}

EngineString CrashReportEvent::ToJSONString() {
  JSONWrite writer;
  Transfer(writer);
  EngineString text(kMemTempAlloc);
  writer.ToString(text);
  return text;
}

bool Thread::AddFrame(const StackFrame& frame) {
  if (frames.size() >= kMaxFrames) return false;
  frames.push_back(frame);
  return true;
}

EngineString ComputeCrashHash(const NativeCrash& crash) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  mbedtls_sha256_starts_ret(&sha, 0);
  size_t counted = 0;
  for (const Thread& thread : crash.threads) {
    if (!thread.crashed) continue;
    for (const StackFrame& frame : thread.frames) {
      // A frame needs both conditions to count: it is native and includeInHash was set on it
      // beforehand.
      if (frame.managed || !frame.includeInHash) continue;
      ++counted;
      mbedtls_sha256_update_ret(&sha, (const unsigned char*)frame.image_uuid.c_str(), frame.image_uuid.size());
      mbedtls_sha256_update_ret(&sha, (const unsigned char*)frame.image_name.c_str(), frame.image_name.size());
      unsigned char pc[8];
      // Lowest byte first, whatever the machine's byte order: 0x1234 is hashed as 34 12 00 00 00
      // 00 00 00.
      for (int i = 0; i < 8; ++i) pc[i] = (unsigned char)(frame.relative_pc >> (8 * i));
      mbedtls_sha256_update_ret(&sha, pc, sizeof pc);
      mbedtls_sha256_update_ret(&sha, (const unsigned char*)frame.pdb_name.c_str(), frame.pdb_name.size());
    }
  }
  unsigned char digest[32];
  mbedtls_sha256_finish_ret(&sha, digest);
  mbedtls_sha256_free(&sha);
  // SHA-256 of no input is not zero, so this case needs its own result. It comes after the context
  // is freed.
  if (counted == 0) return EngineString(std::string(64, '0'), kMemDefault);
  EngineString text = HexEncode(digest, sizeof digest);
  return EngineString(text, kMemDefault);
}

bool IsSafeReportId(const EngineString& id) {
  if (id.size() == 0) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id.c_str()[i];
    // Dots, slashes and colons fall outside the set, so "a-1_B" passes and "../a" fails at its
    // first character.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
