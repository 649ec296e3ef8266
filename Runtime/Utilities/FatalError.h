// The end of the process when the platform layer cannot get a resource it must have (heap
// memory, a TLS index). Goes through the C runtime's abort, so an installed abort handler runs.
#pragma once

[[noreturn]] void AbortOnFatalError();
