// Text-level path functions over engine paths (UTF-8, '/' separators).
#pragma once
#include "Runtime/Core/Containers/String.h"

// Joins a and b with exactly one '/' at the seam; an empty part gives the other one.
void JoinPath(core::string_span a, core::string_span b, core::string& out);
core::string JoinPathToString(const core::string& a, core::string_span b);
// The folder of p: a view into p (or the static text "/"); empty when p has no folder part.
core::string_span ParentPath(core::string_span p);
core::string_span GrandparentPath(core::string_span p);
