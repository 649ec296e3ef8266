// Audio extraction to WAV, over the layer's FFmpeg-backed source reader, checked against
// libsndfile's independent decode of the sources and of the written files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/PluginHost.h"
#include "mfapi.h"
#include "mferror.h"
#include "windows.h"
#include "wincompat/layer.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"

extern "C" int TXExtractAudioToWav(const char* source, const char* destination, double startSeconds,
                                   double durationSeconds);
extern "C" const char* TXGetLastError();

namespace fs = std::filesystem;
namespace wt = wincompat::testing;

namespace {

const std::string kFixtures = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/";
const char kNoSystemText[] = "Windows Media Foundation could not decode the audio.";

struct Pcm {
  int rate = 0;
  int channels = 0;
  std::vector<short> samples;  // interleaved
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
  short At(size_t frame, int ch) const { return samples[frame * channels + ch]; }
};

// Decodes a file with libsndfile; for WAV outputs also checks what the header claims against the
// file's real size (libsndfile logs "should be" for a size that does not match).
Pcm ReadPcm(const std::string& path, bool checkWavHeader = false) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  Pcm pcm;
  if (!f) return pcm;
  pcm.rate = info.samplerate;
  pcm.channels = info.channels;
  pcm.samples.resize((size_t)info.frames * info.channels);
  EXPECT_EQ(sf_readf_short(f, pcm.samples.data(), info.frames), info.frames);
  if (checkWavHeader) {
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 2);
    char log[4096] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof(log));
    EXPECT_EQ(std::string(log).find("should be"), std::string::npos) << log;
    EXPECT_EQ((uint64_t)fs::file_size(path), 44 + (uint64_t)info.frames * 4);
  }
  sf_close(f);
  return pcm;
}

// The system's text for a code as the extraction reports it.
std::string SystemText(HRESULT hr) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, (DWORD)hr, 0, (LPWSTR)&text, 0, nullptr);
  if (n == 0) return kNoSystemText;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, (int)n, nullptr, 0, nullptr, nullptr);
  std::string s((size_t)bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, (int)n, &s[0], bytes, nullptr, nullptr);
  LocalFree(text);
  return s;
}

class ExtractAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    wt::Reset();
    wt::ResetMediaFoundation();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(TEMBRIX_BINARY_DIR) / "media_audio_out" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    comBefore_ = wt::LiveObjects("com");
    localBefore_ = wt::LiveObjects("local");
  }
  void TearDown() override {
    wt::Reset();
    wt::ResetMediaFoundation();
    // Every call starts and stops Media Foundation for itself and lets go of every object.
    EXPECT_EQ(wt::MediaFoundationStartups(), 0);
    EXPECT_EQ(wt::LiveObjects("com"), comBefore_);
    EXPECT_EQ(wt::LiveObjects("local"), localBefore_);  // system texts are given back
  }
  std::string Out(const char* name = "out.wav") const { return (dir_ / name).string(); }

  fs::path dir_;
  int64_t comBefore_ = 0;
  int64_t localBefore_ = 0;
};

