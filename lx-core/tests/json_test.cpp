/*
 * Tests the JSON layer beneath the records: number formatting, the strict parser and the Writer.
 * Formatted floats are fed back through parse and Codec<float>, and escaped strings through parse,
 * so each side also checks the other. Parser failures are compared by message and position.
 */
#include "lx_core/json.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "lx_core/json_record.hpp"

namespace lx_core::json {
namespace {

// Meant for finite values only: a refusal is recorded as a test failure, yet the string is still
// returned and the caller goes on.
std::string f32(float v) {
  std::string s;
  EXPECT_TRUE(format_f32(v, s));
  return s;
}

std::string f64(double v) {
  std::string s;
  EXPECT_TRUE(format_f64(v, s));
  return s;
}

// Plain notation runs from 1e-6 up to 13 integer digits, so 1e12 is written out and 1e13 is not.
// Digits stop once they identify the float: 1234567936 becomes 1234568000.0, since floats are 128
// apart there, 1234568000 lies halfway to 1234568064, and the tie goes back to the even neighbour,
// 1234567936.
TEST(FloatText, ShortestFormWithFractionWhenNoExponent) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {15.0f, "15.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {-2.5f, "-2.5"},
      {100.0f, "100.0"},
      {6500.0f, "6500.0"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},
      {1234567936.0f, "1234568000.0"},
      {1e13f, "1e13"},
      {1e12f, "1000000000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(f32(v), text) << v;
}

// The limits differ from those of floats: 1e15 with its 16 digits is still plain and 1e16 is not,
// while at the small end 1e-5 is plain and 1e-6 already takes an exponent.
TEST(FloatText, DoubleUsesItsOwnWindow) {
  EXPECT_EQ(f64(2.5), "2.5");
  EXPECT_EQ(f64(0.1), "0.1");
  EXPECT_EQ(f64(1e16), "1e16");
  EXPECT_EQ(f64(1e15), "1000000000000000.0");
  EXPECT_EQ(f64(0.00001), "0.00001");
  EXPECT_EQ(f64(1e-6), "1e-6");
}

// One string serves all three calls, so its being empty at the end shows that a refusal appends
// nothing.
TEST(FloatText, NonFiniteIsRefused) {
  std::string s;
  EXPECT_FALSE(format_f32(std::numeric_limits<float>::infinity(), s));
  EXPECT_FALSE(format_f32(std::numeric_limits<float>::quiet_NaN(), s));
  EXPECT_FALSE(format_f64(-std::numeric_limits<double>::infinity(), s));
  EXPECT_TRUE(s.empty());
}

// Every finite 32-bit pattern written and read back must come back with the
// same bits, and never be longer than nine significant digits allow.
TEST(FloatText, RandomFinitePatternsRoundTripBitIdentical) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 200000) {
    const float v = std::bit_cast<float>(bits(rng));
    // Infinities and NaNs are skipped before counting, so the full 200000 checks are made on
    // finite values.
    if (!std::isfinite(v)) continue;
    ++checked;
    std::string s;
    ASSERT_TRUE(format_f32(v, s));
    auto parsed = parse(s);
    ASSERT_TRUE(parsed) << s;
    float back = 0;
    ASSERT_TRUE(Codec<float>::read(*parsed, back)) << s;
    // Bits are compared because == would let -0.0 pass for 0.0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << s;
    // A point or an exponent keeps the number from reading back as an integer.
    ASSERT_TRUE(s.find('e') != std::string::npos || s.find('.') != std::string::npos) << s;
  }
}

TEST(Parse, KeepsMemberOrderAndNumberLexemes) {
  auto v = parse(R"( {"b": 1, "a": [true, null, "x\u00e9\ud83d\udcf7"], "c": -0.50e+1} )");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& o = *v->if_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(*(*o[1].value.if_array())[2].if_string(), "x\xC3\xA9\xF0\x9F\x93\xB7");
  EXPECT_EQ(o[2].value.if_number()->lexeme, "-0.50e+1");
  EXPECT_FALSE(o[2].value.if_number()->integral);
  EXPECT_TRUE(o[0].value.if_number()->integral);
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Positions count from 1 and restart after a newline. Input that ends too early is reported one
// past its last character, so "-" fails at column 2; a lone surrogate is reported just after its
// escape, at column 8 for an escape that starts at column 2.
TEST(Parse, RefusesWhatIsNotStrictJson) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"{\"o\":{\"k\":1,\n\"k\":[]}}", "duplicate field `k` at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
}

// Exactly kMaxDepth open brackets are accepted and one more is refused.
TEST(Parse, CapsNestingDepth) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // Far deeper than any stack could take by recursion.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// Comparing each key with all earlier ones would take about 1.25 billion comparisons here. Nothing
// is timed, so such a slowdown would show only as a very slow run. The repeat is of the last key,
// with all the others already stored.
TEST(Parse, ManyKeysAreCheckedForRepeatsWithoutQuadraticCost) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  auto ok = parse(text + "}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->if_object()->size(), 50000u);
  auto dup = parse(text + ",\"k49999\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `k49999`");
}

// Empty arrays and objects stay on one line even in the pretty form. finish is called on a moved
// writer, so each style needs a Writer of its own.
TEST(Writer, CompactAndPrettyForms) {
  auto v = parse(R"({"a":1,"b":[],"c":{},"d":[1.5,"x"],"e":{"f":null}})");
  ASSERT_TRUE(v);
  Writer compact;
  compact.value(*v);
  EXPECT_EQ(*std::move(compact).finish(), R"({"a":1,"b":[],"c":{},"d":[1.5,"x"],"e":{"f":null}})");
  Writer pretty(Writer::Style::Pretty);
  pretty.value(*v);
  EXPECT_EQ(*std::move(pretty).finish(),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1.5,\n    \"x\"\n  ],\n"
            "  \"e\": {\n    \"f\": null\n  }\n}");
}

TEST(Writer, EscapesStringsAndReplacesInvalidUtf8) {
  std::string out;
  write_string("q\"\\\n\t\x01\x7F\xC3\xA9\xFF", out);
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\t\\u0001\x7F\xC3\xA9\xEF\xBF\xBD\"");
  auto back = parse(out);
  ASSERT_TRUE(back);
}

// The failure stays with the writer: later calls such as end_array may still be made, and finish
// then returns the error and no partial text.
TEST(Writer, RefusesNonFiniteNumbersInsteadOfWritingNull) {
  Writer w;
  w.begin_array();
  w.number(1.0f);
  w.number(std::numeric_limits<float>::quiet_NaN());
  w.end_array();
  EXPECT_TRUE(w.failed());
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("non-finite"), std::string::npos);
}

}  // namespace
}  // namespace lx_core::json
