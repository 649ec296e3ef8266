/*
 * Checks the defaults of a fresh handler state and the ring that keeps the newest log messages.
 * The ring tests share one naming scheme: RecordRange records messages m1, m2 and so on, Range
 * builds the texts expected to survive, and Texts reads the ring back through Snapshot, oldest
 * first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CrashHandlerState.h"

namespace {

std::vector<std::string> Texts(LogMessageRing& ring) {
  std::vector<std::string> out;
  EngineArray<LogMessage> snapshot = ring.Snapshot();
  for (size_t i = 0; i < snapshot.size(); ++i) out.emplace_back(snapshot[i].message.c_str());
  return out;
}

// Both ends are included, and a first above last gives an empty list. RecordRange follows the same
// rule, so a table row with recordedAfter 0 records nothing more.
std::vector<std::string> Range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

void RecordRange(LogMessageRing& ring, int first, int last) {
  for (int i = first; i <= last; ++i) {
    std::string text = "m" + std::to_string(i);
    ring.Record(text.data(), text.size(), (uint64_t)i, i, (int16_t)i);
  }
}

TEST(CrashHandlerState, FreshStateHasTheDefaults) {
  CrashHandlerState state;
  EXPECT_EQ(state.appName, "<unknown>");
  EXPECT_EQ(state.info, "<not set>");
  EXPECT_TRUE(state.showDialog);
  EXPECT_FALSE(state.isEditor);
  EXPECT_EQ(state.logMessages.SlotCount(), 10u);
  EXPECT_TRUE(Texts(state.logMessages).empty());
  EXPECT_FALSE(state.GetReportJson().has_value());
  // Metadata keeps one value per key, so the second assignment is the one GetReportJson returns.
  state.metadata["ReportJson"] = "{}";
  state.metadata["ReportJson"] = "{\"a\":1}";
  EXPECT_EQ(state.GetReportJson().value_or(""), "{\"a\":1}");
}

TEST(LogMessageRing, KeepsTheNewestMessagesInOrder) {
  struct Case {
    const char* what;
    int recorded;       // messages m1..mN recorded before the resize
    // Zero cannot stand for "no resize", since resizing to zero slots is a case of its own.
    uint32_t resizeTo;  // 0xFFFFFFFF: no resize
    int recordedAfter;  // messages recorded after it (numbered on)
    uint32_t slots;
    std::vector<std::string> expected;
  };
  // Shrinking drops the oldest: ten messages cut to five slots leave m6 to m10, and m11 then
  // pushes out m6. A request for 80 slots is capped at 50, so of 10 + 45 = 55 messages m6 to m55
  // remain.
  const Case cases[] = {
      {"twelve into ten", 12, 0xFFFFFFFFu, 0, 10, Range(3, 12)},
      {"three, then five slots, then two more", 3, 5, 2, 5, Range(1, 5)},
      {"ten, then five slots", 10, 5, 0, 5, Range(6, 10)},
      {"ten, then five slots, then one more", 10, 5, 1, 5, Range(7, 11)},
      {"eighty gives fifty", 10, 80, 45, 50, Range(6, 55)},
      {"zero slots record nothing", 4, 0, 3, 0, {}},
  };
  for (const auto& c : cases) {
    LogMessageRing ring;
    RecordRange(ring, 1, c.recorded);
    if (c.resizeTo != 0xFFFFFFFFu) ring.Resize(c.resizeTo);
    RecordRange(ring, c.recorded + 1, c.recorded + c.recordedAfter);
    EXPECT_EQ(ring.SlotCount(), c.slots) << c.what;
    EXPECT_EQ(Texts(ring), c.expected) << c.what;
  }
}

TEST(LogMessageRing, ResizeToTheSameCapKeepsEverything) {
  LogMessageRing ring;
  ring.Resize(80);
  // Fifty messages fill the ring exactly, so the later m51 must push out m1 and nothing else.
  RecordRange(ring, 1, 50);
  ring.Resize(80);  // still 50 slots: nothing may be lost and the next record lands in a slot
  EXPECT_EQ(Texts(ring), Range(1, 50));
  RecordRange(ring, 51, 51);
  EXPECT_EQ(Texts(ring), Range(2, 51));
}

TEST(LogMessageRing, CutsLongMessagesAndKeepsTheFields) {
  LogMessageRing ring;
  std::string longText(1500, 'x');
  // The text is cut to 1024 bytes. The timestamp does not fit in 32 bits and the type is negative,
  // so a narrowed or unsigned field would show.
  ring.Record(longText.data(), longText.size(), 123456789012345ull, 77, -1);
  EngineArray<LogMessage> snapshot = ring.Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].message.size(), 1024u);
  EXPECT_EQ(snapshot[0].timestamp, 123456789012345ull);
  EXPECT_EQ(snapshot[0].framecount, 77);
  EXPECT_EQ(snapshot[0].type, -1);
  EXPECT_EQ(snapshot.get_memory_label(), kMemReportArray);
}

}  // namespace
