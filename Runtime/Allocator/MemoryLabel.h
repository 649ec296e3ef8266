// Memory categories of the engine's containers. A label never selects another heap: it only
// decides whether a buffer may change hands between two containers (equal labels: take it over;
// different labels: copy and free).
#pragma once
#include <cstdint>

typedef uint16_t MemoryLabel;

enum : MemoryLabel {
  kMemNewDelete = 0,          // the global allocation operators
  kMemTempAlloc = 1,          // formatted text, log scratch strings, the init snapshot
  kMemLibrary = 9,            // library holders of the lazily created globals
  kMemRepositoryRoot = 10,    // the repository-root singleton
  kMemTempCleanup = 16,       // the snapshot of the cleanup pass
  kMemFileSystem = 62,        // the virtual file system and its strings
  kMemDefault = 75,           // strings of records and file handlers
  kMemReportArray = 77,       // arrays of the report records
  kMemCrashPipeline = 78,     // maps of the crash pipeline
  kMemReportMap = 116,        // maps of the crash report record, the log ring
};