TEST_F(ExtractAudio, ExportsBothEntryPoints) {
  auto names = host::ExportedNames(host::DeliverablePath("TembrixMediaAudio"));
  for (const char* n : {"TXExtractAudioToWav", "TXGetLastError"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

TEST_F(ExtractAudio, LosslessSourceIsCopiedSampleForSampleUnderAnExactHeader) {
  const std::string src = kFixtures + "lossless.flac";
  ASSERT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), 0) << TXGetLastError();
  EXPECT_STREQ(TXGetLastError(), "");

  Pcm in = ReadPcm(src);
  Pcm out = ReadPcm(Out(), true);
  ASSERT_EQ(in.channels, 2);
  EXPECT_EQ(out.rate, 48000);
  EXPECT_EQ(out.samples, in.samples);

  // The header, byte for byte, against a table built here.
  std::ifstream f(Out(), std::ios::binary);
  std::vector<unsigned char> header(44);
  f.read((char*)header.data(), 44);
  const uint32_t data = (uint32_t)in.samples.size() * 2;
  auto le32 = [](uint32_t v) { return std::vector<unsigned char>{(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)}; };
  std::vector<unsigned char> expected = {'R', 'I', 'F', 'F'};
  for (auto b : le32(36 + data)) expected.push_back(b);
  for (char c : std::string("WAVEfmt ")) expected.push_back((unsigned char)c);
  for (auto b : le32(16)) expected.push_back(b);
  for (unsigned char b : {1, 0, 2, 0}) expected.push_back(b);
  for (auto b : le32(48000)) expected.push_back(b);
  for (auto b : le32(192000)) expected.push_back(b);
  for (unsigned char b : {4, 0, 16, 0, 0x64, 0x61, 0x74, 0x61}) expected.push_back(b);
  for (auto b : le32(data)) expected.push_back(b);
  EXPECT_EQ(header, expected);
}

TEST_F(ExtractAudio, ChannelsFoldToStereo) {
  struct Case {
    const char* file;
    int channels;
    int rate;
  } cases[] = {{"mono_44k.wav", 1, 44100}, {"six_48k.wav", 6, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string src = kFixtures + c.file;
    ASSERT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), 0) << TXGetLastError();
    Pcm in = ReadPcm(src);
    Pcm out = ReadPcm(Out(), true);
    ASSERT_EQ(in.channels, c.channels);
    EXPECT_EQ(out.rate, c.rate);
    ASSERT_EQ(out.Frames(), in.Frames());
    size_t mismatches = 0;
    for (size_t i = 0; i < in.Frames(); ++i) {
      // Mono goes to both sides; more channels keep only the first two.
      short right = c.channels >= 2 ? in.At(i, 1) : in.At(i, 0);
      mismatches += out.At(i, 0) != in.At(i, 0) || out.At(i, 1) != right;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(ExtractAudio, WindowsCoverWholeSamples) {
  // Samples of 480 frames (10 ms at 48 kHz): a window starts with the sample that holds its start
  // and ends with the last sample that begins before its end.
  struct Case {
    double start, duration;
    size_t first, end;  // frames of the source
    const char* seekFailure;  // a seek that fails, so that early samples arrive
  } cases[] = {
      {0.5, 0.25, 24000, 36000, nullptr},
      {0.505, 0.25, 24000, 36480, nullptr},
      {0.5, 0.25, 24000, 36000, "IMFSourceReader::SetCurrentPosition"},
      {0, 0.1, 0, 4800, nullptr},
      {-1, 0.1, 0, 4800, nullptr},  // a negative start is the beginning, and the window keeps its length
      {1.9, 0, 91200, 96000, nullptr},
      {1.9, -5, 91200, 96000, nullptr},
  };
  const std::string src = kFixtures + "lossless.flac";
  Pcm in = ReadPcm(src);
  ASSERT_EQ(in.Frames(), 96000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " + " << c.duration << (c.seekFailure ? " (seek fails)" : ""));
    wt::Reset();
    wt::SetAudioFramesPerSample(480);
    if (c.seekFailure) wt::FailCall(c.seekFailure, 1, (uint32_t)E_FAIL);
    ASSERT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), c.start, c.duration), 0) << TXGetLastError();
    // Only a start after the beginning asks the reader to seek.
    EXPECT_EQ(wt::CallCount("IMFSourceReader::SetCurrentPosition"), c.start > 0 ? 1u : 0u);
    Pcm out = ReadPcm(Out(), true);
    std::vector<short> expected(in.samples.begin() + c.first * 2, in.samples.begin() + c.end * 2);
    EXPECT_EQ(out.Frames(), c.end - c.first);
    EXPECT_TRUE(out.samples == expected);
  }
}

TEST_F(ExtractAudio, ReadsWithoutSampleAreReadAgain) {
  wt::SetEmptyReads(5);
  const std::string src = kFixtures + "mono_44k.wav";
  ASSERT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), 0) << TXGetLastError();
  EXPECT_EQ(ReadPcm(Out(), true).Frames(), ReadPcm(src).Frames());
}

