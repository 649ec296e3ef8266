#pragma once
#include "windows.h"
#include "winc/com.h"
