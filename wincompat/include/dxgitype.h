// Small DXGI value types shared by DXGI and Direct3D.
#pragma once
#include "winc/base.h"
#include "dxgiformat.h"

typedef struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
} DXGI_SAMPLE_DESC;

typedef struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
} DXGI_RATIONAL;
