// On Windows this header makes DEFINE_GUID define its GUIDs in the including file. Here every
// DEFINE_GUID is already an inline definition, so there is nothing to switch.
#pragma once
#include "windows.h"
