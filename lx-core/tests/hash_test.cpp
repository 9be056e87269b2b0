/*
 * Pins the SipHash-1-3 code to outside digests, then checks that SipHasher13 gives the one-shot
 * siphash13 result however its input is split, typed or interrupted by finish().
 */
#include "lx_core/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using lx_core::hash::SipHasher13;
using lx_core::hash::siphash13;

namespace {

// Digests from CPython 3.11, whose hash of a non-empty bytes object under
// PYTHONHASHSEED=0 is SipHash-1-3 with zero keys (taken modulo 2^64).
struct Case {
  const char* text;
  std::uint64_t digest;
};
constexpr Case kPython[] = {
    {"a", 4644417185603328019ULL},
    {"abc", 13851880170939887858ULL},
    {"hello world", 12804282289674824842ULL},
    {"0123456789abcdef", 2108444454683020324ULL},
    {"The quick brown fox jumps over the lazy dog.", 18353264778136852174ULL},
};

}  // namespace

TEST(SipHash13, AgreesWithCPythonsBytesHash) {
  for (const auto& c : kPython) EXPECT_EQ(siphash13(c.text), c.digest) << c.text;
}

TEST(SipHash13, PiecewiseWritesGiveTheSameDigestAsOneWrite) {
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    // Equal cuts make the middle write empty, and cuts at 0 or at the end empty an outer one.
    // Stepping by 3 varies the lengths against the 8-byte words SipHash works on, so partial words
    // are left over between writes.
    for (std::size_t cut2 = cut1; cut2 <= text.size(); cut2 += 3) {
      SipHasher13 h;
      h.write(text.data(), cut1);
      h.write(text.data() + cut1, cut2 - cut1);
      h.write(text.data() + cut2, text.size() - cut2);
      ASSERT_EQ(h.finish(), siphash13(text)) << cut1 << "/" << cut2;
    }
  }
}

TEST(SipHash13, NumbersAreHashedAsTheirLittleEndianBytes) {
  SipHasher13 h;
  h.write_u64(0x0102030405060708ULL);
  h.write_u32(0x0a0b0c0dU);
  h.write_f32(1.0f);  // 0x3f800000
  h.write_u16(0xbeefU);
  h.write_u8(0x7f);
  // These 19 bytes are the writes above in order, each lowest byte first: the u32 0x0a0b0c0d gives
  // 0d 0c 0b 0a. No padding or length goes in between.
  const std::vector<std::uint8_t> bytes = {8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a,
                                           0, 0, 0x80, 0x3f, 0xef, 0xbe, 0x7f};
  EXPECT_EQ(h.finish(), siphash13(bytes.data(), bytes.size()));
}

TEST(SipHash13, FinishDoesNotEndTheStream) {
  SipHasher13 h;
  h.write_str("hello ");
  (void)h.finish();
  h.write_str("world");
  EXPECT_EQ(h.finish(), siphash13("hello world"));
}
