/*
 * Plays video through a plug-in's exported functions, with host_ standing in for the engine that
 * loads the plug-in and owns the render thread. The constructor looks the exports up by name,
 * Start supplies a D3D11 device and then loads the plug-in, and OpenSession yields the id that
 * Poll, WaitForRunEnd and RenderEvent take. Pixel readback and the render callback run on host_'s
 * render thread, while opening and polling call the plug-in on the caller's own thread.
 */
#include "host/PlaybackPlayer.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace host {

// One missing export is enough to make this false, so check it before calling through a slot that
// may be null.
bool PlaybackV2Exports::Complete() const {
  return Open && OpenVideo && Close && CloseAll && BindTarget && Submit && Step && Poll && FrameTiming &&
         Metadata && MetadataWithVideoDuration && RenderCallback;
}

PlaybackPlayer::PlaybackPlayer(const std::string& libraryPath) : host_(libraryPath) {
  // decltype(slot) is a reference type; stripping the reference leaves the function pointer type,
  // so each signature is stated just once, where the slot is declared.
  auto bind = [this](auto& slot, const char* name) {
    slot = host_.Function<std::remove_reference_t<decltype(slot)>>(name);
  };
  bind(exports_.Open, "TXV2Open");
  bind(exports_.OpenVideo, "TXV2OpenVideo");
  bind(exports_.Close, "TXV2Close");
  bind(exports_.CloseAll, "TXV2CloseAll");
  bind(exports_.BindTarget, "TXV2BindTarget");
  bind(exports_.Submit, "TXV2Submit");
  bind(exports_.Step, "TXV2Step");
  bind(exports_.Poll, "TXV2Poll");
  bind(exports_.FrameTiming, "TXV2FrameTiming");
  bind(exports_.Metadata, "TXV2Metadata");
  bind(exports_.MetadataWithVideoDuration, "TXV2MetadataWithVideoDuration");
  bind(exports_.RenderCallback, "TXV2RenderCallback");
}

PlaybackPlayer::~PlaybackPlayer() {
  // Queued render work may still use the device, so it has to finish before the reference is
  // dropped.
  host_.Flush();
  if (device_) device_->Release();
}

HRESULT PlaybackPlayer::Start(UINT deviceFlags) {
  // A repeated Start keeps the first device, and deviceFlags then has no effect.
  if (!device_) {
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, deviceFlags, nullptr, 0,
                                   D3D11_SDK_VERSION, &device_, nullptr, nullptr);
    if (FAILED(hr)) return hr;
  }
  // The device is set before loading because the plug-in may ask for it from inside its load
  // function. Load throws when the entry point is missing, so that failure does not arrive as an
  // HRESULT.
  host_.SetDevice(device_);
  host_.Load();
  return S_OK;
}

int32_t PlaybackPlayer::OpenSession(const char16_t* path, bool withAudio, uint64_t* outId) {
  auto open = withAudio ? exports_.Open : exports_.OpenVideo;
  int32_t code = 0;
  // Code 0 means try again. With a sleep of 1 ms between tries this lasts at least 5 seconds, and
  // a returned 0 means that no try got another answer.
  for (int frame = 0; frame < 5000; ++frame) {
    code = open(path, outId);
    if (code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return code;
}

ID3D11Texture2D* PlaybackPlayer::CreateTarget(uint32_t width, uint32_t height) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  ID3D11Texture2D* texture = nullptr;
  // The caller owns the returned reference and must release it.
  if (!device_ || FAILED(device_->CreateTexture2D(&desc, nullptr, &texture))) return nullptr;
  return texture;
}

bool PlaybackPlayer::ReadTarget(ID3D11Texture2D* texture, uint32_t width, uint32_t height,
                                std::vector<uint8_t>* pixels) {
  bool read = false;
  // The immediate context may be used by one thread at a time, so the copy joins the render queue.
  // The call blocks until the work is done, which keeps the captured references valid.
  host_.RunOnRenderThread([&] {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // The CPU cannot map the default-usage target for reading, so its pixels go through a staging
    // copy, which must have no bind flags.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Texture2D* staging = nullptr;
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, &staging))) return;
    ID3D11DeviceContext* context = nullptr;
    device_->GetImmediateContext(&context);
    context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map waits here until the GPU has finished the copy.
    if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
      pixels->resize((size_t)width * height * 4);
      // RowPitch may be larger than the pixel row, so rows are copied one by one. At width 100 a
      // row takes 400 bytes in pixels, even if the mapped rows lie 512 bytes apart.
      for (uint32_t y = 0; y < height; ++y)
        memcpy(pixels->data() + (size_t)y * width * 4, static_cast<const uint8_t*>(mapped.pData) + (size_t)y * mapped.RowPitch,
               (size_t)width * 4);
      context->Unmap(staging, 0);
      read = true;
    }
    context->Release();
    staging->Release();
  });
  return read;
}

