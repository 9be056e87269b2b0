#include "lx_core/text.hpp"

#include <cstdint>

namespace lx_core::text {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there do not start one. `*consumed` receives the length of the
// maximal ill-formed prefix (at least 1) when 0 is returned: that prefix is
// replaced by a single U+FFFD, as the Unicode standard recommends.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* consumed) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  *consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    *consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, &consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::size_t append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t units = 0, i = 0, run = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, &consumed);
    ++units;
    if (n == 0) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += consumed;
      run = i;
    } else {
      if (n == 4) ++units;
      i += n;
    }
  }
  out.append(bytes.substr(run));
  return units;
}

std::optional<std::pair<char32_t, std::size_t>> front_code_point(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t consumed = 0;
  const std::size_t n = sequence_length(s, 0, &consumed);
  if (n == 0) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i]) & 0x3f);
  return std::pair{cp, n};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
  // Most names start and end with an ASCII letter or digit: answered
  // without decoding anything.
  const auto plain = [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x80 && !is_white_space(b);
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  while (auto cp = front_code_point(s)) {
    if (!is_white_space(cp->first)) break;
    s.remove_prefix(cp->second);
  }
  // From the back: step over continuation bytes to the code point's start.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) >> 6) == 0x2 && s.size() - start < 4) --start;
    auto cp = front_code_point(s.substr(start));
    if (!cp || start + cp->second != s.size() || !is_white_space(cp->first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  // A byte 10xxxxxx continues a sequence: the cut moves back to its start.
  std::size_t end = max_bytes;
  for (int k = 0; k < 3 && end > 0 && (static_cast<std::uint8_t>(s[end]) >> 6) == 0x2; ++k) --end;
  return s.substr(0, end);
}

std::string excerpt(std::string_view s, std::size_t max_bytes) {
  const std::string_view kept = cut_to_bytes(s, max_bytes);
  std::string out = utf8_lossy(kept);
  if (kept.size() < s.size()) out += "\u2026";
  return out;
}

}  // namespace lx_core::text
