// RapidJSON as the JSON layer uses it (its 1.1.0 headers warn under current compilers).
#pragma once
#pragma GCC system_header
#include <rapidjson/document.h>
#include <rapidjson/writer.h>
