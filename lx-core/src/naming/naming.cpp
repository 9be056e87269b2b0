#include "lx_core/naming.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "lx_core/text.hpp"

namespace lx_core::naming {
namespace {

constexpr std::string_view kFallbackStem = "photo";
constexpr std::size_t kMaxWidth = 9;

// Floor division, so that negative second counts give days before 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, over 400-year eras of
// 146,097 days (H. Hinnant's days-to-civil conversion).
constexpr Civil civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                  // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                        // [0, 11]
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

std::string year_text(std::int64_t year) {
  if (year < 0) return fmt::format("-{:04}", -static_cast<std::uint64_t>(year));
  return fmt::format("{:04}", year);
}

// Dropped from stems: what common file systems refuse in a name.
bool forbidden_in_name(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
  }
}

std::string drop_forbidden(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (auto cp = text::front_code_point(s)) {
      if (!forbidden_in_name(cp->first)) out.append(s.substr(0, cp->second));
      s.remove_prefix(cp->second);
    } else {
      out.push_back(s.front());  // not UTF-8: kept as the byte it is
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string_view trim_dots(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// White space, then full stops, then white space again, from both ends.
std::string_view tidy_ends(std::string_view s) noexcept { return text::trim(trim_dots(text::trim(s))); }

std::string replace_all(std::string_view s, std::string_view find, std::string_view with) {
  if (find.empty()) return std::string(s);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = s.find(find); hit != std::string_view::npos; hit = s.find(find, at)) {
    out.append(s.substr(at, hit - at));
    out.append(with);
    at = hit + find.size();
  }
  out.append(s.substr(at));
  return out;
}

// The width of an "{n:W}" token: an unsigned decimal with an optional "+";
// anything else reads as 1; at most kMaxWidth.
std::size_t token_width(std::string_view w) noexcept {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  if (w.empty() || ec != std::errc() || end != w.data() + w.size()) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, kMaxWidth));
}

// expand, also telling whether a number token was met.
std::string expand_tokens(std::string_view pattern, std::string_view name, std::optional<std::string_view> date,
                          std::uint64_t number, bool* had_number) {
  std::string out;
  out.reserve(pattern.size() + name.size());
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(pattern.substr(at, open - at));
    const std::size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) {
      at = open;  // the "{" and the rest go out unchanged
      break;
    }
    const std::string_view token = pattern.substr(open + 1, close - open - 1);
    if (token.find('{') != std::string_view::npos) {
      out.push_back('{');
      at = open + 1;
      continue;
    }
    if (token == "name") {
      out.append(name);
    } else if (token == "date") {
      if (date) out.append(*date);
    } else if (token == "n") {
      out.append(fmt::format("{}", number));
      if (had_number) *had_number = true;
    } else if (token.starts_with("n:")) {
      out.append(fmt::format("{:0{}}", number, token_width(token.substr(2))));
      if (had_number) *had_number = true;
    } else {
      out.append(pattern.substr(open, close - open + 1));  // "{}" and unknown tokens as written
    }
    at = close + 1;
  }
  if (at < pattern.size()) out.append(pattern.substr(at));
  return out;
}

std::string wrapped(std::string_view date, DateWrap wrap, bool before) {
  switch (wrap) {
    case DateWrap::None:
      return std::string(date);
    case DateWrap::Parens:
      return fmt::format("({})", date);
    case DateWrap::Brackets:
      return fmt::format("[{}]", date);
    case DateWrap::Braces:
      return fmt::format("{{{}}}", date);
    case DateWrap::Underscore:
      return before ? fmt::format("{}_", date) : fmt::format("_{}", date);
    case DateWrap::Dash:
      return before ? fmt::format("{}-", date) : fmt::format("-{}", date);
  }
  return std::string(date);
}

}  // namespace

std::string format_date(std::int64_t seconds, DateFormat format) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = (seconds % 86400 + 86400) % 86400;
  const Civil c = civil_from_days(days);
  const std::string y = year_text(c.year);
  switch (format) {
    case DateFormat::Iso:
      return fmt::format("{}-{:02}-{:02}", y, c.month, c.day);
    case DateFormat::Compact:
      return fmt::format("{}{:02}{:02}", y, c.month, c.day);
    case DateFormat::YearMonth:
      return fmt::format("{}-{:02}", y, c.month);
    case DateFormat::DateTime:
      return fmt::format("{}-{:02}-{:02}-{:02}{:02}{:02}", y, c.month, c.day, in_day / 3600, in_day / 60 % 60,
                         in_day % 60);
  }
  return {};
}

std::string expand(std::string_view pattern, std::string_view name, std::optional<std::string_view> date,
                   std::uint64_t number) {
  return expand_tokens(pattern, name, date, number, nullptr);
}

std::string FileNaming::stem_for(std::string_view base_name, std::optional<std::int64_t> captured_at,
                                 std::uint64_t number, bool sequence_prefix) const {
  const std::string base = replace_all(text::trim(base_name), find, replace);
  const std::optional<std::string> written =
      captured_at ? std::optional<std::string>(format_date(*captured_at, date_format)) : std::nullopt;
  const std::string_view effective = text::trim(pattern).empty() ? std::string_view("{name}") : pattern;

  bool had_number = false;
  const std::string expansion = expand_tokens(
      effective, base, written ? std::optional<std::string_view>(*written) : std::nullopt, number, &had_number);
  // The date is never written twice: a pattern that places it wins.
  const bool placed = date != DatePlacement::None && written && effective.find("{date}") == std::string_view::npos;

  std::string stem;
  if (sequence_prefix && !had_number) stem += fmt::format("{:03}_", number);
  stem += prefix;
  if (placed && date == DatePlacement::Before) stem += wrapped(*written, date_wrap, true);
  stem += expansion;
  if (placed && date == DatePlacement::After) stem += wrapped(*written, date_wrap, false);
  stem += suffix;

  const std::string cleaned = drop_forbidden(stem);
  const std::string_view tidy = tidy_ends(text::cut_to_bytes(tidy_ends(cleaned), kMaxStemBytes));
  return tidy.empty() ? std::string(kFallbackStem) : std::string(tidy);
}

std::vector<Clash> duplicates(std::span<const std::string> names) {
  std::map<std::string_view, std::uint64_t> counts;
  for (const std::string& n : names) ++counts[n];
  std::vector<Clash> out;
  for (const auto& [name, count] : counts)
    if (count >= 2) out.push_back({std::string(name), count});
  // The map already holds names in byte order; a stable sort keeps it.
  std::stable_sort(out.begin(), out.end(), [](const Clash& a, const Clash& b) { return a.count > b.count; });
  return out;
}

}  // namespace lx_core::naming
