// Video playback through the loaded TembrixD3D11PlaybackV2: a clip made with the ffmpeg command
// plays for a few seconds into an engine texture the stand-in binds, with render events at about
// 60 per second as an engine sends them; three frames read back from that texture are written as
// PNG files for a person to look at.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoSteps.h"
#include "host/PlaybackPlayer.h"
#include "host/PluginHost.h"

namespace demo {
namespace {

// Makes a four-second clip with ffmpeg, plays it into a host texture and saves three of its
// pictures. RunVideoPlayback opens a session, binds the texture, submits a playing request, then
// alternates render events with polls until the three shots are written, playback stops or time
// runs out. WritePng hands each read-back picture to ffmpeg as raw BGRA. These dimensions serve
// the texture, the read-back and the raw picture size alike; the clip's own size is spelled out
// separately in the ffmpeg command.
constexpr uint32_t kWidth = 320, kHeight = 240;
// Must ascend and stay below the clip's 4 seconds. The count of written files is the index here,
// so the length must match the 3 in the loop.
constexpr double kShotSeconds[] = {0.5, 1.5, 2.5};

// The engine texture holds the picture bottom row first; the PNG shows it upright.
bool WritePng(const std::vector<uint8_t>& pixels, const std::string& raw, const std::string& png) {
  {
    // The inner scope closes the file, flushing it, before ffmpeg reads it.
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pixels.data()), (std::streamsize)pixels.size());
    if (!out) return false;
  }
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const bool ok = RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
                              "-pix_fmt", "bgra", "-s", size, "-i", raw, "-vf", "vflip", "-frames:v", "1", png}) ==
                  ProgramRun::Succeeded;
  std::filesystem::remove(raw);
  return ok;
}

}  // namespace

Outcome RunVideoPlayback() {
  TempFolder folder;
  if (!folder.Made()) return Skip("cannot make a temporary folder");
  const std::string clip = folder.Path() + "/clip.mp4";
  switch (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                      "sine=frequency=330:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", "-bf", "2", "-c:a", "aac", "-shortest", clip})) {
    case ProgramRun::NotFound: return Skip("the ffmpeg command is not installed (tools/install-deps.sh installs it)");
    case ProgramRun::Failed: return Skip("the ffmpeg command could not make the clip");
    case ProgramRun::Succeeded: break;
  }

  host::PlaybackPlayer player(host::DeliverablePath("TembrixD3D11PlaybackV2"));
  if (!player.Host().Loaded() || !player.Exports().Complete()) return Outcome::Failed;
  const HRESULT hr = player.Start();
  if (FAILED(hr)) {
    printf("    engine device: HRESULT=0x%08lX\n", (unsigned long)(uint32_t)hr);
    return Outcome::Failed;
  }
  const auto& x = player.Exports();
  // Widens byte by byte, which needs an ASCII path.
  const std::u16string path(clip.begin(), clip.end());
  uint64_t id = 0;
  const int32_t open = player.OpenSession(path.c_str(), true, &id);
  printf("    TXV2Open(4 s H.264 320x240 with AAC) -> %d (session %llu)\n", open, (unsigned long long)id);
  if (open != 1) return Outcome::Failed;
  ID3D11Texture2D* target = player.CreateTarget(kWidth, kHeight);
  // Without a texture the -1 keeps the loop from starting, yet the session is still closed below.
  const int32_t bind = target ? x.BindTarget(id, target) : -1;
  uint64_t request = 0;
  const int32_t submit = x.Submit(id, 1, 0.0, 1, 0.3f, &request);
  printf("    TXV2BindTarget -> %d; TXV2Submit(token 1, 0.0 s, playing) -> %d\n", bind, submit);

  const std::filesystem::path shots = std::filesystem::temp_directory_path() / "tembrix_demo_frames";
  std::filesystem::create_directories(shots);
  size_t written = 0;
  host::PlaybackPoll p;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bind == 1 && submit == 1 && written < 3 && std::chrono::steady_clock::now() < limit) {
    player.RenderEvent(id);
    p = player.Poll(id);
    if (p.code != 1 || p.state == 2 || p.workerFinished) break;
    // Only pictures belonging to the submitted token 1 count. At 25 frames per second pictures
    // start 0.04 s apart, so the 0.5 s shot is taken no earlier than the one at 0.52 s.
    if (p.presentedToken == 1 && p.presentedStartSeconds >= kShotSeconds[written]) {
      std::vector<uint8_t> pixels;
      const std::string png = (shots / ("frame_" + std::to_string(written + 1) + ".png")).string();
      if (player.ReadTarget(target, kWidth, kHeight, &pixels) &&
          WritePng(pixels, folder.Path() + "/frame.raw", png)) {
        printf("    frame on screen at %.3f s (clock %.3f s, running %u) written to %s\n", p.presentedStartSeconds,
               p.clockSeconds, p.clockRunning, png.c_str());
        // Advances only after a PNG was written; a failed read or conversion is tried again with a
        // later picture.
        ++written;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  if (!p.message.empty()) printf("    status message: \"%s\"\n", p.message.c_str());
  const int32_t close = x.Close(id);
  // The run has to end before the texture is released and the library unloaded, or its worker
  // could still be using both.
  const host::PlaybackPoll end = player.WaitForRunEnd(id);
  printf("    TXV2Close -> %d; run finished %u, state %d\n", close, end.workerFinished, end.state);
  if (target) target->Release();
  player.Host().Unload();
  if (written == 3) printf("    played: 3 frames written as PNG\n");
  return written == 3 && end.workerFinished ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