void PlaybackPlayer::RenderEvent(uint64_t id) {
  // The export returns the callback to queue, and the session id travels inside the data pointer
  // itself.
  host_.IssueRenderEvent(exports_.RenderCallback(), 0, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  host_.Flush();
}

void PlaybackPlayer::ResetDevice() {
  host_.SendDeviceEvent(kOvrixGfxDeviceEventBeforeReset);
  host_.SendDeviceEvent(kOvrixGfxDeviceEventAfterReset);
}

PlaybackPoll PlaybackPlayer::Poll(uint64_t id) {
  // The block as the scripts lay it out: size at 0, state at 4, ids at 8 and 16, frame times at 32
  // and 40, the clock at 48, its stamp at 56 and its running flag at 76, the message at 96, the confirmed and presented
  // frame from 352, the worker and render flags at 392 and 396.
  unsigned char block[400] = {};
  uint32_t size = sizeof block;
  memcpy(block, &size, 4);
  PlaybackPoll p;
  p.code = exports_.Poll(id, block);
  // With any other code the remaining fields keep their defaults.
  if (p.code != 1) return p;
  memcpy(&p.state, block + 4, 4);
  memcpy(&p.requestId, block + 8, 8);
  memcpy(&p.token, block + 16, 8);
  memcpy(&p.frameStartSeconds, block + 32, 8);
  memcpy(&p.frameEndSeconds, block + 40, 8);
  memcpy(&p.clockSeconds, block + 48, 8);
  memcpy(&p.clockQpcSeconds, block + 56, 8);
  memcpy(&p.clockRunning, block + 76, 4);
  // The text need not be terminated: at most 256 bytes are read, which ends at 96 + 256 = 352,
  // where the next field starts.
  p.message.assign(reinterpret_cast<const char*>(block + 96), strnlen(reinterpret_cast<const char*>(block + 96), 256));
  memcpy(&p.confirmedToken, block + 352, 8);
  memcpy(&p.presentedToken, block + 360, 8);
  memcpy(&p.presentedSerial, block + 368, 8);
  memcpy(&p.presentedStartSeconds, block + 376, 8);
  memcpy(&p.presentedEndSeconds, block + 384, 8);
  memcpy(&p.workerFinished, block + 392, 4);
  memcpy(&p.renderFailed, block + 396, 4);
  return p;
}

PlaybackPoll PlaybackPlayer::WaitForRunEnd(uint64_t id) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    PlaybackPoll p = Poll(id);
    // Both code 0 and a session whose worker still runs keep the loop going; any other code ends
    // it at once.
    if ((p.code == 1 && p.workerFinished) || (p.code != 1 && p.code != 0)) return p;
    // After 30 seconds the latest poll is returned as it is, so the caller must look at
    // workerFinished to tell an end from a timeout.
    if (std::chrono::steady_clock::now() > limit) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace host
