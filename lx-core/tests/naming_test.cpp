/*
 * Checks how export file names are built, how dates are written and how clashing names are
 * counted. A FileNaming holds the template and its options; stem_for fills in the tokens through
 * the same rules that expand shows alone, adds prefix, suffix, date and sequence number, and then
 * cleans and shortens the result. append_stem must give the same stem behind text already in a
 * buffer. duplicates looks at finished names, and the last test reads a FileNaming from JSON
 * objects or arrays.
 */
#include "lx_core/naming.hpp"

#include <gtest/gtest.h>

#include "lx_core/json.hpp"

namespace lx_core::naming {
namespace {

// 2024-06-12 14:32:05, counted without any time zone.
constexpr std::int64_t kJune12 = 1718202725;

// One call of stem_for with its expected result; why names the rule and is printed on failure.
struct StemCase {
  const char* why;
  FileNaming naming;
  std::string base;
  // Empty when no capture time is known; date tokens and placements then write nothing.
  std::optional<std::int64_t> captured;
  std::uint64_t number;
  // Asks for a leading number such as 007_, which is left out when the pattern already has an {n}
  // token.
  bool sequence;
  std::string expected;
};

FileNaming with_pattern(std::string pattern) {
  FileNaming n;
  n.pattern = std::move(pattern);
  return n;
}

TEST(FileNaming, StemsFollowTheTemplate) {
  FileNaming find_img;
  find_img.find = "IMG_";
  FileNaming trip;
  trip.prefix = "Trip ";
  trip.date = DatePlacement::After;
  trip.date_wrap = DateWrap::Parens;
  // Asks for the date twice, by token and by placement; only the token's may appear.
  FileNaming date_after_token = with_pattern("{name}-{date}");
  date_after_token.date = DatePlacement::After;
  FileNaming before_underscore;
  before_underscore.date = DatePlacement::Before;
  before_underscore.date_wrap = DateWrap::Underscore;
  before_underscore.date_format = DateFormat::Compact;
  FileNaming after_dash;
  after_dash.date = DatePlacement::After;
  after_dash.date_wrap = DateWrap::Dash;
  after_dash.date_format = DateFormat::YearMonth;
  FileNaming braces;
  braces.date = DatePlacement::Before;
  braces.date_wrap = DateWrap::Braces;
  FileNaming untrimmed_find;
  // The leading blank belongs to the search text: in "b ab a" it matches twice and gives "b-b-",
  // while a trimmed "a" would leave the blanks behind.
  untrimmed_find.find = " a";
  untrimmed_find.replace = "-";
  FileNaming suffix;
  suffix.suffix = " final";
  suffix.prefix = "x";

  // Tokens are filled in first, then forbidden characters dropped and the ends trimmed of blanks
  // and dots. So "../{name}/.." with the name ".." loses its slashes, is left with dots alone,
  // trims to nothing and falls back to "photo". A sequence number goes in front before this
  // cleaning: "/.{name}" becomes "003_/.a" and then "003_.a", its dot no longer at the start. For
  // the same reason "003_" is not empty and gets no fallback. Broken UTF-8 is kept, but must not
  // swallow a slash that follows it.
  const StemCase cases[] = {
      {"default template", {}, "img_0042", kJune12, 1, false, "img_0042"},
      {"empty base", {}, "", std::nullopt, 1, false, "photo"},
      {"base is trimmed", {}, "  img 1 ", std::nullopt, 1, false, "img 1"},
      {"find with empty replace", find_img, "IMG_0001", std::nullopt, 1, false, "0001"},
      {"find is case-sensitive", find_img, "img_0001", std::nullopt, 1, false, "img_0001"},
      {"find is used untrimmed", untrimmed_find, "b ab a", std::nullopt, 1, false, "b-b-"},
      {"undated token leaves its separator", with_pattern("{date}_{name}"), "img", std::nullopt, 1, false, "_img"},
      {"token date wins over placement", date_after_token, "img", kJune12, 1, false, "img-2024-06-12"},
      {"prefix, wrapped date after", trip, "img_0042", kJune12, 1, false, "Trip img_0042(2024-06-12)"},
      {"no date, no placement", trip, "img_0042", std::nullopt, 1, false, "Trip img_0042"},
      {"underscore before", before_underscore, "a", kJune12, 1, false, "20240612_a"},
      {"dash after", after_dash, "a", kJune12, 1, false, "a-2024-06"},
      {"braces before", braces, "a", kJune12, 1, false, "{2024-06-12}a"},
      {"numbered pattern and sequence", with_pattern("{n:3}"), "a", std::nullopt, 7, true, "007"},
      {"sequence prefix", with_pattern("{name}"), "img_0042", std::nullopt, 7, true, "007_img_0042"},
      {"sequence past three digits", {}, "a", std::nullopt, 1234, true, "1234_a"},
      {"plain number token", with_pattern("{n}-{name}"), "a", std::nullopt, 12, true, "12-a"},
      {"separators dropped", with_pattern("a/b:c"), "x", std::nullopt, 1, false, "abc"},
      {"dots and blanks trimmed", with_pattern(".. x .."), "x", std::nullopt, 1, false, "x"},
      {"only question marks", with_pattern("???"), "x", std::nullopt, 1, false, "photo"},
      {"controls dropped", with_pattern("a\x01\x7f\xC2\x85\xC2\x9F" "b"), "x", std::nullopt, 1, false, "ab"},
      {"non-Latin kept", with_pattern("{name} 東京"), "é", std::nullopt, 1, false, "é 東京"},
      {"suffix and prefix untrimmed", suffix, "a", std::nullopt, 1, false, "xa final"},
      {"blank pattern means name", with_pattern("   "), "a", std::nullopt, 1, false, "a"},
      {"pattern used untrimmed", with_pattern(" {name}-x "), "a", std::nullopt, 1, false, "a-x"},
      {"name with path parts cannot leave", with_pattern("../{name}/.."), "..", std::nullopt, 1, false, "photo"},
      {"ill-formed bytes kept", {}, "a\xFF\xC3" "b\xE2", std::nullopt, 1, false, "a\xFF\xC3" "b\xE2"},
      {"ill-formed byte before a dropped one", {}, "a\xE2/b", std::nullopt, 1, false, "a\xE2" "b"},
      {"wide blanks trimmed", {}, "\xE3\x80\x80img\xC2\xA0", std::nullopt, 1, false, "img"},
      {"blank only at the end", with_pattern("{name}\xE2\x80\x83"), "img", std::nullopt, 1, false, "img"},
      {"sequence before a dropped start", with_pattern("/.{name}"), "a", std::nullopt, 3, true, "003_.a"},
      {"sequence alone is no fallback", with_pattern("?"), "a", std::nullopt, 3, true, "003_"},
      {"date before, prefix trimmed", before_underscore, " .a", kJune12, 1, false, "20240612_.a"},
  };
  for (const StemCase& c : cases) {
    EXPECT_EQ(c.naming.stem_for(c.base, c.captured, c.number, c.sequence), c.expected) << c.why;
    // Appended behind other names, the stem is the same and what was there
    // stays, blanks, dots and forbidden characters included.
    std::string shared = " x/. ";
    // Trimming and the empty check must look only at the part just added, not at the whole buffer.
    c.naming.append_stem(shared, c.base, c.captured, c.number, c.sequence);
    EXPECT_EQ(shared, " x/. " + c.expected) << c.why;
  }
}

TEST(FileNaming, LongStemsAreCutOnACharacterBoundary) {
  std::string base;
  for (int i = 0; i < 100; ++i) base += "\xC3\xA9x";  // 300 bytes, every third a character boundary
  const std::string stem = FileNaming{}.stem_for(base, std::nullopt, 1, false);
  EXPECT_LE(stem.size(), kMaxStemBytes);
  // Stepping back to a character boundary may cost a few bytes, but no more than three.
  EXPECT_GE(stem.size(), kMaxStemBytes - 3);
  // A cut may only shorten: what remains has to be an unchanged beginning of the name.
  EXPECT_EQ(stem, base.substr(0, stem.size()));
  // 0xC3 is the first byte of the two-byte letter, so a stem ending in it would have been cut in
  // mid-character.
  EXPECT_NE(static_cast<unsigned char>(stem.back()), 0xC3u);

  // A cut that leaves a trailing blank or dot is tidied like any other end.
  const std::string spaced = std::string(239, 'a') + " bcd";
  EXPECT_EQ(FileNaming{}.stem_for(spaced, std::nullopt, 1, false), std::string(239, 'a'));
}

// A width pads with zeros but never shortens, and is held to nine digits, so {n:12} gives
// 000000007. A plus sign is accepted; a negative, empty, non-numeric or overflowing width counts
// as none. Token names are case-sensitive, and unknown or unclosed tokens stay as text. In
// {{date}} only the inner token is replaced, leaving its outer braces: {D}.
TEST(Expand, ReplacesTokens) {
  const struct {
    std::string pattern;
    std::optional<std::string_view> date;
    std::uint64_t number;
    std::string expected;
  } cases[] = {
      {"{name}_{n}", std::nullopt, 7, "nm_7"},
      {"{n:3}", std::nullopt, 7, "007"},
      {"{n:0}", std::nullopt, 7, "7"},
      {"{n:+4}", std::nullopt, 7, "0007"},
      {"{n:-4}", std::nullopt, 7, "7"},
      {"{n:x}", std::nullopt, 7, "7"},
      {"{n:}", std::nullopt, 7, "7"},
      {"{n:12}", std::nullopt, 7, "000000007"},
      {"{n:99999999999999999999999}", std::nullopt, 7, "7"},
      {"{n", std::nullopt, 7, "{n"},
      {"a{b", std::nullopt, 7, "a{b"},
      {"{}", std::nullopt, 7, "{}"},
      {"{{date}}", std::string_view("D"), 7, "{D}"},
      {"{date}", std::nullopt, 7, ""},
      {"{N}{Name}{x}", std::nullopt, 7, "{N}{Name}{x}"},
      {"a}b{name}", std::nullopt, 7, "a}bnm"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.pattern, "nm", c.date, c.number), c.expected) << c.pattern;
}

TEST(FormatDate, WritesProlepticGregorianDatesWithoutATimeZone) {
  EXPECT_EQ(format_date(0, DateFormat::DateTime), "1970-01-01-000000");
  // The day must be rounded down, not towards zero: -1 belongs to day -1 at second 86399, while
  // plain integer division would give day 0.
  EXPECT_EQ(format_date(-1, DateFormat::DateTime), "1969-12-31-235959");
  EXPECT_EQ(format_date(kJune12, DateFormat::Iso), "2024-06-12");
  EXPECT_EQ(format_date(kJune12, DateFormat::Compact), "20240612");
  EXPECT_EQ(format_date(kJune12, DateFormat::YearMonth), "2024-06");
  EXPECT_EQ(format_date(kJune12, DateFormat::DateTime), "2024-06-12-143205");
  EXPECT_EQ(format_date(951782400, DateFormat::Iso), "2000-02-29");    // a leap day of a 400-year century
  EXPECT_EQ(format_date(-62135596800, DateFormat::Iso), "0001-01-01");  // the first day of year 1
  EXPECT_EQ(format_date(253402300799, DateFormat::DateTime), "9999-12-31-235959");
  // One second after the end of 9999 the year simply grows to five digits.
  EXPECT_EQ(format_date(253402300800, DateFormat::Iso), "10000-01-01");
  // The extremes of the count do not overflow.
  EXPECT_FALSE(format_date(std::numeric_limits<std::int64_t>::min(), DateFormat::DateTime).empty());
  EXPECT_FALSE(format_date(std::numeric_limits<std::int64_t>::max(), DateFormat::DateTime).empty());
}

TEST(Duplicates, CountsClashesMostFrequentFirst) {
  const std::vector<std::string> names{"a", "b", "a", "c", "b", "b"};
  // Names met once are left out, so c is missing from the result.
  EXPECT_EQ(duplicates(names), (std::vector<Clash>{{"b", 3}, {"a", 2}}));
  EXPECT_TRUE(duplicates(std::vector<std::string>{}).empty());
  // Names differing only in case are no clash.
  EXPECT_TRUE(duplicates(std::vector<std::string>{"A.jpg", "a.jpg"}).empty());
  const std::vector<std::string> ties{"z", "\xC3\xA9", "z", "\xC3\xA9", "b", "b"};
  // Equal counts are ordered by the names' bytes. The first byte of the accented letter, 0xC3,
  // must compare as unsigned to come after z.
  EXPECT_EQ(duplicates(ties), (std::vector<Clash>{{"b", 2}, {"z", 2}, {"\xC3\xA9", 2}}));
  // Bytes that are not UTF-8, a NUL, and a numbered-looking ending all
  // count as themselves.
  const std::vector<std::string> odd{"\xFF.jpg", "\xFE.jpg", "\xFF.jpg", std::string("a\0b", 3), std::string("a\0c", 3),
                                     std::string("a\0b", 3), "a-2.jpg", "a.jpg", "a.jpg"};
  EXPECT_EQ(duplicates(odd), (std::vector<Clash>{{std::string("a\0b", 3), 2}, {"a.jpg", 2}, {"\xFF.jpg", 2}}));
}

TEST(Duplicates, CountsAWholeArchiveOfNames) {
  // 3,000 names, name k given k % 5 times, in a scattered order: every
  // count from 2 to 4 and names met once, among many.
  std::vector<std::string> names;
  // Of every five names one is never added, one is added once and three repeat: 600 each with
  // counts 2, 3 and 4, thus 1800 clashes out of 6000 entries.
  for (int k = 0; k < 3000; ++k)
    for (int r = 0; r < k % 5; ++r) names.push_back("IMG_" + std::to_string(k) + ".jpg");
  // Scatters the names without a random source, so each run sees the same order.
  for (std::size_t i = 0; i < names.size(); ++i) std::swap(names[i], names[(i * 7919) % names.size()]);
  // The views point into names, so they are made only after the last push_back and swap and names
  // must not change afterwards.
  std::vector<std::string_view> views(names.begin(), names.end());
  const std::vector<Clash> got = duplicates(std::span<const std::string_view>(views));
  ASSERT_EQ(got.size(), 1800u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Skips "IMG_"; stoull stops at the dot, which gives back k and with it the expected count.
    const std::uint64_t k = std::stoull(got[i].name.substr(4));
    EXPECT_EQ(got[i].count, k % 5) << got[i].name;
    total += got[i].count;
    if (i > 0) {
      // Strictly ordered, so no name may appear twice. Names compare as text, not by number:
      // IMG_1002.jpg comes before IMG_7.jpg, both counted twice.
      EXPECT_TRUE(got[i - 1].count > got[i].count || (got[i - 1].count == got[i].count && got[i - 1].name < got[i].name))
          << got[i - 1].name << " before " << got[i].name;
    }
  }
  EXPECT_EQ(total, 600u * (2 + 3 + 4));
  // The overload for strings must agree with the one for views.
  EXPECT_EQ(duplicates(names), got);
}

TEST(FileNaming, ReadsObjectsAndShortArrays) {
  // The unknown key other is skipped, and enum values are written in lower case with underscores.
  auto object = json::from_text<FileNaming>(
      R"({"pattern":"{n}","date":"after","date_format":"date_time","date_wrap":"dash","other":[1],"replace":"r"})");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(object->pattern, "{n}");
  EXPECT_EQ(object->date, DatePlacement::After);
  EXPECT_EQ(object->date_format, DateFormat::DateTime);
  EXPECT_EQ(object->date_wrap, DateWrap::Dash);
  EXPECT_EQ(object->replace, "r");

  auto empty = json::from_text<FileNaming>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FileNaming{});

  // Array elements are taken by position: pattern, prefix, suffix, then date. Those missing at the
  // end keep their defaults.
  auto array = json::from_text<FileNaming>(R"(["p","pre","suf","before"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->suffix, "suf");
  EXPECT_EQ(array->date, DatePlacement::Before);
  EXPECT_EQ(array->find, "");

  // Unlike an unknown key, a repeated known key is an error, and so is a wrong type. Enum names
  // must match in case. The array has nine elements, one more than there are fields, so only short
  // arrays are forgiven. A bare string is no record.
  const char* refused[] = {
      R"({"pattern":"a","pattern":"b"})",
      R"({"pattern":3})",
      R"({"date":"After"})",
      R"({"date_format":"ISO"})",
      R"({"date_wrap":{"dash":null}})",
      R"(["","","","none","iso","none","","",""])",
      R"("pattern")",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_text<FileNaming>(text)) << text;
}

}  // namespace
}  // namespace lx_core::naming
