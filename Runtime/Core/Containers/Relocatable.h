// Whether an element type may be moved to another address by a plain byte copy (no constructor or
// destructor run). True for trivially copyable types and for the engine types that never point
// into themselves (the engine strings and arrays opt in); false for everything else, for example
// the standard library's strings, whose short-text mode points into the object itself.
#pragma once
#include <type_traits>

template <typename T>
struct is_trivially_relocatable : std::is_trivially_copyable<T> {};

template <typename T>
inline constexpr bool is_trivially_relocatable_v = is_trivially_relocatable<T>::value;
