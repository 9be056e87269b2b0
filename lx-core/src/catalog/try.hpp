// Early return on a failed Result, for code that chains many fallible
// SQLite calls. Private to the core library.
#pragma once

#include <expected>
#include <utility>

#define LX_CAT_INNER(a, b) a##b
#define LX_CAT(a, b) LX_CAT_INNER(a, b)

// Returns the error of `expr` (any Result) from the enclosing function.
#define LX_TRY(expr)                                                                      \
  do {                                                                                    \
    if (auto lx_try_r_ = (expr); !lx_try_r_) return std::unexpected(std::move(lx_try_r_.error())); \
  } while (0)

// `LX_TRY_ASSIGN(auto x, f());` declares x from the value of f() or returns its error.
#define LX_TRY_ASSIGN(decl, expr) LX_TRY_ASSIGN_IMPL(LX_CAT(lx_try_v_, __LINE__), decl, expr)
#define LX_TRY_ASSIGN_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                                     \
  if (!tmp) return std::unexpected(std::move(tmp.error()));              \
  decl = std::move(*tmp)
