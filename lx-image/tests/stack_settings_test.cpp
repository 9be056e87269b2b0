/*
 * Checks how JSON arguments become merge settings and a merge mode, and how settings are written
 * back as JSON. The settings cases go through one helper that parses text and hands the value to
 * the reader, so parse errors and reader errors arrive in the same result. Accepted input is
 * compared with whole values, refused input by fragments of the error text.
 */
#include "lx_image/stack/settings.hpp"

#include <gtest/gtest.h>

namespace lx_image::stack {
namespace {

namespace json = lx_core::json;

std::expected<std::optional<Settings>, json::JsonError> read(std::string_view text) {
  const auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return settings_from_arg(&*v);
}

// An absent argument (null pointer) and JSON null both give no settings, whereas an empty object
// or array gives default ones. Arrays fill fields by position, so `[false]` changes only `align`.
TEST(MergeSettings, ObjectsArraysAndNullReadAsThePageSendsThem) {
  Settings no_align;
  no_align.align = false;
  Settings five;
  five.transitions = 5;
  five.projection = Projection::Sphere;
  // Positional order is align, hold_movement, transitions, projection, crop, even_exposure;
  // reordering the fields would break this initialiser and the array form together.
  Settings all{false, false, 7, Projection::Cylinder, false, false};
  struct Case { const char* text; std::optional<Settings> want; };
  for (const Case& c : {Case{"null", std::nullopt}, {"{}", Settings{}}, {"{\"extra\": 1}", Settings{}},
                        {"[false]", no_align}, {"[]", Settings{}},
                        {"{\"transitions\": 5, \"projection\": \"sphere\"}", five},
                        {"[false, false, 7, \"cylinder\", false, false]", all}}) {
    const auto r = read(c.text);
    // The error is read only when the assertion fails, and stopping here keeps the dereference
    // below valid.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(*settings_from_arg(nullptr), std::nullopt);
}

TEST(MergeSettings, BadArgumentsAreRefusedWithTheReadersText) {
  struct Case { const char* text; const char* says; };
  // The array case has seven elements for six fields; 4294967296 is 2^32, one past the largest
  // 32-bit unsigned value.
  for (const Case& c : {Case{"{\"transitions\": 5, \"transitions\": 6}", "duplicate field `transitions`"},
                        {"[true, true, 2, \"auto\", true, true, true]", "invalid length 7"},
                        {"{\"align\": 1}", "invalid type"},
                        {"{\"transitions\": -1}", ""},
                        {"{\"transitions\": 4294967296}", ""},
                        {"{\"projection\": \"fisheye\"}", "unknown variant `fisheye`"},
                        {"[1]", "invalid type"},
                        {"\"auto\"", "invalid type"},
                        {"3", "invalid type"}}) {
    const auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << c.text << ": " << r.error().to_string();
  }
}

TEST(MergeSettings, WrittenSettingsReadBackUnchanged) {
  const Settings s{false, true, 8, Projection::Flat, false, true};
  const std::string text = settings_json(s);
  // The comparison is exact, so key order and the lack of spaces are part of what is fixed here.
  EXPECT_EQ(text,
            "{\"align\":false,\"hold_movement\":true,\"transitions\":8,\"projection\":\"flat\",\"crop\":false,"
            "\"even_exposure\":true}");
  EXPECT_EQ(*read(text), s);
}

TEST(MergeMode, NamesAndSingleKeyMapsReadAsModes) {
  // The parse result is dereferenced unchecked, so each text passed in must be valid JSON.
  const auto mode = [](std::string_view text) { return mode_from_arg(*json::parse(text)); };
  EXPECT_EQ(*mode("\"hdr\""), merge::Mode::Hdr);
  EXPECT_EQ(*mode("\"mosaic\""), merge::Mode::Mosaic);
  EXPECT_EQ(*mode("{\"focus\": null}"), merge::Mode::Focus);
  EXPECT_NE(mode("{\"hdr\": null, \"focus\": null}").error().to_string().find("invalid value"), std::string::npos);
  const std::string pano = mode("\"pano\"").error().to_string();
  EXPECT_NE(pano.find("unknown variant `pano`"), std::string::npos);
  EXPECT_NE(pano.find("`hdr`, `focus`, `noise`, `mean`, `median`, `lighten`, `darken`, `panorama`, `mosaic`"),
            std::string::npos)
      << pano;
  EXPECT_NE(mode("7").error().to_string().find("invalid type"), std::string::npos);
  // A mode given as a map key must carry null: `{"focus": null}` reads, but a value of 1 is
  // refused.
  EXPECT_FALSE(mode("{\"hdr\": 1}").has_value());
  EXPECT_EQ(mode_name(merge::Mode::Noise), "noise");
}

}  // namespace
}  // namespace lx_image::stack
