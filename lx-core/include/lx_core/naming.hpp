// The file-naming template of an export: a photograph's base name, capture
// time and place in the export turned into the stem of its output file
// (the caller adds the dot and the extension).
//
// Pure functions: no input or output, no lock, no state. The export job
// names every file with FileNaming::stem_for and the name preview shows the
// same names, so both always agree.
//
// JSON form (read only; the back end never writes a template): an object
// with the snake_case member names, every key optional, unknown keys
// skipped, a key given twice refused; or an array of at most eight values in
// declaration order. Enumerations are their lower-case spellings only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/settings/codec.hpp"

namespace lx_core::naming {

// Where the capture date goes outside the pattern.
enum class DatePlacement : std::uint8_t { None, Before, After };

// How every date is written: YYYY-MM-DD, YYYYMMDD, YYYY-MM, YYYY-MM-DD-hhmmss.
enum class DateFormat : std::uint8_t { Iso, Compact, YearMonth, DateTime };

// How the placed date is set off from its neighbours: D, (D), [D], {D},
// D_ / _D and D- / -D (before / after the name).
enum class DateWrap : std::uint8_t { None, Parens, Brackets, Braces, Underscore, Dash };

// A stem never grows past this many bytes: with the longest numbered
// suffix ("-9999") and extension (".webp") the file name stays within the
// 255 bytes a Linux file system allows.
inline constexpr std::size_t kMaxStemBytes = 240;

struct FileNaming {
  std::string pattern;  // with tokens (see expand); blank stands for "{name}"
  std::string prefix;   // before everything but the sequence prefix
  std::string suffix;   // last
  DatePlacement date = DatePlacement::None;
  DateFormat date_format = DateFormat::Iso;
  DateWrap date_wrap = DateWrap::None;
  std::string find;     // literal text replaced in the base name; empty: none
  std::string replace;  // what each occurrence of find becomes

  // The stem of one output file, never empty: the sequence prefix ("007_",
  // only when asked and the pattern has no number token), prefix, the
  // placed date (before), the expanded pattern, the placed date (after),
  // suffix; the placed date is left out when the pattern holds "{date}".
  // Characters no common file system allows in a name (" * / : < > ? \ |
  // and the control characters U+0000-U+001F, U+007F-U+009F) are dropped,
  // white space, then full stops, then white space again trimmed from both
  // ends, and the result cut to kMaxStemBytes on a character boundary;
  // "photo" when nothing is left. `base` is the photograph's lower-cased
  // file stem, `captured_at` its capture time in seconds since 1970,
  // `number` its place in the export counted from 1.
  std::string stem_for(std::string_view base, std::optional<std::int64_t> captured_at, std::uint64_t number,
                       bool sequence_prefix) const;
  // stem_for's stem appended to `out`, whose earlier bytes stay as they
  // are: a whole export's names can share one buffer.
  void append_stem(std::string& out, std::string_view base, std::optional<std::int64_t> captured_at,
                   std::uint64_t number, bool sequence_prefix) const;

  bool operator==(const FileNaming&) const = default;
};

// The pattern with its tokens replaced: {name}, {date} (nothing when the
// date is absent), {n}, and {n:W} (the number zero-padded to W digits, at
// most 9; an unreadable width counts as 1, width 0 as unpadded). Other
// tokens, {} and an unclosed "{" stay as written; in "{{date}}" the first
// "{" is an ordinary character.
std::string expand(std::string_view pattern, std::string_view name, std::optional<std::string_view> date,
                   std::uint64_t number);

// Seconds since 1970-01-01 00:00:00 (no time zone) as a proleptic
// Gregorian date in the format; the year has at least four digits.
std::string format_date(std::int64_t seconds, DateFormat format);

struct Clash {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const Clash&) const = default;
};

// The names that occur more than once (compared byte for byte), with how
// often: most frequent first, equal counts by name in byte order.
std::vector<Clash> duplicates(std::span<const std::string> names);
std::vector<Clash> duplicates(std::span<const std::string_view> names);

}  // namespace lx_core::naming

template <>
struct lx_core::json::EnumNames<lx_core::naming::DatePlacement> {
  using E = lx_core::naming::DatePlacement;
  static constexpr std::array values{
      std::pair{E::None, std::string_view("none")},
      std::pair{E::Before, std::string_view("before")},
      std::pair{E::After, std::string_view("after")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::naming::DateFormat> {
  using E = lx_core::naming::DateFormat;
  static constexpr std::array values{
      std::pair{E::Iso, std::string_view("iso")},
      std::pair{E::Compact, std::string_view("compact")},
      std::pair{E::YearMonth, std::string_view("year_month")},
      std::pair{E::DateTime, std::string_view("date_time")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::naming::DateWrap> {
  using E = lx_core::naming::DateWrap;
  static constexpr std::array values{
      std::pair{E::None, std::string_view("none")},
      std::pair{E::Parens, std::string_view("parens")},
      std::pair{E::Brackets, std::string_view("brackets")},
      std::pair{E::Braces, std::string_view("braces")},
      std::pair{E::Underscore, std::string_view("underscore")},
      std::pair{E::Dash, std::string_view("dash")},
  };
};

template <>
struct lx_core::json::Describe<lx_core::naming::FileNaming> {
  using R = lx_core::naming::FileNaming;
  static constexpr std::string_view name = "FileNaming";
  static constexpr auto fields = std::tuple{
      json::field("pattern", &R::pattern),
      json::field("prefix", &R::prefix),
      json::field("suffix", &R::suffix),
      json::field("date", &R::date),
      json::field("date_format", &R::date_format),
      json::field("date_wrap", &R::date_wrap),
      json::field("find", &R::find),
      json::field("replace", &R::replace),
  };
};

template <>
struct lx_core::json::Codec<lx_core::naming::FileNaming>
    : lx_core::settings::codec::RecordOrArray<lx_core::naming::FileNaming> {};
