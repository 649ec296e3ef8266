// The engine foundation pieces the crash handler is written in.
#pragma once
#include <cstdint>
#include <string>

#include "Runtime/Allocator/MemoryLabel.h"
#include "Runtime/Core/Containers/String.h"
#include "Runtime/Core/Containers/open_hash_map.h"
#include "Runtime/Logging/LogAssert.h"
#include "Runtime/Misc/InitRecord.h"
#include "Runtime/Threads/Mutex.h"
#include "Runtime/Utilities/FileUtilities.h"
#include "Runtime/Utilities/dynamic_array.h"

using EngineString = core::string;
// An alias, not a new type: EngineArray<Thread> and dynamic_array<Thread> are interchangeable.
template <typename T>
using EngineArray = dynamic_array<T>;

// Equal in value to kMemCrashPipeline, so allocations under the two names cannot be told apart.
constexpr MemoryLabel kMemThreadSet = kMemCrashPipeline;
