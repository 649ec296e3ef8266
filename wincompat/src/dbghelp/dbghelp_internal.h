// Shared state of the debugging help area: the test's script, when one is set.
#pragma once
#include <memory>

#include "wincompat/dbghelp_testing.h"

namespace wincompat::dbghelp {
// The script in force, or null in the real mode.
std::shared_ptr<const testing::DbgHelpScript> CurrentScript();
}  // namespace wincompat::dbghelp
