// The records' direct road (text straight into the record) must agree with
// the tree road (text to Value to record): whatever the direct road takes,
// the tree road takes with the same result, and from_text answers exactly
// what the tree road answers, errors and positions included. Also the
// pieces the faster reader and writer rest on: the shortest float digits,
// the repeated-key check on either side of its linear limit, and strings
// written with and without escapes.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "lx_core/json_record.hpp"

namespace direct {

enum class Tone { Warm, Cool };

struct Nib {
  float size = 1.0f;
  std::array<float, 2> at{0.0f, 0.0f};
  bool operator==(const Nib&) const = default;
};

// Written through a codec of its own, so it is read through a Value.
struct Pair {
  int a = 0;
  int b = 0;
  bool operator==(const Pair&) const = default;
};

struct Sheet {
  float ev = 0.0f;
  double gap = 2.5;
  std::int32_t id = 0;
  std::uint8_t grade = 0;
  bool on = false;
  std::string name = "default";
  std::optional<float> note;
  std::vector<std::array<float, 2>> points;
  Tone tone = Tone::Warm;
  std::optional<Nib> nib;
  std::vector<Nib> nibs;
  float light = 0.0f;
  lx_core::json::Value extra;
  Pair pair;
  bool operator==(const Sheet&) const = default;
};

// Two fields share a key: only the tree road's reading holds.
struct Twice {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Twice&) const = default;
};

// A key that must be escaped when written.
struct Quoted {
  int said = 0;
  int plain = 0;
  bool operator==(const Quoted&) const = default;
};

}  // namespace direct

template <>
struct lx_core::json::EnumNames<direct::Tone> {
  static constexpr std::array values{
      std::pair{direct::Tone::Warm, std::string_view("warm")},
      std::pair{direct::Tone::Cool, std::string_view("cool")},
  };
};

template <>
struct lx_core::json::Describe<direct::Nib> {
  static constexpr std::string_view name = "Nib";
  static constexpr auto fields = std::tuple{
      json::field("size", &direct::Nib::size).req(),
      json::field("at", &direct::Nib::at),
  };
  // A nib must have a size.
  static Status after_read(direct::Nib& n) {
    if (n.size <= 0.0f) return fail(JsonError{"nib size must be positive"});
    return {};
  }
};

template <>
struct lx_core::json::Codec<direct::Pair> {
  static void write(Writer& w, const direct::Pair& p) {
    w.begin_array();
    w.integer(p.a);
    w.integer(p.b);
    w.end_array();
  }
  static Status read(const Value& v, direct::Pair& out) {
    const Value::Array* a = v.if_array();
    if (!a || a->size() != 2) return fail(invalid_type(v, "a pair"));
    if (auto st = Codec<int>::read((*a)[0], out.a); !st) return st;
    return Codec<int>::read((*a)[1], out.b);
  }
};

template <>
struct lx_core::json::Describe<direct::Sheet> {
  using S = direct::Sheet;
  static constexpr std::string_view name = "Sheet";
  static constexpr auto fields = std::tuple{
      json::field("ev", &S::ev).req(),
      json::field("gap", &S::gap),
      json::field("id", &S::id),
      json::field("grade", &S::grade),
      json::field("on", &S::on),
      json::field("name", &S::name),
      json::field("note", &S::note),
      json::field("points", &S::points),
      json::field("tone", &S::tone),
      json::field("nib", &S::nib).skip_null(),
      json::field("nibs", &S::nibs),
      json::field("light", &S::light).also("old_light"),
      json::field("extra", &S::extra),
      json::field("pair", &S::pair),
  };
};

template <>
struct lx_core::json::Describe<direct::Twice> {
  static constexpr std::string_view name = "Twice";
  static constexpr auto fields = std::tuple{
      json::field("x", &direct::Twice::x),
      json::field("y", &direct::Twice::y).also("x"),
  };
};

template <>
struct lx_core::json::Describe<direct::Quoted> {
  static constexpr std::string_view name = "Quoted";
  static constexpr auto fields = std::tuple{
      json::field("say \"hi\"", &direct::Quoted::said).req(),
      json::field("plain", &direct::Quoted::plain),
  };
};

