// A session's audio decoder: the file's first audio stream decoded on its own thread to
// interleaved float PCM at the file's rate, kept as a queue of packets whose frame ranges are
// exactly contiguous, and pulled by the audio output in windows of absolute frame indices.
#pragma once
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SampleMailbox;

struct PcmPacket {
  int64_t first = 0;           // frame index of the first frame in the queue's timeline
  int64_t timestampFrame = 0;  // frame index from the sample's own time stamp
  std::vector<float> samples;  // frames × channels, interleaved
};

int64_t PacketEndFrame(const PcmPacket& packet, uint32_t channels);

using PcmQueue = std::deque<PcmPacket>;

struct AudioDecoder {
  std::mutex lock;
  std::condition_variable condition;  // the decode thread, the format waiters, the pullers' refills
  SampleMailbox* mailbox = nullptr;
  PcmQueue queue;
  std::thread thread;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint64_t> seekGeneration{1};
  uint64_t pushedGeneration = 0;  // the seek generation of the last packet pushed
  int64_t seekTargetFrame = 0;
  uint8_t endOfStream = 0;
  std::string error;
  uint32_t sourceRate = 0;
  uint32_t channels = 0;
  uint8_t negotiated = 0;
};

// What the decode thread keeps between reads.
struct AudioDecodeState {
  uint64_t handledGeneration = 0;  // 0, so the thread seeks to frame 0 before its first read
  int64_t target = 0;
  PcmPacket pending;
  bool hasPending = false;
};

// The decoder runs at most this many packets ahead of the pulls.
constexpr size_t kMaxQueuedPcmPackets = 31;

// The frame index of a Media Foundation time (100 ns) at `rate`.
int64_t FrameFromTime(LONGLONG time, uint32_t rate);
// Where the reader is placed for a seek to `target`: one second before it, clamped at 0, in 100 ns.
LONGLONG AudioPreRollPosition(int64_t target, uint32_t rate);

// Starts the decode thread for the file at `path`, delivering `channels` channels (1 to 8).
AudioDecoder* StartAudioDecoder(const std::basic_string<WCHAR>& path, uint32_t channels);
// Waits up to 5 s (on the performance counter) for the decoder's format; returns its rate.
uint32_t WaitForAudioFormat(AudioDecoder& decoder);
// Copies frames [a, a + n) into `out` (n × channels floats). False while they are not decoded
// yet; at the end of the stream the frames past it are zeros and `count` says how many are real.
bool PullPcmWindow(AudioDecoder& decoder, int64_t a, size_t n, float* out, size_t* count);
// Asks the decode thread to restart at frame `target`: the queue is emptied at once, and pulls
// wait for the first packet of the new seek.
void RequestAudioSeek(AudioDecoder& decoder, int64_t target);
// Stops and joins the decode thread and frees the decoder.
void StopAudioDecoder(AudioDecoder* decoder);

// The decode thread's handling of a seek request and of a read result, apart from Media
// Foundation; both take the decoder's lock.
// Takes the current seek generation and target, empties the queue and forgets the pending packet.
void BeginAudioSeek(AudioDecoder& decoder, AudioDecodeState& state);
// Takes a decoded packet (its first and timestamp frame set from the sample's time) with the
// read's stream flags and the sample's time; a seek asked for since the read drops it.
void AcceptDecodedPacket(AudioDecoder& decoder, AudioDecodeState& state, PcmPacket packet, DWORD streamFlags,
                         LONGLONG sampleTime);
