// The audio decoder: how decoded packets join the queue (snaps, the overlap at the start, seek
// targets), windows pulled across packet edges and past the end, the format wait on the
// counter, and the decode thread on real files.
#include <stdexcept>

#include "AudioTestSupport.h"

using namespace audio_test;

namespace {

// Checks the decoder at two levels. The packet tests mostly play the decode thread themselves:
// IdleDecoder gives a decoder without one, packets go in through BeginAudioSeek and
// AcceptDecodedPacket, and the results are read from the queue or through PullPcmWindow. The
// AudioDecoderThread tests run the real thread on media files and poll for its progress. Errors
// arrive as exceptions, which ErrorOf turns into text so that a test can compare it, with "" for
// none.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The firsts and frame counts of the queued packets.
std::vector<std::pair<int64_t, size_t>> Queue(AudioDecoder& d) {
  std::vector<std::pair<int64_t, size_t>> out;
  // std::mutex isn't recursive, so a caller must not already hold the lock.
  std::lock_guard<std::mutex> g(d.lock);
  for (const PcmPacket& p : d.queue) out.emplace_back(p.first, p.samples.size() / d.channels);
  return out;
}

struct Fed {
  int64_t stamp;  // timestamp frame
  size_t frames;
};

// Feeds packets after a seek to `target` and returns the error text ("" when none).
std::string Feed(AudioDecoder& d, AudioDecodeState& state, int64_t target, const std::vector<Fed>& packets,
                 bool endOfStream) {
  RequestAudioSeek(d, target);
  BeginAudioSeek(d, state);
  // The first throw ends the feeding, so the packets after it are not delivered.
  return ErrorOf([&] {
    for (size_t i = 0; i < packets.size(); ++i) {
      const bool last = i + 1 == packets.size();
      // The end-of-stream flag travels with the last packet, so an empty list signals no end. The
      // time is worked out for 48 kHz: stamp 480000 becomes 100000000, or 10 s.
      AcceptDecodedPacket(d, state, Packet(packets[i].stamp, packets[i].frames, d.channels),
                          last && endOfStream ? MF_SOURCE_READERF_ENDOFSTREAM : 0, packets[i].stamp * 10000000 / 48000);
    }
  });
}

TEST(AudioDecoderPackets, ContiguityRules) {
  using Q = std::vector<std::pair<int64_t, size_t>>;
  struct Case {
    const char* what;
    int64_t target;
    std::vector<Fed> packets;
    Q queued;
    std::string error;
  };
  // A packet is held back until its successor or the end of the stream arrives. Stamp 1025 is one
  // frame off the expected 1024 and is moved there, while 2050 against 2048 throws with packet
  // 1024 still held, so the queue shows just the first. After a seek, a packet that ends at the
  // target is dropped (456000 + 24000 = 480000), and one that contains it is kept whole (479000 +
  // 2000).
  const Case cases[] = {
      {"exact packets", 0, {{0, 1024}, {1024, 1024}, {2048, 512}}, Q{{0, 1024}, {1024, 1024}, {2048, 512}}, ""},
      {"one frame late and one early are snapped",
       0,
       {{0, 1024}, {1025, 1024}, {2048, 1024}},
       Q{{0, 1024}, {1024, 1024}, {2048, 1024}},
       ""},
      {"two frames off",
       0,
       {{0, 1024}, {1024, 1024}, {2050, 100}},
       Q{{0, 1024}},
       "audio packet timestamps are not contiguous: pendingFirst=1024 expected=2048 next=2050 nextFrames=100"},
      {"two packets stamped 0: the first is dropped", 0, {{0, 1024}, {0, 1024}, {1024, 10}}, Q{{0, 1024}, {1024, 10}},
       ""},
      {"first packet overlaps the next: its front is cut", 0, {{0, 1024}, {600, 424}}, Q{{0, 600}, {600, 424}}, ""},
      {"seek to 10 s at 48 kHz: packets ending at the target are dropped",
       480000,
       {{432000, 24000}, {456000, 24000}, {480000, 1000}, {481000, 1000}},
       Q{{480000, 1000}, {481000, 1000}},
       ""},
      {"seek target inside a packet", 480000, {{479000, 2000}, {481000, 1000}}, Q{{479000, 2000}, {481000, 1000}}, ""},
      {"first packet kept starts after the target",
       480000,
       {{480500, 1000}, {481500, 10}},
       Q{},
       "audio seek skipped requested sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioDecoder* d = IdleDecoder(48000, 2);
    AudioDecodeState state;
    EXPECT_EQ(Feed(*d, state, c.target, c.packets, true), c.error);
    EXPECT_EQ(Queue(*d), c.queued);
    StopAudioDecoder(d);
  }
}

TEST(AudioDecoderPackets, TheOverlapCutKeepsTheFirstPacketsTail) {
  AudioDecoder* d = IdleDecoder(48000, 1);
  AudioDecodeState state;
  BeginAudioSeek(*d, state);
  AcceptDecodedPacket(*d, state, Packet(0, 10, 1, 100), 0, 0);
  // The first packet has to end at frame 4 but holds 10 frames, so its first 6 go and values 106
  // to 109 become frames 0 to 3.
  AcceptDecodedPacket(*d, state, Packet(4, 10, 1, 200), MF_SOURCE_READERF_ENDOFSTREAM, 833);
  {
    std::lock_guard<std::mutex> g(d->lock);
    ASSERT_EQ(d->queue.size(), 2u);
    EXPECT_EQ(d->queue[0].samples, (std::vector<float>{106, 107, 108, 109}));
  }
  StopAudioDecoder(d);
}

TEST(AudioDecoderPackets, SeekPositionsTheReaderOneSecondEarlier) {
  EXPECT_EQ(AudioPreRollPosition(480000, 48000), 90000000);
  // 30000 frames are 0.625 s, less than the pre-roll, so the position stops at 0.
  EXPECT_EQ(AudioPreRollPosition(30000, 48000), 0);
  // 44101 frames come to 10000226.76 units, cut to 10000226. FrameFromTime has to round, not
  // truncate, to get from such a shortened time back to its frame.
  EXPECT_EQ(AudioPreRollPosition(88200 + 1, 44100), 10000000 * 44101LL / 44100);
  EXPECT_EQ(FrameFromTime(100000000, 48000), 480000);
  EXPECT_EQ(FrameFromTime(226, 44100), 1);  // 0.9966 frames rounds to 1
}

TEST(AudioDecoderPackets, PullWindowsAcrossPacketEdgesAndPastTheEnd) {
  AudioDecoder* d = IdleDecoder(48000, 2);
  AudioDecodeState state;
  float out[2 * 30000];
  size_t count = 99;
  // Nothing of this seek has arrived yet.
  BeginAudioSeek(*d, state);
  EXPECT_FALSE(PullPcmWindow(*d, 0, 10, out, &count));

  AcceptDecodedPacket(*d, state, Packet(0, 100, 2, 0), 0, 0);
  AcceptDecodedPacket(*d, state, Packet(100, 100, 2, 1000), 0, 0);
  AcceptDecodedPacket(*d, state, Packet(200, 100, 2, 2000), 0, 0);  // pending: not queued yet
  // Frames 90..110 span the first two packets.
  ASSERT_TRUE(PullPcmWindow(*d, 90, 20, out, &count));
  EXPECT_EQ(count, 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[2 * i], 180.0f + 2 * i);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(out[2 * i], 1000.0f + 2 * (i - 10));
  EXPECT_EQ(out[39], 1019.0f);
  // The first packet has been consumed; what lies past the queue is not ready.
  EXPECT_EQ(Queue(*d), (std::vector<std::pair<int64_t, size_t>>{{100, 100}}));
  EXPECT_FALSE(PullPcmWindow(*d, 150, 100, out, &count));
  // Frame 50 went with the consumed first packet and won't come again in this seek, so the pull
  // throws where false would make a caller retry forever.
  EXPECT_EQ(ErrorOf([&] { PullPcmWindow(*d, 50, 10, out, &count); }), "requested PCM not retained in queue");

  // The stream ends 0.2 s into a 0.5 s window: 0.2 s of frames, then zeros.
  AcceptDecodedPacket(*d, state, Packet(300, 9430, 2, 5000), MF_SOURCE_READERF_ENDOFSTREAM, 0);
  ASSERT_TRUE(PullPcmWindow(*d, 110, 20, out, &count));
  // Filled with a marker, so that zeros past the end must have been written by the pull.
  for (float& v : out) v = 7;
  ASSERT_TRUE(PullPcmWindow(*d, 130, 24000, out, &count));
  // The stream ends at frame 300 + 9430 = 9730, and 9730 - 130 = 9600. `count` gives the real
  // frames, not the window size.
  EXPECT_EQ(count, 9600u);
  EXPECT_EQ(out[0], 1060.0f);
  EXPECT_EQ(out[2 * 9600 - 1], 5000.0f + 9430 * 2 - 1);
  for (size_t i = 2 * 9600; i < 2 * 24000; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // After the end everything is silence.
  ASSERT_TRUE(PullPcmWindow(*d, 9730, 10, out, &count));
  EXPECT_EQ(count, 0u);

  // A seek past the end: nothing is pushed, and the end of the stream gives zeros.
  EXPECT_EQ(Feed(*d, state, 20000, {{0, 9600}}, true), "");
  ASSERT_TRUE(PullPcmWindow(*d, 20000, 10, out, &count));
  EXPECT_EQ(count, 0u);
  StopAudioDecoder(d);
}

TEST(AudioDecoderPackets, ErrorsReachThePullersAndTheFormatWaiters) {
  AudioDecoder* d = IdleDecoder(48000, 2);
  d->error = "audio decode callback: HRESULT=0x80004005";
  float out[20];
  size_t count = 0;
  EXPECT_EQ(ErrorOf([&] { PullPcmWindow(*d, 0, 10, out, &count); }), d->error);
  EXPECT_EQ(ErrorOf([&] { WaitForAudioFormat(*d); }), d->error);
  d->error.clear();
  EXPECT_EQ(WaitForAudioFormat(*d), 48000u);
  StopAudioDecoder(d);

  for (uint32_t channels : {0u, 9u}) {
    EXPECT_EQ(ErrorOf([&] { StopAudioDecoder(StartAudioDecoder(Fixture("aac_440.m4a"), channels)); }),
              "invalid audio stream configuration");
  }
}

TEST(AudioDecoderPackets, FormatWaitGivesUpAfterFiveSecondsOfTheCounter) {
  AudioDecoder* d = IdleDecoder(48000, 2);
  // IdleDecoder marks the format as negotiated, which would end the wait at once.
  d->negotiated = 0;
  EXPECT_EQ(GivesUpAfterCounterSeconds(5, [&] { WaitForAudioFormat(*d); }), "audio format negotiation timeout");
  StopAudioDecoder(d);
  // This is a plain TEST without AudioTest's TearDown, so the frozen counter has to be released
  // here or it would carry over into later tests.
  wincompat::testing::ClearPerformanceCounter();
}

class AudioDecoderThread : public AudioTest {};

TEST_F(AudioDecoderThread, RunsAtMostThirtyOnePacketsOfAtMostOneSecondAhead) {
  wt::SetAudioFramesPerSample(1024);
  AudioDecoder* d = StartAudioDecoder(Fixture("aac_440.m4a"), 2);
  EXPECT_EQ(WaitForAudioFormat(*d), 48000u);
  ASSERT_TRUE(Eventually([&] { return Queue(*d).size() == kMaxQueuedPcmPackets; }));
  {
    std::lock_guard<std::mutex> g(d->lock);
    EXPECT_TRUE(d->error.empty()) << d->error;
    // Shows that reading paused because the queue was full, not because the file ended.
    EXPECT_FALSE(d->endOfStream);
  }
  // Pulling frees room and the decoder reads on, never past the bound.
  float out[2 * 4096];
  size_t count = 0;
  int64_t next = 0;
  for (int i = 0; i < 40; ++i) {
    // A window that isn't ready is asked for again at the same `next`, which moves on after a
    // success. The 40 windows cover 163840 frames, about 3.4 s at 48 kHz.
    ASSERT_TRUE(Eventually([&] { return PullPcmWindow(*d, next, 4096, out, &count); }));
    next += 4096;
    EXPECT_LE(Queue(*d).size(), kMaxQueuedPcmPackets);
  }
  StopAudioDecoder(d);

  // A packet of more than a second ends the audio.
  wt::SetAudioFramesPerSample(48001);
  d = StartAudioDecoder(Fixture("aac_440.m4a"), 2);
  ASSERT_TRUE(Eventually([&] {
    // The decode thread runs while this polls, so the error text is read under the lock.
    std::lock_guard<std::mutex> g(d->lock);
    return !d->error.empty();
  }));
  EXPECT_EQ(d->error, "invalid or oversized decoded audio packet");
  StopAudioDecoder(d);
}

TEST_F(AudioDecoderThread, SetUpFailuresNameTheirStep) {
  // StartAudioDecoder is called outside ErrorOf: these failures are expected from
  // WaitForAudioFormat, with the failed step in front of the HRESULT. The third case gets the
  // E_FAIL injected below.
  struct Case {
    const char* file;
    const char* fail;
    std::string error;
  } cases[] = {
      {"missing.flac", nullptr, "open audio reader: HRESULT=0x80070002"},
      {"bframes.mp4", nullptr, "select audio stream: HRESULT=0xC00D36B3"},
      {"tone_1k.flac", "IMFSourceReader::SetCurrentMediaType", "decoded audio format: HRESULT=0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Armed before the start, since the new thread may reach the call at once.
    if (c.fail) wt::FailCall(c.fail, 1, (uint32_t)E_FAIL);
    AudioDecoder* d = StartAudioDecoder(Fixture(c.file), 2);
    EXPECT_EQ(ErrorOf([&] { WaitForAudioFormat(*d); }), c.error);
    StopAudioDecoder(d);
    wt::ClearFailures();
  }
}

}  // namespace
