#include "lx_core/naming.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <functional>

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

// Drops them from out[from..] in place: a name only loses bytes, so every
// kept byte moves down.
void drop_forbidden(std::string& out, std::size_t from) {
  std::size_t to = from;
  for (std::size_t at = from; at < out.size();) {
    const auto b = static_cast<std::uint8_t>(out[at]);
    std::size_t n = 1;  // not UTF-8: kept as the byte it is
    bool keep = true;
    if (b < 0x80) {
      keep = !forbidden_in_name(b);
    } else if (auto cp = text::front_code_point(std::string_view(out).substr(at))) {
      n = cp->second;
      keep = !forbidden_in_name(cp->first);
    }
    if (keep) {
      if (to != at) std::char_traits<char>::move(out.data() + to, out.data() + at, n);
      to += n;
    }
    at += n;
  }
  out.resize(to);
}

std::string_view trim_dots(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// White space, then full stops, then white space again, from both ends.
std::string_view tidy_ends(std::string_view s) noexcept { return text::trim(trim_dots(text::trim(s))); }

void append_replaced(std::string& out, std::string_view s, std::string_view find, std::string_view with) {
  if (find.empty()) {
    out.append(s);
    return;
  }
  std::size_t at = 0;
  for (std::size_t hit = s.find(find); hit != std::string_view::npos; hit = s.find(find, at)) {
    out.append(s.substr(at, hit - at));
    out.append(with);
    at = hit + find.size();
  }
  out.append(s.substr(at));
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

// expand appended to `out`, also telling whether a number token was met.
void expand_tokens(std::string& out, std::string_view pattern, std::string_view name,
                   std::optional<std::string_view> date, std::uint64_t number, bool* had_number) {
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
      fmt::format_to(std::back_inserter(out), "{}", number);
      if (had_number) *had_number = true;
    } else if (token.starts_with("n:")) {
      fmt::format_to(std::back_inserter(out), "{:0{}}", number, token_width(token.substr(2)));
      if (had_number) *had_number = true;
    } else {
      out.append(pattern.substr(open, close - open + 1));  // "{}" and unknown tokens as written
    }
    at = close + 1;
  }
  if (at < pattern.size()) out.append(pattern.substr(at));
}

void append_wrapped(std::string& out, std::string_view date, DateWrap wrap, bool before) {
  auto to = std::back_inserter(out);
  switch (wrap) {
    case DateWrap::None:
      out.append(date);
      return;
    case DateWrap::Parens:
      fmt::format_to(to, "({})", date);
      return;
    case DateWrap::Brackets:
      fmt::format_to(to, "[{}]", date);
      return;
    case DateWrap::Braces:
      fmt::format_to(to, "{{{}}}", date);
      return;
    case DateWrap::Underscore:
      before ? fmt::format_to(to, "{}_", date) : fmt::format_to(to, "_{}", date);
      return;
    case DateWrap::Dash:
      before ? fmt::format_to(to, "{}-", date) : fmt::format_to(to, "-{}", date);
      return;
  }
  out.append(date);
}

// The longest date text: a 64-bit second count reaches years of 12 digits.
constexpr std::size_t kDateChars = 48;

// format_date written into `buffer`, with no allocation; the view into it.
std::string_view write_date(std::array<char, kDateChars>& buffer, std::int64_t seconds, DateFormat format) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = (seconds % 86400 + 86400) % 86400;
  const Civil c = civil_from_days(days);
  // The year with at least four digits, a minus sign before a negative one.
  const bool negative = c.year < 0;
  const std::uint64_t year = negative ? -static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
  const std::string_view sign = negative ? "-" : "";
  fmt::format_to_n_result<char*> r{};
  const std::size_t room = buffer.size();
  switch (format) {
    case DateFormat::Iso:
      r = fmt::format_to_n(buffer.data(), room, "{}{:04}-{:02}-{:02}", sign, year, c.month, c.day);
      break;
    case DateFormat::Compact:
      r = fmt::format_to_n(buffer.data(), room, "{}{:04}{:02}{:02}", sign, year, c.month, c.day);
      break;
    case DateFormat::YearMonth:
      r = fmt::format_to_n(buffer.data(), room, "{}{:04}-{:02}", sign, year, c.month);
      break;
    case DateFormat::DateTime:
      r = fmt::format_to_n(buffer.data(), room, "{}{:04}-{:02}-{:02}-{:02}{:02}{:02}", sign, year, c.month, c.day,
                           in_day / 3600, in_day / 60 % 60, in_day % 60);
      break;
  }
  return std::string_view(buffer.data(), std::min(r.size, room));
}

}  // namespace

