// What the test plug-in saw, read by the player stand-in's tests through TestPluginState().
#pragma once
#include <cstdint>

struct ID3D11Device;

struct TestPluginRecord {
  int loads = 0;
  int unloads = 0;
  uint32_t loadThread = 0;
  int32_t renderer = -1;
  bool hadD3D11Interface = false;
  ID3D11Device* device = nullptr;
  int deviceEvents[8] = {};  // in arrival order
  int deviceEventCount = 0;
  uint32_t deviceEventThread = 0;
  int renderEvents[16] = {};
  void* renderData[16] = {};
  int renderEventCount = 0;
  uint32_t renderEventThread = 0;
};

typedef TestPluginRecord* (*TestPluginStateFn)();