namespace lx_core::json {
namespace {

using direct::Sheet;

Sheet full_sheet() {
  Sheet s;
  s.ev = 0.35f;
  s.gap = -1e-9;
  s.id = -42;
  s.grade = 5;
  s.on = true;
  s.name = "caf\xC3\xA9 \"quoted\"\n";
  s.note = 1.0f / 3.0f;
  s.points = {{0.25f, 0.5f}, {1e-7f, 3.4e38f}};
  s.tone = direct::Tone::Cool;
  s.nib = direct::Nib{2.0f, {0.1f, 0.2f}};
  s.nibs = {direct::Nib{0.5f, {1.0f, 2.0f}}, direct::Nib{}};
  s.light = 12.5f;
  s.extra = *parse(R"({"k":[1,2.5,"x",null,{"z":true}]})");
  s.pair = {7, -8};
  return s;
}

// Texts the direct road should take as they are, and their values.
std::vector<std::string> sample_texts() {
  std::vector<std::string> texts = {
      *to_text(Sheet{}),
      *to_text(full_sheet()),
      *to_text(full_sheet(), Writer::Style::Pretty),
      R"({"ev":1})",
      R"( { "old_light" : 3 , "ev" : -0.0 , "unknown" : [ {"a":1} ] } )",
      R"({"nibs":[],"points":[],"note":null,"ev":2E+2,"grade":255,"id":-0})",
      R"({"ev":1,"name":"a\tb\u00e9\ud83d\udcf7","unknown":"\u0041"})",
  };
  return texts;
}

// Checks the agreement on one text; returns whether the direct road took it.
bool agrees(const std::string& text) {
  const auto tree = detail::from_text_by_tree<Sheet>(text);
  const auto direct = detail::from_text_direct<Sheet>(text);
  if (direct) {
    EXPECT_TRUE(tree) << text;
    if (tree) {
      EXPECT_EQ(*direct, *tree) << text;
    }
  }
  const auto both = from_text<Sheet>(text);
  EXPECT_EQ(both.has_value(), tree.has_value()) << text;
  if (both && tree) {
    EXPECT_EQ(*both, *tree) << text;
  } else if (!both && !tree) {
    EXPECT_EQ(both.error().to_string(), tree.error().to_string()) << text;
  }
  return direct.has_value();
}

TEST(DirectRoad, TakesUsualTextsItselfWithTheTreeRoadsValues) {
  for (const std::string& text : sample_texts()) EXPECT_TRUE(agrees(text)) << text;
  const auto back = detail::from_text_direct<Sheet>(*to_text(full_sheet()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_sheet());
}

TEST(DirectRoad, LeavesToTheTreeRoadWhatItMustJudge) {
  struct Case {
    std::string text;
    std::string tree_says;  // empty: the tree road takes it
  };
  const Case cases[] = {
      {R"({"ev":1,"ev":2})", "duplicate field `ev` at line 1 column 9"},
      {R"({"ev":1,"light":1,"old_light":2})", "duplicate field `light` at line 1 column 31"},
      {R"({"gap":1})", "missing field `ev` at line 1 column 1"},
      {R"({"ev":1,})", "trailing comma at line 1 column 9"},
      {R"({"ev":1e39})", "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 7"},
      {R"({"ev":1,"id":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 14"},
      {R"({"ev":1,"grade":256})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {R"({"ev":1,"tone":"Warm"})", "unknown variant `Warm`, expected `warm` or `cool` at line 1 column 16"},
      {R"({"ev":1,"nib":{"size":0}})", "nib size must be positive"},
      {R"({"ev":1,"pair":[1]})", "invalid type: sequence, expected a pair at line 1 column 16"},
      {R"({"ev":1,"points":[[1,2,3]]})", "invalid length 3, expected an array of length 2 at line 1 column 19"},
      {R"({"ev":1} x)", "trailing characters at line 1 column 10"},
      {R"({"ev":1,"x":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 20"},
      {R"({"ev":1,"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 23"},
      // Taken by the tree road, given up by the direct one.
      {R"({"e\u0076":1})", ""},
      {R"({"ev":1,"tone":"\u0063ool"})", ""},
      {R"({"ev":1,"u1":1,"u2":2,"u3":3,"u4":4,"u5":5,"u6":6,"u7":7,"u8":8,"u9":9,"u10":10})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(detail::from_text_direct<Sheet>(c.text)) << c.text;
    const auto r = from_text<Sheet>(c.text);
    if (c.tree_says.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.tree_says) << c.text;
    }
    agrees(c.text);
  }
  // Nesting past the cap inside an unknown member.
  const std::string deep = R"({"ev":1,"x":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  EXPECT_FALSE(detail::from_text_direct<Sheet>(deep));
  ASSERT_FALSE(from_text<Sheet>(deep));
  EXPECT_EQ(from_text<Sheet>(deep).error().message, "recursion limit exceeded");
}

TEST(DirectRoad, RecordWhoseKeysRepeatIsReadByTheTree) {
  // "x" is both a field and the other field's older name: the tree road
  // reads it into both, and so must from_text.
  const auto r = from_text<direct::Twice>(R"({"x":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (direct::Twice{2.0f, 2.0f}));
}

TEST(DirectRoad, KeysNeedingEscapesAreWrittenEscapedAndReadByTheTree) {
  const direct::Quoted q{3, 4};
  const auto text = to_text(q);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"say \"hi\"":3,"plain":4})");
  EXPECT_EQ(*to_text(q, Writer::Style::Pretty), "{\n  \"say \\\"hi\\\"\": 3,\n  \"plain\": 4\n}");
  EXPECT_FALSE(detail::from_text_direct<direct::Quoted>(*text));
  EXPECT_EQ(from_text<direct::Quoted>(*text), q);
  EXPECT_EQ(from_text<direct::Quoted>(R"({"plain":1})").error().to_string(),
            "missing field `say \"hi\"` at line 1 column 1");
}

// Random damage to valid texts: whatever the direct road makes of them, the
// tree road must agree, and from_text must answer as the tree road does.
TEST(DirectRoad, AgreesWithTheTreeRoadOnDamagedTexts) {
  std::mt19937 rng(1217);
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\xC3\xA9";
  const std::vector<std::string> texts = sample_texts();
  int taken = 0, tried = 0;
  for (const std::string& base : texts) {
    for (int round = 0; round < 1500; ++round) {
      std::string t = base;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !t.empty(); ++e) {
        const std::size_t at = rng() % t.size();
        switch (rng() % 4) {
          case 0: t.erase(at, 1); break;
          case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 2: t[at] = alphabet[rng() % alphabet.size()]; break;
          default: {
            const std::size_t len = 1 + rng() % 12;
            t.insert(rng() % t.size(), t.substr(at, len));
          }
        }
      }
      ++tried;
      if (agrees(t)) ++taken;
    }
  }
  // Some damage leaves a valid record (a digit changed, white space added).
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, tried);
}

// The shortest-digits writer against the plain reading of the digits
// std::to_chars gives in scientific form.
template <class F>
std::string reference_text(F v, int max_int_digits, int max_leading_zeros) {
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == F(0)) return out + "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  const int exp10 = std::stoi(sci.substr(e_at + 1));
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= max_int_digits) return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= max_int_digits) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -max_leading_zeros && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  out += digits[0];
  if (length > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(kk - 1);
}

