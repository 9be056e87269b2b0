#include "lx_core/text.hpp"

#include <gtest/gtest.h>

namespace lx_core::text {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                   // truncated two-byte sequence
      {"\xE2\x82", R},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},                  // overlong: each byte on its own
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_utf8(c.input), c.input == c.expected) << c.input;
  }
}

}  // namespace
}  // namespace lx_core::text