TEST_F(ExtractAudio, AacSourceKeepsRateLengthAndSignal) {
  const std::string src = kFixtures + "aac_440.m4a";
  ASSERT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), 0) << TXGetLastError();
  Pcm out = ReadPcm(Out(), true);
  EXPECT_EQ(out.rate, 48000);
  // 3 s, plus at most the encoder's priming and one frame of padding.
  EXPECT_GE(out.Frames(), 144000u);
  EXPECT_LE(out.Frames(), 144000u + 2048u);
  // Over the middle second: 440 Hz by zero crossings, the tone's RMS (amplitude 1/8), and the
  // same tone on both sides (the encoder codes them apart, so only its noise may differ).
  size_t crossings = 0;
  double sum = 0, diff = 0;
  for (size_t i = 48000; i < 96000; ++i) {
    crossings += (out.At(i - 1, 0) < 0) != (out.At(i, 0) < 0);
    sum += (double)out.At(i, 0) * out.At(i, 0);
    double d = (double)out.At(i, 0) - out.At(i, 1);
    diff += d * d;
  }
  EXPECT_NEAR(crossings / 2.0, 440.0, 4.4);
  const double rmsDb = 20 * std::log10(std::sqrt(sum / 48000) / (32768.0 / 8 / std::sqrt(2.0)));
  EXPECT_NEAR(rmsDb, 0.0, 0.5);
  EXPECT_LT(10 * std::log10(diff / sum), -40.0);
}

// ---- failures -----------------------------------------------------------------------------

enum class Left { Untouched, Gone };

struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  std::string source;  // fixture name, or a path that does not exist
  double start;
  std::function<std::string()> text;
  Left destination;
  const char* destinationOverride;  // relative to the test folder, when not the default
};

std::function<void()> Fail(const char* api, int nth, HRESULT hr) {
  return [=] { wt::FailCall(api, nth, (uint32_t)hr); };
}
std::function<void()> EditType(std::function<void(IMFMediaType*)> edit) {
  return [=] { wt::SetCurrentMediaTypeEdit(edit); };
}
std::function<std::string()> Text(const char* t) {
  return [=] { return std::string(t); };
}
std::function<std::string()> System(HRESULT hr) {
  return [=] { return SystemText(hr); };
}

