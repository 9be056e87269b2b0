#include "lx_core/text.hpp"

#include <gtest/gtest.h>

namespace lx_core::text {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
  std::size_t utf16_units;  // of `expected`, as the page's strings count it
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain", 5},
      {"caf\xC3\xA9", "caf\xC3\xA9", 4},
      {"\xFF", R, 1},
      {"a\xC3", "a" + R, 2},                   // truncated two-byte sequence
      {"\xE2\x82", R, 1},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82x", R + "x", 2},
      {"\xC0\xAF", R + R, 2},                  // overlong: each byte on its own
      {"\xED\xA0\x80", R + R + R, 3},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 4},  // above U+10FFFF
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", 2},  // above U+FFFF: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_utf8(c.input), c.input == c.expected) << c.input;
    std::string joined = "ab";
    EXPECT_EQ(append_utf8_lossy(joined, c.input), c.utf16_units) << c.input;
    EXPECT_EQ(joined, "ab" + c.expected) << c.input;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},     // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},           // bytes that are not UTF-8 stay
      {"x\xE2\x80\xA8", "x"},                    // line separator
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(CutToBytes, NeverEndsInsideACharacter) {
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string camera = "\xF0\x9F\x93\xB7";  // four bytes
  EXPECT_EQ(cut_to_bytes("abc", 5), "abc");
  EXPECT_EQ(cut_to_bytes("abc", 2), "ab");
  EXPECT_EQ(cut_to_bytes("a" + e, 2), "a");
  EXPECT_EQ(cut_to_bytes("a" + e, 3), "a" + e);
  for (std::size_t n = 1; n <= 4; ++n) EXPECT_EQ(cut_to_bytes("a" + camera + "b", n), "a") << n;
  EXPECT_EQ(cut_to_bytes("a" + camera + "b", 5), "a" + camera);
}

TEST(Text, AnExcerptIsCutOnACharacterAndMarkedOnlyWhenCut) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + ellipsis},
      {"ab" + e, 3, "ab" + ellipsis},         // never half a character
      {"ab" + e, 4, "ab" + e},
      {"a\xFF" "bc", 2, "a\xEF\xBF\xBD" + ellipsis},  // not UTF-8: replaced
      {std::string(1 << 20, 'x'), kExcerptBytes, std::string(kExcerptBytes, 'x') + ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.want) << c.text.substr(0, 10) << " " << c.max;
}

}  // namespace
}  // namespace lx_core::text
