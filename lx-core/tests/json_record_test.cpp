/*
 * Pins down how a described struct goes to JSON text and back. The two sample structs take their
 * keys from Describe and their enum names from EnumNames; to_text writes by those tables,
 * from_text reads by them, and from_value reads by them from a tree that is already parsed.
 * Expected strings are compared whole in most tests, so member order, message wording and error
 * columns are all part of what is held fixed.
 */
#include "lx_core/json_record.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace sample {

enum class Method { Wavelet, Learned };

struct Inner {
  float amount = 0.5f;
  std::array<float, 2> point{0.25f, 0.75f};
  bool operator==(const Inner&) const = default;
};

// A record shaped like the catalogue's: required dials, defaults, an older
// key name, an optional written as null, one left out when empty.
struct Dials {
  float ev = 0.0f;
  float contrast = 0.0f;
  // An 8-bit field still has to be written as a number, not as a character; reading takes 0 to 255
  // and refuses 256 and -1.
  std::uint8_t grade = 0;
  std::int32_t id = 0;
  // Holds values above 2^53, which a double could not carry exactly, so the round trip sets it to
  // its maximum.
  std::uint64_t bytes = 0;
  float skin_light = 0.0f;
  Method method = Method::Wavelet;
  std::optional<float> note;
  std::optional<Inner> depth;
  std::vector<Inner> layers;
  // Not empty on purpose of the defaults test: a key left out must leave this text in place, which
  // an empty default could not show.
  std::string name = "default";
  double gap_s = 2.5;
  // The round trips rest on this comparison. A member added here but not to Describe would go
  // unnoticed until a test gives it a value other than its default.
  bool operator==(const Dials&) const = default;
};

}  // namespace sample

template <>
struct lx_core::json::EnumNames<sample::Method> {
  // Names match by exact case, so "Wavelet" is refused. The order here is also the order in which
  // the error lists them: expected `wavelet` or `learned`.
  static constexpr std::array values{
      std::pair{sample::Method::Wavelet, std::string_view("wavelet")},
      std::pair{sample::Method::Learned, std::string_view("learned")},
  };
};

template <>
struct lx_core::json::Describe<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      json::field("amount", &sample::Inner::amount),
      json::field("point", &sample::Inner::point),
  };
};

template <>
struct lx_core::json::Describe<sample::Dials> {
  static constexpr std::string_view name = "Dials";
  // The order of this tuple is the order of the written keys, and it decides which missing
  // required key is named first. A key given by also() is accepted when reading, but the first
  // name is the one written and the one used in errors.
  static constexpr auto fields = std::tuple{
      json::field("ev", &sample::Dials::ev).req(),
      json::field("contrast", &sample::Dials::contrast).req(),
      json::field("grade", &sample::Dials::grade),
      json::field("id", &sample::Dials::id),
      json::field("bytes", &sample::Dials::bytes),
      json::field("skin_light", &sample::Dials::skin_light).also("face_light"),
      json::field("method", &sample::Dials::method),
      json::field("note", &sample::Dials::note),
      json::field("depth", &sample::Dials::depth).skip_null(),
      json::field("layers", &sample::Dials::layers),
      json::field("name", &sample::Dials::name),
      json::field("gap_s", &sample::Dials::gap_s),
  };
};