TEST_F(ExtractAudio, FailuresReportTheirTextAndLeaveNoFile) {
  const HRESULT unknown = (HRESULT)0x80041234;  // a code without a system text
  const HRESULT known = (HRESULT)0x80041235;
  wincompat::detail::RegisterSystemMessage((uint32_t)known, "A failure the system describes.\r\n");
  const char* unsupported = "Windows returned an unsupported PCM audio format.";
  const FailureCase cases[] = {
      {"COM initialisation", Fail("CoInitializeEx", 1, E_FAIL), "lossless.flac", 0, System(E_FAIL), Left::Untouched, nullptr},
      {"start-up", Fail("MFStartup", 1, E_FAIL), "lossless.flac", 0, System(E_FAIL), Left::Gone, nullptr},
      {"start-up, no system text", Fail("MFStartup", 1, unknown), "lossless.flac", 0, Text(kNoSystemText), Left::Gone, nullptr},
      {"start-up, the system's text with its line break", Fail("MFStartup", 1, known), "lossless.flac", 0,
       Text("A failure the system describes.\r\n"), Left::Gone, nullptr},
      {"missing source", nullptr, "no such file.mp4", 0, Text("Windows could not open this video or audio format."), Left::Gone, nullptr},
      {"media type", Fail("MFCreateMediaType", 1, E_OUTOFMEMORY), "lossless.flac", 0, System(E_OUTOFMEMORY), Left::Gone, nullptr},
      {"PCM refused", Fail("IMFSourceReader::SetCurrentMediaType", 1, MF_E_INVALIDMEDIATYPE), "lossless.flac", 0,
       Text("Windows does not have a decoder for this video's audio format."), Left::Gone, nullptr},
      {"no current type", Fail("IMFSourceReader::GetCurrentMediaType", 1, E_FAIL), "lossless.flac", 0, System(E_FAIL), Left::Gone, nullptr},
      {"24-bit output", EditType([](IMFMediaType* t) { t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 24); }), "lossless.flac", 0,
       Text(unsupported), Left::Gone, nullptr},
      {"rate 0", EditType([](IMFMediaType* t) { t->DeleteItem(MF_MT_AUDIO_SAMPLES_PER_SECOND); }), "lossless.flac", 0,
       Text(unsupported), Left::Gone, nullptr},
      {"channels 0", EditType([](IMFMediaType* t) { t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 0); }), "lossless.flac", 0,
       Text(unsupported), Left::Gone, nullptr},
      {"destination folder missing", nullptr, "lossless.flac", 0, Text("The extracted audio file could not be created."),
       Left::Gone, "missing/out.wav"},
      {"read error at the third sample", Fail("IMFSourceReader::ReadSample", 3, E_FAIL), "lossless.flac", 0, System(E_FAIL),
       Left::Gone, nullptr},
      {"buffer not contiguous", Fail("IMFSample::ConvertToContiguousBuffer", 2, E_OUTOFMEMORY), "lossless.flac", 0,
       System(E_OUTOFMEMORY), Left::Gone, nullptr},
      {"buffer not lockable", Fail("IMFMediaBuffer::Lock", 1, E_FAIL), "lossless.flac", 0, System(E_FAIL), Left::Gone, nullptr},
      {"no samples after the start", nullptr, "lossless.flac", 10, Text("Windows did not produce readable audio samples."),
       Left::Gone, nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    wt::Reset();
    wt::ResetMediaFoundation();
    const std::string dst = c.destinationOverride ? (dir_ / c.destinationOverride).string() : Out();
    if (!c.destinationOverride) {
      std::ofstream(dst) << "an older file";
    }
    if (c.arrange) c.arrange();
    const std::string src = c.source.find('/') == std::string::npos ? kFixtures + c.source : c.source;
    EXPECT_EQ(TXExtractAudioToWav(src.c_str(), dst.c_str(), c.start, 0), 1);
    EXPECT_EQ(TXGetLastError(), c.text());
    if (c.destination == Left::Untouched) {
      std::ifstream f(dst);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "an older file");
    } else {
      EXPECT_FALSE(fs::exists(dst));
    }
  }
  // The next success clears the text.
  wt::Reset();
  wt::ResetMediaFoundation();
  ASSERT_EQ(TXExtractAudioToWav((kFixtures + "mono_44k.wav").c_str(), Out().c_str(), 0, 0), 0);
  EXPECT_STREQ(TXGetLastError(), "");
}

TEST_F(ExtractAudio, NullPathsCountAsEmpty) {
  EXPECT_EQ(TXExtractAudioToWav(nullptr, Out().c_str(), 0, 0), 1);
  EXPECT_STREQ(TXGetLastError(), "Windows could not open this video or audio format.");
  EXPECT_EQ(TXExtractAudioToWav((kFixtures + "mono_44k.wav").c_str(), nullptr, 0, 0), 1);
  EXPECT_STREQ(TXGetLastError(), "The extracted audio file could not be created.");
}

// The same file as source and destination, by any name, is refused before anything is opened,
// and the source survives (writing would truncate it and the failure clean-up would delete it).
TEST_F(ExtractAudio, SameFileAsSourceAndDestinationIsRefusedAndKept) {
  const std::string src = Out("source.wav");
  fs::copy_file(kFixtures + "mono_44k.wav", src);
  const auto size = fs::file_size(src);
  fs::create_hard_link(src, dir_ / "hard.wav");
  fs::create_symlink(src, dir_ / "soft.wav");
  const std::string names[] = {src,
                               (dir_ / "SOURCE.WAV").string(),
                               (dir_ / "." / "source.wav").string(),
                               "\\\\?\\" + src,
                               src + ".",
                               src + " .",
                               (dir_ / "hard.wav").string(),
                               (dir_ / "soft.wav").string()};
  for (const std::string& dest : names) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(TXExtractAudioToWav(src.c_str(), dest.c_str(), 0, 0), 1);
    EXPECT_STREQ(TXGetLastError(), "The extracted audio file could not be created.");
    EXPECT_EQ(fs::file_size(src), size);
    EXPECT_EQ(wt::MediaFoundationStartups(), 0);
  }
  // The other way round too: the source named through a link, the destination by its own name.
  EXPECT_EQ(TXExtractAudioToWav((dir_ / "soft.wav").c_str(), src.c_str(), 0, 0), 1);
  EXPECT_EQ(fs::file_size(src), size);
  EXPECT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), 0) << TXGetLastError();
}

