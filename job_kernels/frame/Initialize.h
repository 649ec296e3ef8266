// The phases of flare.initialize, callable on their own (the library's tests run them per variant).
#pragma once
#include "job_kernels/frame/State.h"

namespace flare {

// Runs every job's binder, then every job's statics initialiser, then stores every body into the
// dispatcher slots; all in the job order of the table.
void InitializeVariant(const VariantTable& variant, ExternalResolver resolver);
// The variant flare.initialize takes for a processor of this feature level.
const VariantTable& VariantForLevel(int level);

}  // namespace flare
