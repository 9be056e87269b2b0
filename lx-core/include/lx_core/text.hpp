// Small text helpers shared by every library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lx_core::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD, so a file name that is not valid text can still be shown.
std::string utf8_lossy(std::string_view bytes);

// Appends utf8_lossy(bytes) to `out` and answers how many UTF-16 code
// units it spells (two for a character above U+FFFF, one for each U+FFFD
// put in): the length the page's strings give the same text. One pass over
// the bytes, the well-formed runs appended whole.
std::size_t append_utf8_lossy(std::string& out, std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text, independent of the locale
// (one character may become several, a final sigma becomes ς). Ill-formed
// input is first made well-formed as by utf8_lossy.
std::string to_lower(std::string_view utf8);
// Full Unicode upper-casing, likewise (ß becomes SS).
std::string to_upper(std::string_view utf8);

// The code point that starts `s` and its length in bytes; nothing when `s`
// is empty or does not start with a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> front_code_point(std::string_view s) noexcept;

// True for a character with Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// `s` without White_Space characters at either end (bytes that are not
// UTF-8 are never white space).
std::string_view trim(std::string_view s) noexcept;

// The longest leading part of `s` of at most `max_bytes` bytes that does
// not end inside a UTF-8 sequence.
std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// How much of an outside text (a name, a path, a value the page sent) an
// error or an event quotes: enough to recognise it, never the whole of a
// hostile megabyte.
inline constexpr std::size_t kExcerptBytes = 300;

// `s` as UTF-8 text (see utf8_lossy) cut on a character boundary to at most
// `max_bytes` bytes, with "…" after it when anything was cut.
std::string excerpt(std::string_view s, std::size_t max_bytes = kExcerptBytes);

}  // namespace lx_core::text