TEST(FloatText, DigitsAgreeWithScientificToChars) {
  std::mt19937_64 rng(4242);
  std::vector<float> floats = {std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(), 1.0f, 0.1f, 1e-7f, 1e13f, 9.999999e12f};
  std::vector<double> doubles = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(), 1e16, 1e-5, 5e-324, 0.3};
  for (int i = 0; i < 300000; ++i) {
    floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    doubles.push_back(std::bit_cast<double>(rng()));
    // Short decimals, the common case in edits.
    floats.push_back(static_cast<float>(rng() % 100000) / std::pow(10.0f, static_cast<float>(rng() % 12)));
    doubles.push_back(static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 20)));
  }
  for (float v : floats) {
    if (!std::isfinite(v)) continue;
    std::string s;
    ASSERT_TRUE(format_f32(v, s));
    ASSERT_EQ(s, reference_text(v, 13, 6)) << std::bit_cast<std::uint32_t>(v);
  }
  for (double v : doubles) {
    if (!std::isfinite(v)) continue;
    std::string s;
    ASSERT_TRUE(format_f64(v, s));
    ASSERT_EQ(s, reference_text(v, 16, 5)) << std::bit_cast<std::uint64_t>(v);
  }
}

// Objects on either side of the size where the repeated-key check moves
// from a scan to a table, and where that table grows.
TEST(Parse, RepeatedKeysFoundAtEverySizeAndPlace) {
  for (const int members : {2, 31, 32, 33, 34, 63, 64, 65, 200, 1000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
    auto ok = parse(text + "}");
    ASSERT_TRUE(ok) << members;
    ASSERT_EQ(ok->if_object()->size(), static_cast<std::size_t>(members));
    EXPECT_EQ(ok->find(fmt::format("key{}", members - 1))->if_number()->lexeme, std::to_string(members - 1));
    for (const int again : {0, members / 2, members - 1}) {
      auto dup = parse(text + fmt::format(",\"key{}\":0}}", again));
      ASSERT_FALSE(dup) << members << " " << again;
      EXPECT_EQ(dup.error().message, fmt::format("duplicate field `key{}`", again));
    }
    // The repeat in the middle, with more members after it.
    std::string mid = "{";
    for (int i = 0; i < members; ++i) mid += fmt::format("\"key{}\":{},", i, i);
    mid += "\"key0\":1,\"tail\":2}";
    auto dup = parse(mid);
    ASSERT_FALSE(dup) << members;
    EXPECT_EQ(dup.error().message, "duplicate field `key0`");
  }
}

TEST(Writer, PlainAndEscapedStringsAndKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain key", R"("plain key")"},
      {std::string(100, 'x'), "\"" + std::string(100, 'x') + "\""},
      {"a\"b", R"("a\"b")"},
      {"tab\there", R"("tab\there")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    write_string(in, s);
    EXPECT_EQ(s, out);
    Writer w(Writer::Style::Pretty);
    w.begin_object();
    w.key(in);
    w.integer(1);
    w.key("n");
    w.uinteger(std::numeric_limits<std::uint64_t>::max());
    w.end_object();
    EXPECT_EQ(*std::move(w).finish(), "{\n  " + out + ": 1,\n  \"n\": 18446744073709551615\n}");
  }
}

}  // namespace
}  // namespace lx_core::json
