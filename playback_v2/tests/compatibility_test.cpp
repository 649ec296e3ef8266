// Compatibility copy jobs through their exports: the MP4 files of both modes as ffprobe and ffmpeg
// read them, the job limit and ids, cancels at each stage, every failure text, and what happens to
// a file already at the output path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CompatibilityJobs.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"

namespace fs = std::filesystem;
namespace wt = wincompat::testing;

namespace {

std::string Fixture(const std::string& name) { return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name; }

// Returns only what the command wrote to standard output. A command that fails is not reported as
// such; it shows as empty or short output, so callers must check for that.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  // Appending by count keeps zero bytes, which the raw pictures read through here can contain.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The named entries of one stream ("v:0", "a:0") or of the container ("format"), as ffprobe reads them.
std::map<std::string, std::string> Probe(const std::string& file, const std::string& what) {
  const std::string entries = "codec_name,width,height,sample_rate,channels,channel_layout,duration,nb_frames";
  // The path goes into the shell command between single quotes, so it may hold spaces but not a
  // single quote.
  std::string command = what == "format" ? "ffprobe -v error -show_entries format=duration -of default=nw=1 '" + file + "'"
                                         : "ffprobe -v error -select_streams " + what + " -show_entries stream=" +
                                               entries + " -of default=nw=1 '" + file + "'";
  std::map<std::string, std::string> out;
  // A stream the file does not have prints no lines, so the map stays empty and a lookup with []
  // gives "". The tests rely on this to check that a track is absent.
  std::istringstream lines(Shell(command + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=' only, so a value that contains another one stays whole.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// How many pictures the first video stream decodes to.
int Frames(const std::string& file) {
  std::string n = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                      "default=nw=1:nk=1 '" + file + "' 2>/dev/null");
  // No output becomes -1, which no real count equals. The number is followed by a newline, where
  // stoi stops.
  return n.empty() ? -1 : std::stoi(n);
}

// The first decoded picture of a file, its luma in 8 bits (the re-encode tags BT.709 colour, which
// an untagged source is not, so RGB would differ by the matrix alone).
std::string FirstFrame(const std::string& file) {
  // Gray output is one byte per pixel with no header, so two pictures of equal dimensions give
  // strings of equal length that Psnr can compare byte by byte.
  return Shell("ffmpeg -v error -nostdin -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null");
}

// Peak signal-to-noise ratio in dB over 8-bit samples. If every byte is off by 2, the mean square
// is 4 and the result is 10*log10(65025/4), about 42.1; off by 3 gives about 38.6. A limit of 40
// therefore allows a mean square error of about 6.5.
double Psnr(const std::string& a, const std::string& b) {
  // Pictures of different size, or none at all, score 0 and so fail any positive limit.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The step through unsigned char matters where char is signed: there a byte of 200 would
    // otherwise count as -56.
    double d = (double)(unsigned char)a[i] - (double)(unsigned char)b[i];
    sum += d * d;
  }
  // Identical pictures would divide by zero below.
  if (sum == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (sum / (double)a.size()));
}

// A file that cannot be opened reads as "", so a comparison with expected contents fails rather
// than throws.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls until the job has finished; bounded so that a hung job fails the test instead of hanging it.
int32_t WaitForEnd(uint64_t id) {
  // A steady clock keeps the limit right if the system time is changed during the wait.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int32_t status;
  while ((status = TXCompatibilityStatus(id)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Still 0 if the limit passed, which matches neither 1 (done) nor -1 (failed, cancelled or
  // released), so callers need no separate timeout check.
  return status;
}

// Watches the count of running jobs instead of one id. This also covers a released job, whose id
// already answers -1 while its thread is still at work.
bool WaitForNoJobs() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (CompatibilityRunningCount() != 0) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds job threads inside a call of the named API (from its nth call on) until released. The
// state is shared with the hook, which a released thread may still be leaving when the gate goes.
class Gate {
 public:
  // The hook captures its own shared_ptr and never the Gate itself, so it touches no member of a
  // destroyed object.
  Gate(const std::string& api, int nth) : api_(api), s_(std::make_shared<State>()) {
    wt::SetCallHook(api, [s = s_, nth] {
      std::unique_lock<std::mutex> l(s->m);
      // Calls are counted across all threads under the lock. With nth = 3 the first two calls pass
      // and the third is held; once the gate is open everything passes.
      if (++s->calls < nth || s->open) return;
      // Raised before the wait and never lowered, so WaitHeld cannot miss a thread that arrived
      // before it was called.
      ++s->held;
      s->cv.notify_all();
      // Waiting gives up the mutex, which lets a second job thread come in and be held as well.
      // The predicate keeps a spurious wakeup from letting a thread through early.
      s->cv.wait(l, [&] { return s->open; });
    });
  }
  // Runs also when a failed ASSERT leaves the scope early, so no job thread stays blocked and
  // TearDown can still wait for the jobs.
  ~Gate() {
    Open();
    wt::SetCallHook(api_, nullptr);
  }
  // Returns false after three minutes if fewer threads arrive, so a job that never makes the call
  // fails the test instead of hanging it.
  bool WaitHeld(int threads) {
    std::unique_lock<std::mutex> l(s_->m);
    return s_->cv.wait_for(l, std::chrono::minutes(3), [&] { return s_->held >= threads; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(s_->m);
    // Never set back to false: a gate works once, and a new stage needs a new Gate.
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    // Guards the counters and the flag below, which are shared by the test thread and the job
    // threads.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0, held = 0;
    bool open = false;
  };
  // Kept so that the destructor can take the hook off the same call.
  std::string api_;
  std::shared_ptr<State> s_;
};

// Gives each test its own output directory and a reset simulated platform, and checks afterwards
// that no job thread and no Media Foundation startup is left over.
class Compatibility : public ::testing::Test {
 protected:
  void SetUp() override {
    wt::Reset();
    wt::ResetMediaFoundation();
    // Process id and test name together keep test processes running side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("tembrix_compat_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // This must come first: a thread that still runs would hold a startup, could meet the reset
    // below, and might write into the directory while it is removed.
    EXPECT_TRUE(WaitForNoJobs());
    // Each startup must have been matched by a shutdown, on the failure and cancel paths too.
    EXPECT_EQ(wt::MediaFoundationStartups(), 0);
    wt::Reset();
    fs::remove_all(dir_);
  }
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  // A file the user already had at a path.
  std::string Precious(const std::string& name) const {
    std::string path = Out(name);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a job starts. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << "the user's own file";
    return path;
  }

  fs::path dir_;
};

// What a finished job reports.
struct Result {
  // 1 for success and -1 for failure. RunJob also gives 0 when the job was refused, or when it had
  // not ended within the time limit.
  int32_t status;
  std::string message;
};
// Runs one job from start to release on the calling thread and returns its outcome by value.
Result RunJob(const std::string& input, const std::string& output, uint32_t mode) {
  uint64_t id = TXCompatibilityStart(input.c_str(), output.c_str(), mode);
  if (id == 0) return {0, "not started"};
  // Braces evaluate from left to right, so the message is read only after the job has ended. It is
  // copied into a string here because the id answers with another text once it is released.
  Result r{WaitForEnd(id), TXCompatibilityError(id)};
  TXCompatibilityRelease(id);
  return r;
}

// Mode 0 must keep the video as it is, so its first picture has to match exactly (INFINITY). Mode
// 1 encodes it again and only has to come close. The mono 44.1 kHz source shows the difference in
// sound: mode 0 keeps its rate and layout, while mode 1 gives 48 kHz stereo.
TEST_F(Compatibility, OutputsOfBothModesReadBackAsTheSourceIs) {
  struct Case {
    const char* source;
    uint32_t mode;
    const char* videoCodec;
    const char* audioCodec;  // "" when the source has no audio
    const char* sampleRate;
    const char* channelLayout;
    double minPsnr;  // the output's first picture against the source's
  } cases[] = {
      {"h264_aac.mp4", 0, "h264", "aac", "48000", "stereo", INFINITY},
      {"h264_mono44k.mkv", 0, "h264", "aac", "44100", "mono", INFINITY},
      {"bframes.mp4", 0, "h264", "", "", "", INFINITY},
      {"h264_aac_subtitle.mp4", 0, "h264", "aac", "48000", "stereo", INFINITY},
      {"h264_aac.mp4", 1, "h264", "aac", "48000", "stereo", 40},
      {"h264_mono44k.mkv", 1, "h264", "aac", "48000", "stereo", 40},
      {"hevc10.mp4", 1, "h264", "", "", "", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " mode " + std::to_string(c.mode));
    const std::string source = Fixture(c.source), output = Out("out.mp4");
    Result r = RunJob(source, output, c.mode);
    ASSERT_EQ(r.status, 1) << r.message;
    EXPECT_EQ(r.message, "");

    auto srcVideo = Probe(source, "v:0"), outVideo = Probe(output, "v:0");
    EXPECT_EQ(outVideo["codec_name"], c.videoCodec);
    EXPECT_EQ(outVideo["width"], srcVideo["width"]);
    EXPECT_EQ(outVideo["height"], srcVideo["height"]);
    // Every picture is there, and the track lasts as long as they do (to within a frame).
    const int frames = Frames(source);
    EXPECT_EQ(Frames(output), frames);
    // The fixtures run at 25 pictures a second, so 25 frames should last 1.0 s, give or take 0.04
    // s. The extra 1e-6 covers the rounding of the printed duration.
    EXPECT_NEAR(std::stod(outVideo["duration"]), frames / 25.0, 1 / 25.0 + 1e-6);

    EXPECT_EQ(Probe(output, "s:0")["codec_name"], "") << "only the first video and audio stream are copied";
    auto outAudio = Probe(output, "a:0");
    // For a source without sound both sides are "", so this also checks that no audio track was
    // added.
    EXPECT_EQ(outAudio["codec_name"], c.audioCodec);
    if (*c.audioCodec) {
      EXPECT_EQ(outAudio["sample_rate"], c.sampleRate);
      EXPECT_EQ(outAudio["channel_layout"], c.channelLayout);
      // An AAC frame holds 1024 samples, 21.3 ms at 48 kHz and 23.2 ms at 44.1 kHz, so the
      // tolerance leaves room for about two frames of encoder padding.
      EXPECT_NEAR(std::stod(outAudio["duration"]), 1.0, 0.05);
    }

    const std::string a = FirstFrame(source), b = FirstFrame(output);
    // Without this, two failed decodes would compare as equal.
    ASSERT_FALSE(a.empty());
    if (std::isinf(c.minPsnr)) {
      // Compared with == inside EXPECT_TRUE so that a mismatch does not print two raw pictures.
      EXPECT_TRUE(a == b) << "the copy's first picture differs from the source's";
    } else {
      EXPECT_GE(Psnr(a, b), c.minPsnr);
    }
    // Every case writes to the same path; removing the file keeps one case from passing on the
    // output of the case before.
    fs::remove(output);
  }
}

// The source runs at 15 pictures a second, which differs both from the fixtures' 25 and from the
// 30 used when a source states no rate, so neither can pass for a rate taken from the source.
TEST_F(Compatibility, ReEncodingFollowsTheSourceFrameRateAndRotation) {
  const std::string plain = Out("plain.mp4"), source = Out("rotated.mp4"), output = Out("out.mp4");
  // Two commands joined by &&: the first makes the clip, the second copies its stream and adds the
  // rotation. The result is 0 only if both succeed.
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=96x64:rate=15:duration=1 -c:v "
                         "libx264 -preset ultrafast -pix_fmt yuv420p '" + plain + "' && ffmpeg -v error -nostdin -y -i '" +
                         plain + "' -c copy -metadata:s:v:0 rotate=90 '" + source + "'")
                            .c_str()),
            0);
  Result r = RunJob(source, output, 1);
  ASSERT_EQ(r.status, 1) << r.message;
  auto probe = [](const std::string& file) {
    return Shell("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate:stream_side_data=rotation "
               "-of default=nw=1 '" + file + "'");
  };
  const std::string theirs = probe(source), ours = probe(output);
  // Makes sure the source really has a rotation; otherwise the comparison below could pass with
  // none on either side.
  EXPECT_NE(theirs.find("rotation=90"), std::string::npos) << theirs;
  // Compares the whole printed text, so frame rate and rotation must both agree.
  EXPECT_EQ(ours, theirs);
}

TEST_F(Compatibility, VideoTypesOfTheReEncode) {
  // The expected bit rates fit 0.15 bits per pixel, held between 2,000,000 and 40,000,000.
  // 1920*1080*30*0.15 is 9,331,200; 320x240 at 15 gives 172,800 and is raised; 3840x2160 at 60
  // gives 74,649,600 and is cut. 30000/1001 gives 4,143,056.9, which is truncated. A missing rate
  // and one with denominator 0 both count as 30/1.
  struct Case {
    UINT32 width, height, num, den;  // num 0: no frame-rate attribute
    bool rotation;
    UINT32 bitRate, outNum, outDen;
  } cases[] = {
      {1920, 1080, 30, 1, false, 9331200, 30, 1},
      {320, 240, 15, 1, false, 2000000, 15, 1},
      {3840, 2160, 60, 1, true, 40000000, 60, 1},
      {1280, 720, 0, 0, false, 4147200, 30, 1},
      {1280, 720, 30000, 0, false, 4147200, 30, 1},
      {1280, 720, 30000, 1001, false, 4143056, 30000, 1001},
  };
  // The types are made here on the test's own thread, with no job to start Media Foundation. The
  // shutdown at the end balances this call for the check in TearDown.
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.num));
    Microsoft::WRL::ComPtr<IMFMediaType> native;
    ASSERT_EQ(MFCreateMediaType(&native), S_OK);
    native->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    native->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    MFSetAttributeSize(native.Get(), MF_MT_FRAME_SIZE, c.width, c.height);
    // Leaves the attribute out entirely for num 0, while 30000/0 is stored as it stands, so the
    // two kinds of unusable rate are tested separately.
    if (c.num) MFSetAttributeRatio(native.Get(), MF_MT_FRAME_RATE, c.num, c.den);
    if (c.rotation) native->SetUINT32(MF_MT_VIDEO_ROTATION, 270);
    auto out = MakeVideoEncoderType(native.Get());
    auto decode = MakeVideoDecoderType(native.Get());
    EXPECT_EQ(MFGetAttributeUINT32(out.Get(), MF_MT_AVG_BITRATE, 0), c.bitRate);
    UINT32 a = 0, b = 0;
    MFGetAttributeRatio(out.Get(), MF_MT_FRAME_RATE, &a, &b);
    EXPECT_EQ(a, c.outNum);
    EXPECT_EQ(b, c.outDen);
    MFGetAttributeSize(out.Get(), MF_MT_FRAME_SIZE, &a, &b);
    EXPECT_EQ(a, c.width);
    EXPECT_EQ(b, c.height);
    // The default of 1 is no valid rotation, so getting it back proves that the attribute is
    // absent and not merely 0.
    EXPECT_EQ(MFGetAttributeUINT32(out.Get(), MF_MT_VIDEO_ROTATION, 1), c.rotation ? 270u : 1u);
    // The encoder's output type and the decoder's output type must carry the same colour tags. The
    // lookups default to 0, so a tag left out fails too.
    for (IMFMediaType* t : {out.Get(), decode.Get()}) {
      EXPECT_EQ(MFGetAttributeUINT32(t, MF_MT_VIDEO_PRIMARIES, 0), 2u);
      EXPECT_EQ(MFGetAttributeUINT32(t, MF_MT_TRANSFER_FUNCTION, 0), 5u);
      EXPECT_EQ(MFGetAttributeUINT32(t, MF_MT_YUV_MATRIX, 0), 1u);
      EXPECT_EQ(MFGetAttributeUINT32(t, MF_MT_VIDEO_NOMINAL_RANGE, 0), 2u);
    }
    GUID sub{};
    decode->GetGUID(MF_MT_SUBTYPE, &sub);
    EXPECT_TRUE(sub == MFVideoFormat_NV12);
  }
  Microsoft::WRL::ComPtr<IMFMediaType> sizeless;
  ASSERT_EQ(MFCreateMediaType(&sizeless), S_OK);
  // A type without a frame size must throw, not yield a type with a size of 0x0.
  try {
    MakeVideoEncoderType(sizeless.Get());
    ADD_FAILURE() << "no failure without a frame size";
  } catch (const std::exception& e) {
    // 0xc00d36e6 is Media Foundation's code for an attribute that was not found.
    EXPECT_STREQ(e.what(), "video size (0xc00d36e6)");
  }
  EXPECT_EQ(MFShutdown(), S_OK);
}

TEST_F(Compatibility, StartRefusesBadArgumentsAndAThirdRunningJob) {
  const std::string source = Fixture("h264_aac.mp4");
  // An id of 0 means refused. A null path and an unknown mode are turned down before any job is
  // counted as running.
  EXPECT_EQ(TXCompatibilityStart(nullptr, Out("a.mp4").c_str(), 0), 0u);
  EXPECT_EQ(TXCompatibilityStart(source.c_str(), nullptr, 0), 0u);
  EXPECT_EQ(TXCompatibilityStart(source.c_str(), Out("a.mp4").c_str(), 2), 0u);
  EXPECT_EQ(CompatibilityRunningCount(), 0);
  uint64_t first, second;
  {
    // With nth = 1 the first read of either job is held, so both are certain to be running while
    // the third start is tried.
    Gate gate("IMFSourceReader::ReadSample", 1);
    first = TXCompatibilityStart(source.c_str(), Out("a.mp4").c_str(), 0);
    second = TXCompatibilityStart(source.c_str(), Out("b.mp4").c_str(), 1);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    // Waits for both threads; otherwise a job could still be on its way to the gate.
    ASSERT_TRUE(gate.WaitHeld(2));
    EXPECT_EQ(TXCompatibilityStart(source.c_str(), Out("c.mp4").c_str(), 0), 0u);
    EXPECT_EQ(CompatibilityRunningCount(), 2);
    EXPECT_EQ(TXCompatibilityStatus(first), 0);
    EXPECT_STREQ(TXCompatibilityError(first), "");
  }
  // The gate went with the scope above, so both jobs now run to their end.
  EXPECT_EQ(WaitForEnd(first), 1) << TXCompatibilityError(first);
  EXPECT_EQ(WaitForEnd(second), 1) << TXCompatibilityError(second);
  // Finished jobs stay until released; the running count limits threads, not registered jobs.
  uint64_t third = TXCompatibilityStart(source.c_str(), Out("c.mp4").c_str(), 0);
  EXPECT_EQ(third, first + 2) << "a refused start uses up no id";
  EXPECT_EQ(WaitForEnd(third), 1);
  EXPECT_EQ(TXCompatibilityStatus(first), 1);
  EXPECT_STREQ(TXCompatibilityError(first), "");
  for (uint64_t id : {first, second, third}) TXCompatibilityRelease(id);
  // A released id, the refusal value 0 and an id never given out all have to answer alike.
  for (uint64_t id : {first, (uint64_t)0, (uint64_t)99}) {
    EXPECT_EQ(TXCompatibilityStatus(id), -1);
    EXPECT_STREQ(TXCompatibilityError(id), "Compatibility operation released");
    TXCompatibilityCancel(id);  // ignored
  }
}

// Each job is stopped inside one call, cancelled there and then let go, so the cancel lands at a
// known stage without relying on timing.
TEST_F(Compatibility, CancelAtEachStage) {
  struct Case {
    const char* stage;
    const char* api;  // the job is held in its nth call while the test cancels
    // A job opens its source with the first MFCreateSourceReaderFromURL and its finished output
    // with the second, so 2 reaches the verification. For ReadSample, 3 means that two reads have
    // already gone through.
    int nth;
    int32_t status;
    const char* message;
  } cases[] = {
      {"setting up", "IMFSinkWriter::BeginWriting", 1, -1, "Compatibility copy cancelled"},
      {"copying", "IMFSourceReader::ReadSample", 3, -1, "Compatibility copy cancelled"},
      {"finalizing", "IMFSinkWriter::Finalize", 1, -1, "Compatibility copy cancelled"},
      {"verifying", "MFCreateSourceReaderFromURL", 2, -1, "Compatibility copy cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string output = Out("out.mp4");
    uint64_t id;
    {
      Gate gate(c.api, c.nth);
      id = TXCompatibilityStart(Fixture("h264_aac.mp4").c_str(), output.c_str(), 1);
      ASSERT_NE(id, 0u);
      ASSERT_TRUE(gate.WaitHeld(1));
      // Only requests the cancel, since the thread is still held. Closing this scope releases it,
      // and the job then ends with the cancelled status.
      TXCompatibilityCancel(id);
    }
    EXPECT_EQ(WaitForEnd(id), c.status);
    EXPECT_STREQ(TXCompatibilityError(id), c.message);
    EXPECT_FALSE(fs::exists(output)) << "the partial output is deleted";
    // The next case hooks another call; no thread of this job may be left to run into it.
    EXPECT_TRUE(WaitForNoJobs());
    TXCompatibilityRelease(id);
  }
  // A cancel after the job has finished changes nothing.
  const std::string output = Out("done.mp4");
  uint64_t id = TXCompatibilityStart(Fixture("h264_aac.mp4").c_str(), output.c_str(), 0);
  ASSERT_EQ(WaitForEnd(id), 1);
  TXCompatibilityCancel(id);
  EXPECT_EQ(TXCompatibilityStatus(id), 1);
  EXPECT_STREQ(TXCompatibilityError(id), "");
  // A late cancel must not delete a finished output either.
  EXPECT_TRUE(fs::exists(output));
}

TEST_F(Compatibility, AReleasedJobFinishesOnItsOwn) {
  const std::string output = Out("out.mp4");
  {
    Gate gate("IMFSourceReader::ReadSample", 1);
    uint64_t id = TXCompatibilityStart(Fixture("h264_aac.mp4").c_str(), output.c_str(), 0);
    ASSERT_TRUE(gate.WaitHeld(1));
    // The id is forgotten at once although the thread is still held, so the status is -1 while the
    // running count stays at 1.
    TXCompatibilityRelease(id);
    EXPECT_EQ(TXCompatibilityStatus(id), -1);
    EXPECT_STREQ(TXCompatibilityError(id), "Compatibility operation released");
    EXPECT_EQ(CompatibilityRunningCount(), 1);
  }
  // With the id gone, the running count is the only way to see the job end.
  ASSERT_TRUE(WaitForNoJobs());
  EXPECT_FALSE(fs::exists(output)) << "released means cancelled";
}

// Every failure the job reports, and what is left at the output path. Failures before the job's
// sink writer exists keep a file the user already had there; later ones delete the output.
TEST_F(Compatibility, FailureTextsAndTheOutputFile) {
  // The cast is needed because the hexadecimal literal does not fit a signed 32-bit value.
  const HRESULT kFail = (HRESULT)0x80004005;
  struct Case {
    const char* message;
    // FailCall fails the nth call of an API, so the number picks the step. In mode 1 the first
    // MFCreateMediaType makes the encoder's type and the second the decoder's. Mode 0 makes
    // neither, so there the first call already belongs to the verification.
    std::function<void()> arrange;  // injected failures and hooks
    const char* source;
    uint32_t mode;
    // True where the job fails before it has its sink writer; the file must then still hold the
    // user's text, not merely exist.
    bool outputKept;
  } cases[] = {
      {"compatibility COM (0x80004005)", [&] { wt::FailCall("CoInitializeEx", 1, kFail); }, "h264_aac.mp4", 0, true},
      {"compatibility Media Foundation (0x80004005)", [&] { wt::FailCall("MFStartup", 1, kFail); }, "h264_aac.mp4", 0,
       true},
      {"reader attributes (0x80004005)", [&] { wt::FailCall("MFCreateAttributes", 1, kFail); }, "h264_aac.mp4", 0,
       true},
      {"open compatibility input (0x80070002)", [] {}, "missing.mp4", 0, true},
      {"open MP4 output (0x80004005)", [&] { wt::FailCall("MFCreateSinkWriterFromURL", 1, kFail); }, "h264_aac.mp4",
       0, true},
      {"deselect streams (0x80004005)", [&] { wt::FailCall("IMFSourceReader::SetStreamSelection", 1, kFail); },
       "h264_aac.mp4", 0, false},
      {"stream type (0x80004005)", [&] { wt::FailCall("IMFSourceReader::GetNativeMediaType", 1, kFail); },
       "h264_aac.mp4", 0, false},
      {"encoder output (0x80004005)", [&] { wt::FailCall("MFCreateMediaType", 1, kFail); }, "h264_aac.mp4", 1, false},
      {"decoder output (0x80004005)", [&] { wt::FailCall("MFCreateMediaType", 2, kFail); }, "h264_aac.mp4", 1, false},
      {"video size (0xc00d36e6)",
       [] { wt::SetNativeMediaTypeEdit([](IMFMediaType* t) { t->DeleteItem(MF_MT_FRAME_SIZE); }); }, "h264_aac.mp4",
       1, false},
      {"add MP4 track (0x80004005)", [&] { wt::FailCall("IMFSinkWriter::AddStream", 1, kFail); }, "h264_aac.mp4", 0,
       false},
      {"compatibility decode format (0x80004005)",
       [&] { wt::FailCall("IMFSourceReader::SetCurrentMediaType", 1, kFail); }, "h264_aac.mp4", 0, false},
      {"compatibility encoder format (0x80004005)",
       [&] { wt::FailCall("IMFSourceReader::GetCurrentMediaType", 1, kFail); }, "h264_aac.mp4", 0, false},
      {"compatibility encoder format (0x80004005)", [&] { wt::FailCall("IMFSinkWriter::SetInputMediaType", 1, kFail); },
       "h264_aac.mp4", 1, false},
      {"select input track (0x80004005)", [&] { wt::FailCall("IMFSourceReader::SetStreamSelection", 2, kFail); },
       "h264_aac.mp4", 0, false},
      {"No video track in compatibility source", [] {}, "aac_440.m4a", 0, false},
      {"begin compatibility copy (0x80004005)", [&] { wt::FailCall("IMFSinkWriter::BeginWriting", 1, kFail); },
       "h264_aac.mp4", 0, false},
      {"read compatibility sample (0x80004005)", [&] { wt::FailCall("IMFSourceReader::ReadSample", 5, kFail); },
       "h264_aac.mp4", 0, false},
      // The picture size changes part-way, and the reader says so with the sample.
      {"changed source format (0x80004005)", [&] { wt::FailCall("IMFSourceReader::GetCurrentMediaType", 2, kFail); },
       "size_change.ts", 1, false},
      {"changed compatibility format (0x80004005)",
       [&] { wt::FailCall("IMFSinkWriter::SetInputMediaType", 2, kFail); }, "size_change.ts", 1, false},
      {"write compatibility sample (0x80004005)", [&] { wt::FailCall("IMFSinkWriter::WriteSample", 3, kFail); },
       "h264_aac.mp4", 0, false},
      {"finalize compatibility MP4 (0x80004005)", [&] { wt::FailCall("IMFSinkWriter::Finalize", 1, kFail); },
       "h264_aac.mp4", 0, false},
      {"verify compatibility copy (0x80004005)", [&] { wt::FailCall("MFCreateSourceReaderFromURL", 2, kFail); },
       "h264_aac.mp4", 0, false},
      {"verify decoder output (0x80004005)", [&] { wt::FailCall("MFCreateMediaType", 1, kFail); }, "h264_aac.mp4", 0,
       false},
      {"verify first frame (0x80004005)",
       [&] {
         // Armed only once Finalize is reached, because the copying reads samples too and would
         // use up the failure. The next read after this point is the verification's.
         wt::SetCallHook("IMFSinkWriter::Finalize", [&] { wt::FailCall("IMFSourceReader::ReadSample", 1, kFail); });
       },
       "h264_aac.mp4", 0, false},
      {"Compatibility output did not produce a decoded frame",
       [] { wt::SetCallHook("IMFSinkWriter::Finalize", [] { wt::SetEmptyReads(256); }); }, "h264_aac.mp4", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the failure or hook of the case before, which would otherwise still be armed if its
    // call was never reached.
    wt::Reset();
    wt::ResetMediaFoundation();
    // Written again for each case, since some cases delete it and the rest remove it at the end.
    const std::string output = Precious("out.mp4");
    c.arrange();
    Result r = RunJob(Fixture(c.source), output, c.mode);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(fs::exists(output), c.outputKept);
    if (c.outputKept) {
      EXPECT_EQ(ReadFile(output), "the user's own file");
    }
    // The startups can be compared with 0 only when no job thread is left that may still hold one.
    EXPECT_TRUE(WaitForNoJobs());
    EXPECT_EQ(wt::MediaFoundationStartups(), 0);
    wt::Reset();
    // Does nothing, and does not throw, when the job has already deleted the file.
    fs::remove(output);
  }
}

// The process may end while a job thread still copies: the job table, which the thread uses to
// the end, is not destroyed with the other statics.
TEST_F(Compatibility, TheProcessCanEndWhileAJobRuns) {
  // The threadsafe style runs the test program anew for the child instead of only forking it, so
  // the child does not inherit a copy of a process with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string source = Fixture("h264_aac.mp4"), output = Out("out.mp4");
  // In the child, exit runs the destructors of statics while the job threads may still be copying.
  // A crash there gives another exit status and fails the test.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 2; ++i) TXCompatibilityStart(source.c_str(), output.c_str(), 1);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Compatibility, PathsThatAreNoValidUtf8) {
  struct Case {
    // 0xff occurs nowhere in UTF-8, C0 AF spells '/' in two bytes, ED A0 80 would be U+D800, and
    // E2 82 begins a three-byte character that the dot cuts off. An empty path on either side is
    // refused with the same text.
    std::string input, output;
    bool outputKept;
  } cases[] = {
      {"", Out("out.mp4"), true},
      {Fixture("h264_aac.mp4") + "\xff", Out("out.mp4"), true},
      {Fixture("h264_aac.mp4") + "\xc0\xaf", Out("out.mp4"), true},        // overlong
      {Fixture("h264_aac.mp4") + "\xed\xa0\x80", Out("out.mp4"), true},    // a surrogate half
      {Fixture("h264_aac.mp4"), "", true},
      {Fixture("h264_aac.mp4"), Out("out\xe2\x82.mp4"), true},  // cut short
  };
  // One file serves all cases, since no case may change it; it also lies at the output path of
  // those whose input is bad.
  const std::string precious = Precious("out.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    Result r = RunJob(c.input, c.output, 0);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.message, "Invalid UTF-8 path");
    EXPECT_EQ(ReadFile(precious), "the user's own file");
  }
  // The source given as its own output: the file is in use, so nothing is written or deleted.
  const std::string copy = Out("source.mp4");
  // Works on a copy, so that a failure here cannot damage the fixture the other tests read.
  fs::copy_file(Fixture("h264_aac.mp4"), copy);
  Result r = RunJob(copy, copy, 0);
  EXPECT_EQ(r.status, -1);
  // The low part, 0x20, is Windows error 32, a sharing violation: the job's own reader holds the
  // file it is asked to write.
  EXPECT_EQ(r.message, "open MP4 output (0x80070020)");
  EXPECT_EQ(ReadFile(copy), ReadFile(Fixture("h264_aac.mp4")));
}

}  // namespace
