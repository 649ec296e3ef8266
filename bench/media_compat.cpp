// Compatibility copies against FFmpeg doing the same work on the same file, ratios above 1 meaning
// the job is faster. Mode 0 in MB/s against what `ffmpeg -i IN -map 0:v:0 -map 0:a:0? -c copy
// OUT.mp4` does, run in this process through the same libraries and timed like the job, from
// opening the input to closing the output (the command's -benchmark figure leaves the opening of
// both files out, which is a large part of a copy). Mode 1 as a realtime factor against
// `ffmpeg -i IN -c:v libx264 -b:v <same> -c:a aac -ac 2 -ar 48000 -b:a 192k OUT.mp4`, timed by its
// own -benchmark figure (rtime), so that its start-up is not counted. Outputs are removed before
// every run, so that neither side pays for emptying the other run's file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "playback_v2/src/CompatibilityJobs.h"

namespace fs = std::filesystem;

namespace {

const int kWidth = 1280, kHeight = 720, kRate = 30;
// The copy moves a minute of pictures at a high bit rate (about 90 MB); the re-encode takes ten
// seconds of them.
const int kCopySeconds = 60, kEncodeSeconds = 10;

struct Files {
  fs::path dir;
  std::string source, ours, theirs;
  bool ready = false;
  explicit Files(int seconds)
      : dir(fs::temp_directory_path() / ("tembrix_bench_compat_" + std::to_string(getpid()) + "_" + std::to_string(seconds))),
        source((dir / "source.mp4").string()),
        ours((dir / "ours.mp4").string()),
        theirs((dir / "theirs.mp4").string()) {
    fs::create_directories(dir);
    std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                       std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=" + std::to_string(kRate) +
                       ":duration=" + std::to_string(seconds) +
                       " -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
                       "\" -c:v libx264 -preset ultrafast -b:v 12M -c:a aac -b:a 128k -shortest '" + source + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

Files& CopyFiles() {
  static Files f(kCopySeconds);
  return f;
}
Files& EncodeFiles() {
  static Files f(kEncodeSeconds);
  return f;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The job's time from start to its finished status, or a negative value with the error text.
double RunJob(const Files& f, uint32_t mode, std::string* error) {
  fs::remove(f.ours);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t id = TXCompatibilityStart(f.source.c_str(), f.ours.c_str(), mode);
  if (id == 0) return *error = "the job did not start", -1;
  int32_t status;
  while ((status = TXCompatibilityStatus(id)) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = Since(t0);
  if (status != 1) *error = TXCompatibilityError(id);
  TXCompatibilityRelease(id);
  return status == 1 ? seconds : -1;
}

// The stream copy of `ffmpeg -map 0:v:0 -map 0:a:0? -c copy`: first video and first audio stream
// remuxed into MP4, timed from opening the input to closing the output.
double RemuxInProcess(const Files& f) {
  fs::remove(f.theirs);
  auto t0 = std::chrono::steady_clock::now();
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVPacket* pkt = av_packet_alloc();
  double seconds = -1;
  int map[2] = {-1, -1};  // input index of the video and the audio stream
  int streamOf[64];
  bool ok = avformat_open_input(&in, f.source.c_str(), nullptr, nullptr) == 0 &&
            avformat_find_stream_info(in, nullptr) >= 0 &&
            avformat_alloc_output_context2(&out, nullptr, "mp4", f.theirs.c_str()) >= 0;
  if (ok) {
    map[0] = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    map[1] = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    for (int& s : streamOf) s = -1;
    for (int k : map) {
      if (k < 0 || k >= 64) continue;
      AVStream* st = avformat_new_stream(out, nullptr);
      ok = ok && st && avcodec_parameters_copy(st->codecpar, in->streams[k]->codecpar) >= 0;
      if (!ok) break;
      st->codecpar->codec_tag = 0;
      st->time_base = in->streams[k]->time_base;
      streamOf[k] = st->index;
    }
    ok = ok && avio_open(&out->pb, f.theirs.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  }
  while (ok && av_read_frame(in, pkt) >= 0) {
    const int k = pkt->stream_index;
    if (k >= 0 && k < 64 && streamOf[k] >= 0) {
      av_packet_rescale_ts(pkt, in->streams[k]->time_base, out->streams[streamOf[k]]->time_base);
      pkt->stream_index = streamOf[k];
      ok = av_interleaved_write_frame(out, pkt) >= 0;
    }
    av_packet_unref(pkt);
  }
  if (ok && av_write_trailer(out) >= 0 && avio_closep(&out->pb) >= 0) seconds = Since(t0);
  if (out && out->pb) avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
  av_packet_free(&pkt);
  return seconds;
}

// The rtime the command reports for its own work (printed at the info level).
double RunFfmpeg(const Files& f, const std::string& arguments) {
  fs::remove(f.theirs);
  FILE* p = popen(("ffmpeg -hide_banner -nostats -loglevel info -nostdin -y -benchmark " + arguments + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (fgets(line, sizeof line, p)) {
    const char* at = strstr(line, "rtime=");
    if (at) rtime = atof(at + 6);
  }
  return pclose(p) == 0 ? rtime : -1;
}

void Compare(benchmark::State& state, Files& f, uint32_t mode, const std::function<double()>& reference) {
  if (!f.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::string error;
    double a = RunJob(f, mode, &error);
    if (a < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    double b = reference();
    if (b <= 0) {
      state.SkipWithError("the reference failed");
      return;
    }
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  const double n = (double)state.iterations();
  if (mode == 0) {
    const double mb = (double)fs::file_size(f.source) / 1e6;
    state.counters["MB_per_s"] = benchmark::Counter(mb * n / ours);
    state.counters["ffmpeg_MB_per_s"] = benchmark::Counter(mb * n / theirs);
  } else {
    state.counters["realtime"] = benchmark::Counter(kEncodeSeconds * n / ours);
    state.counters["ffmpeg_realtime"] = benchmark::Counter(kEncodeSeconds * n / theirs);
  }
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(theirs / ours);
}

void BM_StreamCopyVersusFfmpeg(benchmark::State& state) {
  Files& f = CopyFiles();
  Compare(state, f, 0, [&] { return RemuxInProcess(f); });
}
BENCHMARK(BM_StreamCopyVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReEncodeVersusFfmpeg(benchmark::State& state) {
  Files& f = EncodeFiles();
  const std::string bitRate = std::to_string(CompatibilityVideoBitRate(kWidth, kHeight, kRate, 1));
  const std::string arguments = "-i '" + f.source + "' -c:v libx264 -b:v " + bitRate +
                                " -c:a aac -ac 2 -ar 48000 -b:a 192k '" + f.theirs + "'";
  Compare(state, f, 1, [&] { return RunFfmpeg(f, arguments); });
}
BENCHMARK(BM_ReEncodeVersusFfmpeg)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