namespace lx_core::json {
namespace {

using sample::Dials;

// With nothing set, note appears as null while depth has no key at all, because only depth is
// marked skip_null.
TEST(Record, WritesEveryMemberInDeclarationOrder) {
  Dials d;
  d.ev = 1.0f;
  d.layers.push_back({});
  auto text = to_text(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"ev":1.0,"contrast":0.0,"grade":0,"id":0,"bytes":0,"skin_light":0.0,"method":"wavelet",)"
            R"("note":null,"layers":[{"amount":0.5,"point":[0.25,0.75]}],"name":"default","gap_s":2.5})");
}

// Values sit at the edges where a loss would show: the top of u8 and u64, a negative integer, a
// fraction that binary cannot hold exactly, and a string with both quotes and a two-byte
// character. Writing the result again also checks that the text itself is stable.
TEST(Record, ReadsBackEqualAndWritesIdenticalText) {
  Dials d;
  d.ev = -1.3f;
  d.grade = 255;
  d.id = -7;
  d.bytes = std::numeric_limits<std::uint64_t>::max();
  d.method = sample::Method::Learned;
  d.note = 0.1f;
  d.depth = sample::Inner{0.2f, {0.0f, 1.0f}};
  d.name = "caf\xC3\xA9 \"quoted\"";
  const std::string text = *to_text(d);
  auto back = from_text<Dials>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(*to_text(*back), text);
  // The value road gives the same record.
  auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(*from_value<Dials>(*value), d);
}

// Keys come in another order than the fields, and the unknown ones hold a nested tree and a
// string, so skipping must step over a whole value. Whole numbers such as 5 are taken for float
// fields.
TEST(Record, MissingMembersTakeDefaultsAndUnknownKeysAreSkipped) {
  auto d = from_text<Dials>(R"({"future":{"deep":[1,{"x":null}]},"contrast":5,"ev":2,"extra":"x"})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->ev, 2.0f);
  EXPECT_EQ(d->contrast, 5.0f);
  EXPECT_EQ(d->name, "default");
  EXPECT_EQ(d->gap_s, 2.5);
  EXPECT_FALSE(d->depth);
}

TEST(Record, OlderKeyNameIsReadBesideTheCurrentOne) {
  auto d = from_text<Dials>(R"({"ev":0,"contrast":0,"face_light":12.5})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->skin_light, 12.5f);
}

// 1e-50 is below the smallest positive float, about 1.4e-45, so it becomes zero and is not an
// error; only overflow is refused. The sign survives: -1e-60 gives -0.0, which needs signbit
// because -0.0 == 0.0 holds.
TEST(Record, AccceptsAnyNumberForFloatsRoundedOnce) {
  auto d = from_text<Dials>(R"({"ev":1e-50,"contrast":-0.1000000000000000055511151231257827})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->ev, 0.0f);
  EXPECT_EQ(d->contrast, -0.1f);
  auto n = from_text<Dials>(R"({"ev":-1e-60,"contrast":3})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::signbit(n->ev));
}

// The error is the full to_string() text, position included.
struct RefusalCase {
  const char* text;
  const char* error;
};

// Columns count from 1, and a bad value is reported where the value starts. In
// {"ev":1,"contrast":0,"grade":256} the first two members take 21 characters and "grade": takes 8,
// so 256 stands at column 30. A key repeated literally is reported at the second key, column 22,
// but a clash between skin_light and face_light is reported at the later value, column 50, under
// the current name.
TEST(Record, RefusesEveryFormTheRulesForbid) {
  const RefusalCase cases[] = {
      // The first missing required member in declaration order is named.
      {R"({"grade":1})", "missing field `ev` at line 1 column 1"},
      {R"({"ev":1})", "missing field `contrast` at line 1 column 1"},
      {R"({"ev":1,"contrast":0,"ev":2})", "duplicate field `ev` at line 1 column 22"},
      {R"({"ev":1,"contrast":0,"skin_light":1,"face_light":2})", "duplicate field `skin_light` at line 1 column 50"},
      {R"({"ev":1,"contrast":0} {})", "trailing characters at line 1 column 23"},
      {R"({"ev":1,"contrast":0,"grade":256})", "invalid value: integer `256`, expected u8 at line 1 column 30"},
      {R"({"ev":1,"contrast":0,"grade":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 30"},
      {R"({"ev":1,"contrast":0,"grade":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 30"},
      {R"({"ev":1,"contrast":0,"id":1e3})", "invalid type: floating point `1e3`, expected i32 at line 1 column 27"},
      {R"({"ev":1,"contrast":0,"id":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
      {R"({"ev":1,"contrast":0,"bytes":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 30"},
      // null only where the value itself may be absent.
      {R"({"ev":null,"contrast":0})", "invalid type: null, expected f32 at line 1 column 7"},
      {R"({"ev":1,"contrast":0,"layers":null})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"ev":1,"contrast":0,"name":null})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"ev":"1","contrast":0})", "invalid type: string \"1\", expected f32 at line 1 column 7"},
      {R"({"ev":1,"contrast":0,"method":"Wavelet"})",
       "unknown variant `Wavelet`, expected `wavelet` or `learned` at line 1 column 31"},
      {R"({"ev":1,"contrast":0,"method":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 31"},
      // Not finite as a 32-bit value: refused, never stored as infinity.
      {R"({"ev":3.5e38,"contrast":0})", "invalid value: floating point `3.5e38`, expected a finite f32 at line 1 column 7"},
      {R"({"ev":1e400,"contrast":0})", "invalid value: floating point `1e400`, expected a finite f32 at line 1 column 7"},
      {R"({"ev":1,"contrast":0,"gap_s":1e309})",
       "invalid value: floating point `1e309`, expected a finite f64 at line 1 column 30"},
      {R"({"ev":1,"contrast":0,"layers":[{"point":[1,2,3]}]})",
       "invalid length 3, expected an array of length 2 at line 1 column 41"},
      {R"({"ev":1,"contrast":0,"layers":[{"point":[1]}]})",
       "invalid length 1, expected an array of length 2 at line 1 column 41"},
      {R"([1,2])", "invalid type: sequence, expected struct Dials at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto d = from_text<Dials>(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().to_string(), c.error) << c.text;
  }
}

// Parsing succeeds because the tree only keeps the number; the u8 range is checked when the record
// is read. By then there is no text to point into, so the message ends without a line and column.
TEST(Record, ValueRoadRefusesTheSameFormsWithoutPosition) {
  auto v = parse(R"({"ev":1,"contrast":0,"grade":300})");
  ASSERT_TRUE(v);
  auto d = from_value<Dials>(*v);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "invalid value: integer `300`, expected u8");
}

// The bare search for "depth" works only while no other key or default text in the record contains
// that word.
TEST(Record, SkippedOptionalIsLeftOutAndReadBackAbsent) {
  Dials d;
  const std::string text = *to_text(d);
  EXPECT_EQ(text.find("depth"), std::string::npos);
  d.depth = sample::Inner{};
  EXPECT_NE(to_text(d)->find(R"("depth":{"amount":0.5,"point":[0.25,0.75]})"), std::string::npos);
  // An explicit null reads as absent.
  auto back = from_text<Dials>(R"({"ev":0,"contrast":0,"depth":null})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->depth);
}

TEST(Record, NonFiniteMemberFailsTheWriteInsteadOfLosingTheRecord) {
  Dials d;
  d.contrast = std::numeric_limits<float>::infinity();
  auto text = to_text(d);
  ASSERT_FALSE(text);
  // Put back to a finite value, so that the second refusal can come only from the double.
  d.contrast = 0;
  d.gap_s = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(to_text(d));
}

// Each array element gets its own line, two spaces deeper than its parent, and there is no newline
// after the last brace.
TEST(Record, PrettyFormForFiles) {
  sample::Inner in;
  auto text = to_text(in, Writer::Style::Pretty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"amount\": 0.5,\n  \"point\": [\n    0.25,\n    0.75\n  ]\n}");
  EXPECT_EQ(*from_text<sample::Inner>(*text), in);
}

}  // namespace
}  // namespace lx_core::json
