// Small text helpers shared by every library.
#pragma once

#include <string>
#include <string_view>

namespace lx_core::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD, so a file name that is not valid text can still be shown.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text, independent of the locale
// (one character may become several, a final sigma becomes ς). Ill-formed
// input is first made well-formed as by utf8_lossy.
std::string to_lower(std::string_view utf8);

}  // namespace lx_core::text
