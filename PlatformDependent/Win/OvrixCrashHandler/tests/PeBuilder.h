// Small PE32+ files for the PDB identity tests: one ".rdata" section holding the debug directory
// and its CodeView record, with every field the reader looks at open to damage.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct PeFile {
  uint32_t lfanew = 0x80;
  uint16_t sections = 1;
  uint32_t debugRva = 0x1000;
  uint32_t debugSize = 28;
  bool otherEntryFirst = false;  // a POGO entry before the CodeView one
  uint32_t rawData = 0;          // 0: the record right after the directory
  const char* signature = "RSDS";
  std::string pdbPath = "C:\\build\\Player.pdb";
  bool terminatePath = true;
  size_t cutTo = 0;  // 0: the whole file

  static constexpr uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  static constexpr uint32_t kAge = 0x2A;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(0x400, 0);
    auto put16 = [&](size_t at, uint16_t v) { if (at + 2 <= b.size()) memcpy(&b[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { if (at + 4 <= b.size()) memcpy(&b[at], &v, 4); };
    b[0] = 'M';
    b[1] = 'Z';
    put32(60, lfanew);
    const size_t nt = lfanew;
    if (nt + 4 <= b.size()) memcpy(&b[nt], "PE\0\0", 4);
    put16(nt + 4, 0x8664);
    put16(nt + 6, sections);
    put16(nt + 20, 240);
    const size_t optional = nt + 24;
    put16(optional, 0x20B);
    put32(optional + 108, 16);
    put32(optional + 112 + 6 * 8, debugRva);
    put32(optional + 112 + 6 * 8 + 4, debugSize + (otherEntryFirst ? 28 : 0));
    const size_t section = optional + 240;
    if (section + 8 <= b.size()) memcpy(&b[section], ".rdata", 6);
    put32(section + 8, 0x200);
    put32(section + 12, 0x1000);
    put32(section + 16, 0x200);
    put32(section + 20, 0x200);
    size_t entry = 0x200;
    if (otherEntryFirst) {
      put32(entry + 12, 13);
      put32(entry + 24, 0x300);
      entry += 28;
    }
    const size_t record = rawData ? rawData : entry + 28;
    put32(entry + 12, 2);
    put32(entry + 16, (uint32_t)(24 + pdbPath.size() + 1));
    put32(entry + 24, (uint32_t)record);
    if (record + 24 + pdbPath.size() + 1 <= b.size()) {
      memcpy(&b[record], signature, 4);
      memcpy(&b[record + 4], kGuid, 16);
      put32(record + 20, kAge);
      memcpy(&b[record + 24], pdbPath.data(), pdbPath.size());
    }
    if (!terminatePath) {
      // The path runs to the end of the file.
      const size_t at = record + 24;
      for (size_t i = at; i < b.size(); ++i) b[i] = (uint8_t)'x';
    }
    if (cutTo) b.resize(cutTo);
    return b;
  }
};
