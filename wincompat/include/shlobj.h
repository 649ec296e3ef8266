// <shlobj.h> for the Linux build: the shell and file declarations of the platform layer.
#pragma once
#include "windows.h"
#include "objbase.h"
