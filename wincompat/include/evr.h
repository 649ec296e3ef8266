// The video renderer types the product uses for the Linux build: the normalized rectangle.
#pragma once
#include "windows.h"

typedef struct MFVideoNormalizedRect {
  float left;
  float top;
  float right;
  float bottom;
} MFVideoNormalizedRect;
