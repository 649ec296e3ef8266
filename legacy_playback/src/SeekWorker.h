// Frame-exact seeks: a per-Player worker scans the video track with its own source reader for the
// frame whose display interval holds the requested time, then puts the engine in that frame.
#pragma once
#include <chrono>
#include <cstdint>

#include "Player.h"

namespace legacy {

void RequestSeek(const PlayerRef& player, double seconds);
// seekState when not 0; else 1 while the engine seeks, else 0.
int32_t Seeking(Player& player);
int32_t Expected(Player& player, double* start, double* end);
void Synchronize(Player& player, double seconds);

// Bounds of one scan pass (steady-clock time and reads); tests lower them.
struct ScanLimits {
  std::chrono::steady_clock::duration time = std::chrono::milliseconds(8000);
  uint32_t reads = 1000000;
};
ScanLimits SeekScanLimits();
void SetSeekScanLimits(const ScanLimits& limits);

inline constexpr char kHdrRefused[] = "HDR Windows clips retain Ovrix playback until native tone mapping is validated";

}  // namespace legacy