// A FIFO as source or destination fails at once with the usual texts instead of blocking in its
// open.
TEST_F(ExtractAudio, FifoPathsFailWithoutBlocking) {
  const std::string fifo = Out("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(TXExtractAudioToWav(fifo.c_str(), Out().c_str(), 0, 0), 1);
  EXPECT_STREQ(TXGetLastError(), "Windows could not open this video or audio format.");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(TXExtractAudioToWav((kFixtures + "mono_44k.wav").c_str(), fifo.c_str(), 0, 0), 1);
  EXPECT_STREQ(TXGetLastError(), "The extracted audio file could not be created.");
}

TEST_F(ExtractAudio, WriteErrorsFailAndDeleteTheFile) {
  // A file-size limit in a child process makes the writes fail part-way, as a full disk does.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string src = kFixtures + "lossless.flac";
  const std::string dst = Out();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    int r = TXExtractAudioToWav(src.c_str(), dst.c_str(), 0, 0);
    std::string text = TXGetLastError();
    (void)!write(pipeFds[1], text.data(), text.size());
    _exit(r);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "The extracted audio file could not be written.");
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(ExtractAudio, ComAndMediaFoundationAreStartedAndStoppedInPairs) {
  // Each call undoes exactly what it started: CoUninitialize only after its own successful
  // CoInitializeEx (S_OK or S_FALSE, never after RPC_E_CHANGED_MODE), MFShutdown only after a
  // successful MFStartup; the caller's own apartment is left as it was.
  const int kNone = -1;
  struct Case {
    const char* name;
    int callerApartment;  // the apartment the calling thread is already in, or kNone
    const char* failing;  // the call made to fail, if any
    int result;
    uint64_t startups, shutdowns, deletions;
  } cases[] = {
      {"fresh thread", kNone, nullptr, 0, 1, 1, 0},
      {"thread already multithreaded", COINIT_MULTITHREADED, nullptr, 0, 1, 1, 0},
      {"thread in a single-threaded apartment", COINIT_APARTMENTTHREADED, nullptr, 0, 1, 1, 0},
      {"Media Foundation does not start", kNone, "MFStartup", 1, 1, 0, 1},
      {"COM does not initialise", kNone, "CoInitializeEx", 1, 0, 0, 0},
  };
  const std::string src = kFixtures + "mono_44k.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wt::Reset();
    if (c.callerApartment != kNone) {
      ASSERT_EQ(CoInitializeEx(nullptr, (DWORD)c.callerApartment), S_OK);
    }
    if (c.failing) wt::FailCall(c.failing, 1, (uint32_t)E_FAIL);
    EXPECT_EQ(TXExtractAudioToWav(src.c_str(), Out().c_str(), 0, 0), c.result) << TXGetLastError();
    EXPECT_EQ(wt::CallCount("MFStartup"), c.startups);
    EXPECT_EQ(wt::CallCount("MFShutdown"), c.shutdowns);
    EXPECT_EQ(wt::CallCount("DeleteFileW"), c.deletions);
    if (c.callerApartment != kNone) {
      EXPECT_EQ(CoInitializeEx(nullptr, (DWORD)c.callerApartment), S_FALSE);  // still there
      CoUninitialize();
      CoUninitialize();
    }
    // Nothing of the call's own initialisation is left on the thread.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }
}

}  // namespace
