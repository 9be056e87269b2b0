// Unicode lower- and upper-casing through ICU's root-locale case mapping, so that a
// file named "ÅRHUS.JPG" and one named "århus.jpg" meet, whatever locale
// the process runs under.
#include <memory>

#include <unicode/ucasemap.h>

#include "lx_core/text.hpp"

namespace lx_core::text {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// One case map per thread: ICU case maps are not safe for concurrent use,
// and the per-photo stages lower-case from many pool threads at once.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view utf8, bool lower, CaseMapping mapping) {
  // For pure ASCII text the Unicode mapping is exactly A-Z to a-z (and
  // back); this path keeps the scan of a card with thousands of ASCII names
  // cheap.
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  const std::string text = is_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8);
  UCaseMap* map = root_case_map();
  if (map == nullptr) return text;
  // Case mapping can grow UTF-8 text (İ, two bytes, becomes i + U+0307,
  // three; ß becomes SS).
  std::string out(text.size() * 3 / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = mapping(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                              static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return text;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, true, ucasemap_utf8ToLower); }
std::string to_upper(std::string_view utf8) { return map_case(utf8, false, ucasemap_utf8ToUpper); }

}  // namespace lx_core::text
