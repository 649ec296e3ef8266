// What a stack walk reports: one frame record, and the listener interface that the report's frame
// recorder and the analytics details implement.
#pragma once
#include <cstdint>

#include "FoundationUse.h"

enum CallstackEntryKind : int {
  kCallstackFirstEntry = 0,
  kCallstackNextEntry = 1,
  kCallstackLastEntry = 2,  // the end marker: the frame as it stood when the walk ended
};

struct CallstackFrame {
  uint64_t address;
  char name[2048];
  char undecoratedName[2048];
  char undecoratedFullName[2048];
  uint64_t offsetFromSymbol;
  uint32_t offsetFromLine;
  uint32_t lineNumber;
  char lineFileName[2048];
  const char* symbolTypeText;
  char moduleName[2048];
  uint64_t imageBase;
  char loadedImageName[2048];
  uint32_t managed;
  char debugId[41];
  char pdbPath[2048];
  char imagePath[2048];
};

class CallstackListener {
 public:
  virtual ~CallstackListener() = default;
  virtual void OnError(const char* operation, const char* message, uint64_t address) = 0;
  virtual void OnOutput(const char* text) = 0;
  virtual void OnCallstackEntry(int kind, const CallstackFrame& frame) = 0;
  virtual void OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) = 0;
  virtual void OnThreadEnd() = 0;
};
