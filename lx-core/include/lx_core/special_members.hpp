// Special members out of line, for large records.
//
// A record with many lists, optionals and nested records gets inline copy,
// move and destruction code in every source that touches it; under the
// sanitizers that code costs far more to compile than a call costs to run.
// Such a record declares its special members in its class with
// LX_SPECIAL_MEMBERS_OUT_OF_LINE(T) and defines them, defaulted, in its own
// source with LX_DEFAULT_SPECIAL_MEMBERS(T). Behaviour is unchanged: the
// defaults and member-wise semantics are the compiler's own. (A class that
// declares constructors is no aggregate: its users set members by name.)
#pragma once

#define LX_SPECIAL_MEMBERS_OUT_OF_LINE(T) \
  T();                                    \
  T(const T&);                            \
  T(T&&) noexcept;                        \
  T& operator=(const T&);                 \
  T& operator=(T&&) noexcept;             \
  ~T()

#define LX_DEFAULT_SPECIAL_MEMBERS(T)          \
  T::T() = default;                            \
  T::T(const T&) = default;                    \
  T::T(T&&) noexcept = default;                \
  T& T::operator=(const T&) = default;         \
  T& T::operator=(T&&) noexcept = default;     \
  T::~T() = default
