// Media Foundation pipeline declarations for the Linux build: presentation-descriptor attributes.
#pragma once
#include "mfobjects.h"

DEFINE_GUID(MF_PD_DURATION, 0x6c990d33, 0xbb8e, 0x477a, 0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8, 0x8a);