std::string format_date(std::int64_t seconds, DateFormat format) {
  std::array<char, kDateChars> buffer;
  return std::string(write_date(buffer, seconds, format));
}

std::string expand(std::string_view pattern, std::string_view name, std::optional<std::string_view> date,
                   std::uint64_t number) {
  std::string out;
  out.reserve(pattern.size() + name.size());
  expand_tokens(out, pattern, name, date, number, nullptr);
  return out;
}

std::string FileNaming::stem_for(std::string_view base_name, std::optional<std::int64_t> captured_at,
                                 std::uint64_t number, bool sequence_prefix) const {
  std::string stem;
  append_stem(stem, base_name, captured_at, number, sequence_prefix);
  return stem;
}

void FileNaming::append_stem(std::string& out, std::string_view base_name, std::optional<std::int64_t> captured_at,
                             std::uint64_t number, bool sequence_prefix) const {
  const std::size_t start = out.size();
  std::array<char, kDateChars> date_buffer;
  const std::optional<std::string_view> written =
      captured_at ? std::optional<std::string_view>(write_date(date_buffer, *captured_at, date_format)) : std::nullopt;
  const std::string_view effective = text::trim(pattern).empty() ? std::string_view("{name}") : pattern;
  // The base name with find replaced, unless nothing is to be found: then
  // the name itself serves.
  const std::string_view trimmed_base = text::trim(base_name);
  std::string replaced;
  if (!find.empty()) append_replaced(replaced, trimmed_base, find, replace);
  const std::string_view base = find.empty() ? trimmed_base : std::string_view(replaced);

  // The sequence prefix depends on whether the pattern numbers the file,
  // which only its expansion tells: the expansion goes first and the
  // prefix is put in front of it.
  bool had_number = false;
  const bool placed = date != DatePlacement::None && written && effective.find("{date}") == std::string_view::npos;
  out += prefix;
  if (placed && date == DatePlacement::Before) append_wrapped(out, *written, date_wrap, true);
  expand_tokens(out, effective, base, written, number, &had_number);
  // The date is never written twice: a pattern that places it wins.
  if (placed && date == DatePlacement::After) append_wrapped(out, *written, date_wrap, false);
  out += suffix;
  if (sequence_prefix && !had_number) {
    std::array<char, 24> seq;
    const auto r = fmt::format_to_n(seq.data(), seq.size(), "{:03}_", number);
    out.insert(start, seq.data(), std::min(r.size, seq.size()));
  }

  drop_forbidden(out, start);
  const std::string_view cleaned(out.data() + start, out.size() - start);
  const std::string_view tidy = tidy_ends(text::cut_to_bytes(tidy_ends(cleaned), kMaxStemBytes));
  if (tidy.empty()) {
    out.resize(start);
    out += kFallbackStem;
    return;
  }
  const std::size_t from = static_cast<std::size_t>(tidy.data() - out.data());
  const std::size_t size = tidy.size();
  if (from != start) std::char_traits<char>::move(out.data() + start, out.data() + from, size);
  out.resize(start + size);
}

std::vector<Clash> duplicates(std::span<const std::string> names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return duplicates(std::span<const std::string_view>(views));
}

std::vector<Clash> duplicates(std::span<const std::string_view> names) {
  // Sorted as compact keys (each name's hash and place), so equal names
  // end up side by side without a table entry or a string comparison per
  // name; only names whose hashes meet are compared.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(names.size());
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < names.size(); ++i) keys.emplace_back(hash(names[i]), i);
  std::sort(keys.begin(), keys.end());
  std::vector<Clash> out;
  std::vector<std::string_view> run;
  for (std::size_t first = 0; first < keys.size();) {
    std::size_t end = first + 1;
    while (end < keys.size() && keys[end].first == keys[first].first) ++end;
    if (end - first >= 2) {
      // The names of one hash: nearly always one name many times over;
      // sorted to count them when they are not.
      run.clear();
      for (std::size_t k = first; k < end; ++k) run.push_back(names[keys[k].second]);
      if (!std::all_of(run.begin() + 1, run.end(), [&](std::string_view n) { return n == run.front(); }))
        std::sort(run.begin(), run.end());
      for (std::size_t k = 0; k < run.size();) {
        std::size_t same = k + 1;
        while (same < run.size() && run[same] == run[k]) ++same;
        if (same - k >= 2) out.push_back({std::string(run[k]), same - k});
        k = same;
      }
    }
    first = end;
  }
  std::sort(out.begin(), out.end(),
            [](const Clash& a, const Clash& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; });
  return out;
}

}  // namespace lx_core::naming
