// The Linux build's stand-in for the Windows SDK's windows.h: the pieces the product uses, by area.
#pragma once
#include "winc/base.h"
#include "winc/kernel.h"
#include "winc/memory.h"
#include "winc/file.h"
#include "winc/process.h"
#include "winc/debug.h"
#include "winc/ui.h"
