// The dispatcher exports: one per job, named by the job hash, with exactly the job's entry form.
#pragma once
#include "job_kernels/frame/Abi.h"
#include "job_kernels/frame/Freestanding.h"

// Each form has a parameter list and an argument list with the same names in the same order, so a
// dispatcher can be declared and its call forwarded by pasting the form's name. The suffix must
// match the alias in flare::form, because the result type is looked up with the same token.
#define FLARE_PARAMS_Entry (void* a0, void* a1, void* a2, flare::WorkStealingRanges* a3, int32_t a4)
#define FLARE_ARGS_Entry (a0, a1, a2, a3, a4)
#define FLARE_PARAMS_Single FLARE_PARAMS_Entry
#define FLARE_ARGS_Single FLARE_ARGS_Entry
#define FLARE_PARAMS_Int0 ()
#define FLARE_ARGS_Int0 ()
#define FLARE_PARAMS_Void4 (void* a0, void* a1, void* a2, void* a3)
#define FLARE_ARGS_Void4 (a0, a1, a2, a3)
#define FLARE_PARAMS_Int4 FLARE_PARAMS_Void4
#define FLARE_ARGS_Int4 FLARE_ARGS_Void4
#define FLARE_PARAMS_Void5 (void* a0, void* a1, void* a2, void* a3, void* a4)
#define FLARE_ARGS_Void5 (a0, a1, a2, a3, a4)
#define FLARE_PARAMS_Void6 (void* a0, void* a1, void* a2, void* a3, void* a4, void* a5)
#define FLARE_ARGS_Void6 (a0, a1, a2, a3, a4, a5)
#define FLARE_PARAMS_Int6 FLARE_PARAMS_Void6
#define FLARE_ARGS_Int6 FLARE_ARGS_Void6
#define FLARE_PARAMS_FloatFloat6 (float f0, float f1, void* a0, void* a1, void* a2, void* a3, void* a4, void* a5)
#define FLARE_ARGS_FloatFloat6 (f0, f1, a0, a1, a2, a3, a4, a5)
#define FLARE_PARAMS_Bool10 \
  (bool b0, void* a0, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8, void* a9)
#define FLARE_ARGS_Bool10 (b0, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)

namespace flare {
// Left undefined, so anything but a plain function type fails to compile.
template <typename Signature>
struct ResultOf;
template <typename R, typename... A>
struct ResultOf<R(A...)> {
  using Type = R;
};
}  // namespace flare
// Takes the result from the form itself; Int4, for example, gives int32_t.
#define FLARE_DISPATCH_RESULT(entry) flare::ResultOf<flare::form::entry>::Type

// Each table row becomes one declaration, and the statics and trailing columns are ignored here.
// Outside Windows the hash becomes the linker symbol, while C++ code uses flare_dispatch_ plus the
// job name.
#define FLARE_JOB(hash, name, entry, statics, ...) \
  extern "C" FLARE_EXPORT FLARE_DISPATCH_RESULT(entry) flare_dispatch_##name FLARE_PARAMS_##entry FLARE_SYMBOL(hash);
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB

