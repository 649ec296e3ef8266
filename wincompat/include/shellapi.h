// CommandLineToArgvW lives with the command line in the layer's process area.
#pragma once
#include "windows.h"
