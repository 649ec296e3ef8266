// The render-thread copy of a Player's current video frame into an engine texture: copy jobs queued
// by the script thread, taken and drawn by the render callback, and completed through event queries.
#pragma once
#include <d3d11.h>

#include <cstdint>

#include "Player.h"

namespace legacy {

// The job id (1 or more), or 0 for a null target.
uint64_t QueueFrame(const PlayerRef& player, ID3D11Texture2D* target, int32_t frame);
// Drops the queued (not yet taken) jobs of the player; jobs in flight stay until their query ends.
void DropQueuedJobs(const Player* player);
// The render callback: data carries a job id (0 for none).
void Render(int eventId, void* data);

}  // namespace legacy
