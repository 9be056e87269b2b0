/*
 * Checks how settings records are written to JSON and read back, down to exact bytes and exact
 * error messages. Writing has two forms: a compact reply that masks a stored key, and an indented
 * file text that leaves the key out. Reading starts from text or from an already parsed value, and
 * takes objects as well as positional arrays. The tests compare with hand-written text and whole
 * records, then send random floats through the file form and back.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/settings.hpp"

namespace lx_core::settings {
namespace {

// The record of the settings table, written by hand from the table (not
// from the code), compactly, in declaration order.
constexpr std::string_view kDefaultReply =
    R"({"export_quality":95,"export":{"format":"jpeg","jpeg_quality":95,"jpeg_chroma":"standard",)"
    R"("png_compression":"default","tiff_compression":"lzw","long_edge":0,"watermark":{"enabled":false,)"
    R"("path":"","placement":"bottom-right","width_pct":5.0,"opacity_pct":70.0,"margin_pct":2.5},)"
    R"("metadata":{"keep_exif":true,"strip_gps":false,"creator":"","copyright":"","title":"",)"
    R"("description":"","keywords":false,"rating":true},"upscale_on":false,"upscale":2.0,"upscale_model":""},)"
    R"("export_presets":[],"export_dir":"","last_export_dir":"","burst_max_gap_s":2.5,"burst_min_sim":0.94,)"
    R"("burst_keep_max":3,"burst_forgive_points":5.0,"blur_abs_floor":25.0,"cut_threshold":0.35,)"
    R"("scene_split":1.6,"perfect_score":75.0,"good_score":50.0,"learn_from_my_grades":false,)"
    R"("rank_sharpness":0.4,"rank_focus":0.2,"rank_exposure":0.12,"rank_framing":0.08,"rank_motion":0.12,)"
    R"("rank_tilt":0.05,"rank_aesthetic":0.08,"default_camera_look":100.0,"max_render_px":2560,)"
    R"("proxy_long_edge":2560,"proxy_quality":90,"local_tag_min_sigma":1.9,"local_tag_max_count":5,)"
    R"("auto_analyze":true,"cloud_tagging":false,"anthropic_api_key":"","cloud_tag_model":"claude-haiku-4-5",)"
    R"("develop_device":"auto","memory_budget_mb":4096,"labels":[],"label_seq":0,"disk_cache_mb":20480,)"
    R"("delete_to_trash":false})";

// The comparison is on the whole string, so a new, renamed or reordered member, or a changed
// default, fails here until kDefaultReply is edited to match.
TEST(AppSettings, DefaultReplyIsTheTableWrittenCompactlyInOrder) {
  auto body = AppSettings::reply_body(AppSettings{});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, kDefaultReply);
  // And it is what the defaults read back as, from every empty form.
  for (std::string_view empty : {"{}", "[]", " \n{ }\t"}) {
    // An empty object and an empty positional array both leave the members at their defaults, and
    // white space around the value is ignored.
    auto read = AppSettings::from_json_text(empty);
    ASSERT_TRUE(read) << empty << ": " << read.error().to_string();
    EXPECT_EQ(*read, AppSettings{}) << empty;
  }
  // Reading the hand-written text as well catches a writer and a reader that agree with each other
  // but not with the table.
  auto back = AppSettings::from_json_text(kDefaultReply);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, AppSettings{});
}

// The two outputs treat the key differently: the reply keeps the member with a placeholder as its
// value, the file drops the member altogether.
TEST(AppSettings, ReplyMasksAStoredKeyAndFileLeavesItOut) {
  AppSettings s;
  s.anthropic_api_key = "sk-secret-123";
  const std::string body = *AppSettings::reply_body(s);
  EXPECT_EQ(body.find("sk-secret-123"), std::string::npos);
  // An empty key is written as an empty string, as kDefaultReply shows, so the placeholder appears
  // in place of a key that is set.
  EXPECT_NE(body.find(fmt::format(R"("anthropic_api_key":"{}")", kStoredKeyPlaceholder)), std::string::npos);
  const std::string file = *file_text(s);
  // Looks for the member's name, not just its value: even an empty or masked entry in the file
  // would fail.
  EXPECT_EQ(file.find("anthropic_api_key"), std::string::npos);
  EXPECT_EQ(file.find("sk-secret-123"), std::string::npos);
}

TEST(AppSettings, FileFormIsPrettyWithoutTrailingNewline) {
  AppSettings s;
  // One label is enough to show the layout of a filled list; an empty one is written as [] on a
  // single line, as export_presets shows below.
  s.labels.push_back({4, "Blue"});
  const std::string text = *file_text(s);
  EXPECT_TRUE(text.starts_with("{\n  \"export_quality\": 95,\n  \"export\": {\n    \"format\": \"jpeg\",\n"));
  // Two spaces per level: placement sits in watermark, inside export, inside the settings, hence
  // six.
  EXPECT_NE(text.find("\n      \"placement\": \"bottom-right\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"export_presets\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"labels\": [\n    {\n      \"id\": 4,\n      \"name\": \"Blue\"\n    }\n  ],\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"delete_to_trash\": false\n}"));
  // Every other key is there, in the table's order.
  auto back = AppSettings::from_json_text(text);
  ASSERT_TRUE(back);
  // Equality holds because the key is empty here. With a key set, the text would lack it and the
  // record read back would differ.
  EXPECT_EQ(*back, s);
}

// How a record is read in a case: the settings file's text, or a parsed
// value (what the page sends) as the settings, the export options or a
// watermark.
enum class Road { SettingsText, SettingsValue, ExportValue, WatermarkValue };

// The expected message depends on the road: reading text adds the line and column, while a parsed
// value no longer knows where it stood, so its messages end without a position.
struct ReadCase {
  Road road;
  const char* json;
  const char* error;  // nullptr: the read succeeds
};

// Gives the reader's message, or an empty string when the read succeeds, so an input wrongly
// accepted shows up as a mismatch with the expected words.
std::string read_error(Road road, std::string_view text) {
  auto failure = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  // Text goes straight to the reader under test. Parsing it here first would lose the positions
  // that these cases check.
  if (road == Road::SettingsText) return failure(AppSettings::from_json_text(text));
  auto v = json::parse(text);
  // Guards against a typing mistake in a case: this wording equals none of the expected messages,
  // so the case fails instead of passing by accident.
  if (!v) return "unparsable test input";
  switch (road) {
    case Road::SettingsValue: return failure(AppSettings::from_json_value(*v));
    case Road::ExportValue: return failure(ExportOptions::from_json_value(*v));
    // Stands for WatermarkValue, since SettingsText has returned above. A Road added later needs
    // its own case, or it would be read as a watermark.
    default: return failure(Watermark::from_json_value(*v));
  }
}

// Covers the ways a read is refused: wrong kind, out of range, repeated or missing members,
// unknown variants and arrays that are too long. One bad entry deep in a list is enough to refuse
// the whole record. The message is part of the contract, so changing its words means changing this
// table.
TEST(AppSettings, ReadsFailWholeWithTheReadersWords) {
  using enum Road;
  // Builds an array of 39 elements, 95 and then 38 zeros, one more than the 38 members of the
  // settings. The second element, 0, would be a wrong type for the export options, yet the length
  // is what gets reported, so it is checked before the elements. Adding a member to the settings
  // means raising the loop bound and both numbers in the expected message.
  std::string too_long_settings = "[95";
  for (int i = 1; i < 39; ++i) too_long_settings += ",0";
  too_long_settings += "]";
  // Columns count from 1 and point at the first character of the offending token. In
  // {"export_quality":256} the brace is column 1, the quoted name takes 2 to 17 and the colon 18,
  // so the value is at 19. A duplicate is reported at the second name: after the value at 19 and
  // the comma at 20, that is 21. Limits are tested one step outside: 256 for u8, 4294967296 (2 to
  // the 32nd) for u32. `corner` and `placement` name the same field, so giving both counts as a
  // duplicate.
  const ReadCase cases[] = {
      // Integers: range is a value error, a fraction or exponent a type error.
      {SettingsText, R"({"export_quality":256})", "invalid value: integer `256`, expected u8 at line 1 column 19"},
      {SettingsText, R"({"export_quality":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {SettingsText, R"({"export_quality":95.0})", "invalid type: floating point `95.0`, expected u8 at line 1 column 19"},
      {SettingsText, R"({"export_quality":"95"})", "invalid type: string \"95\", expected u8 at line 1 column 19"},
      {SettingsText, R"({"proxy_quality":9e1})", "invalid type: floating point `9e1`, expected u8 at line 1 column 18"},
      {SettingsText, R"({"burst_keep_max":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {SettingsText, R"({"max_render_px":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      // No null, no value taken from another kind.
      {SettingsText, R"({"auto_analyze":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {SettingsText, R"({"cloud_tagging":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {SettingsValue, R"({"cloud_tagging":1})", "invalid type: integer `1`, expected a boolean"},
      {SettingsValue, R"({"export_dir":null})", "invalid type: null, expected a string"},
      {SettingsValue, R"({"burst_min_sim":"0.9"})", "invalid type: string \"0.9\", expected f32"},
      // Text: one value, nothing after it, no key twice.
      {SettingsText, R"({"export_quality":1,"export_quality":2})",
       "duplicate field `export_quality` at line 1 column 21"},
      {SettingsText, R"({} x)", "trailing characters at line 1 column 4"},
      {SettingsText, "", "EOF while parsing a value at line 1 column 1"},
      {SettingsText, "\n{\n  \"export\": {\n    \"format\": \"gif\"\n  }\n}",
       "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `webp` at line 4 column 15"},
      // The top level must be the record.
      {SettingsText, "5", "invalid type: integer `5`, expected struct AppSettings at line 1 column 1"},
      {SettingsText, "\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 1"},
      {SettingsText, "true", "invalid type: boolean `true`, expected struct AppSettings at line 1 column 1"},
      {SettingsText, "null", "invalid type: null, expected struct AppSettings at line 1 column 1"},
      {SettingsValue, too_long_settings.c_str(),
       "invalid length 39, expected struct AppSettings with at most 38 elements"},
      // Inside the lists: one bad entry fails the whole settings.
      {SettingsValue, R"({"labels":[{"id":1}]})", "missing field `name`"},
      {SettingsValue, R"({"labels":[[3]]})", "missing field `name`"},
      {SettingsValue, R"({"labels":[{"id":-1,"name":"a"}]})", "invalid value: integer `-1`, expected u32"},
      {SettingsValue, R"({"labels":[{"id":1.5,"name":"a"}]})", "invalid type: floating point `1.5`, expected u32"},
      {SettingsValue, R"({"labels":[{"id":4294967296,"name":"a"}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {SettingsValue, R"({"labels":{}})", "invalid type: map, expected a sequence"},
      {SettingsValue, R"({"labels":[5]})", "invalid type: integer `5`, expected struct PhotoLabel"},
      {SettingsText, R"({"export_presets":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 32"},
      {SettingsValue, R"({"export_presets":[{"options":{"format":"gif"}}]})",
       "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `webp`"},
      {SettingsValue, R"({"export_presets":[["Web",{},1]]})",
       "invalid length 3, expected struct ExportPreset with at most 2 elements"},
      // Export options.
      {ExportValue, R"({"format":"JPEG"})", "unknown variant `JPEG`, expected one of `jpeg`, `png`, `tiff`, `webp`"},
      {ExportValue, R"({"jpeg_quality":256})", "invalid value: integer `256`, expected u8"},
      {ExportValue, R"({"jpeg_quality":-1})", "invalid value: integer `-1`, expected u8"},
      {ExportValue, R"({"jpeg_quality":95.0})", "invalid type: floating point `95.0`, expected u8"},
      {ExportValue, R"({"long_edge":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {ExportValue, R"({"upscale":3.5e38})", "invalid value: floating point `3.5e38`, expected a finite f32"},
      {ExportValue, R"({"metadata":{"creator":null}})", "invalid type: null, expected a string"},
      {ExportValue, R"({"metadata":5})", "invalid type: integer `5`, expected struct ExportMetadata"},
      {ExportValue, R"({"watermark":{"enabled":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {ExportValue, R"({"watermark":{"corner":"top-left","placement":"center"}})", "duplicate field `placement`"},
      {ExportValue, R"({"format":{"png":1}})", "invalid type: integer `1`, expected unit variant"},
      {ExportValue, R"({"format":{"png":null,"jpeg":null}})", "invalid value: map, expected map with a single key"},
      {ExportValue, R"({"format":{"gif":null}})", "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `webp`"},
      {ExportValue, R"({"jpeg_chroma":2})", "invalid type: integer `2`, expected variant identifier"},
      {ExportValue, R"(["jpeg",95,"standard","default","lzw",0,{},{},false,2.0,"",0])",
       "invalid length 12, expected struct ExportOptions with at most 11 elements"},
      {ExportValue, R"("jpeg")", "invalid type: string \"jpeg\", expected struct ExportOptions"},
      {WatermarkValue, "5", "invalid type: integer `5`, expected struct Watermark"},
      {WatermarkValue, R"({"placement":"Top-Left"})",
       "unknown variant `Top-Left`, expected one of `top-left`, `top-center`, `top-right`, `center-left`, `center`, "
       "`center-right`, `bottom-left`, `bottom-center`, `bottom-right`"},
  };
  for (const ReadCase& c : cases) {
    // Compares the entire message, and prints the input so that a failing row can be found; EXPECT
    // lets the remaining rows run.
    EXPECT_EQ(read_error(c.road, c.json), c.error) << c.json;
  }
}

// The lenient side of reading: unknown members are skipped, absent ones take defaults, integers
// are accepted for floats, and records may be arrays.
TEST(AppSettings, PartialAndOtherFormsReadAsTheRulesSay) {
  // Values are stored as they come, without tidying: zeros stay zero, "GPU" keeps its capitals and
  // label id 0 is not renumbered. A key found in the text is still read, although the file writer
  // no longer puts one there. The last preset spells its format as a map with one name and null,
  // which means the same as the plain string "png".
  auto s = AppSettings::from_json_text(
      R"({"export_quality":80,"future":{"deep":[1,null]},"burst_max_gap_s":3,"burst_min_sim":1,)"
      R"("develop_device":"GPU","max_render_px":0,"disk_cache_mb":0,"burst_keep_max":0,)"
      R"("anthropic_api_key":"sk-old","labels":[[3,"Sky"],{"name":"Keep","id":0,"colour":"red"}],)"
      R"("export_presets":[["Web"],{"name":"Print"},{"options":{"format":{"png":null}}}]})");
  ASSERT_TRUE(s) << s.error().to_string();
  AppSettings want;
  want.export_quality = 80;
  want.burst_max_gap_s = 3.0;
  want.burst_min_sim = 1.0f;
  want.develop_device = "GPU";
  want.max_render_px = 0;
  want.disk_cache_mb = 0;
  want.burst_keep_max = 0;
  want.anthropic_api_key = "sk-old";
  // The array form [3,"Sky"] fills id and then name; in the object form the order of members is
  // free and the unknown colour is dropped.
  want.labels = {{3, "Sky"}, {0, "Keep"}};
  ExportPreset png;
  png.options.format = ExportFormat::Png;
  // Web comes from an array with only its first element, so its options are defaults. The third
  // preset gives no name and ends up with an empty one.
  want.export_presets = {{"Web", {}}, {"Print", {}}, png};
  // Comparing whole records also catches a change to a member that the input did not mention.
  EXPECT_EQ(*s, want);
  // The unknown member is gone once written back.
  EXPECT_EQ(AppSettings::reply_body(*s)->find("future"), std::string::npos);

  // A positional settings array: the first members, then defaults.
  auto positional = AppSettings::from_json_text(R"([80,{"format":"tiff"}])");
  ASSERT_TRUE(positional);
  AppSettings want2;
  // Position decides the member here: 80 lands in the first and the object in the second.
  // Reordering the settings would therefore change what such an array means.
  want2.export_quality = 80;
  want2.export_options.format = ExportFormat::Tiff;
  EXPECT_EQ(*positional, want2);
}

// Several spellings are accepted on reading, but writing uses one, so an older record changes to
// the current form the next time it is saved.
TEST(ExportOptions, OlderAndShorterFormsReadAndWriteBackInTheOneForm) {
  auto v = json::parse(R"({"watermark":{"corner":"top-left","width_pct":18,"future":[1]}})");
  auto o = ExportOptions::from_json_value(*v);
  ASSERT_TRUE(o) << o.error().to_string();
  // `corner` is read into placement, and the integer 18 becomes the float 18.0.
  EXPECT_EQ(o->watermark.placement, Placement::TopLeft);
  EXPECT_EQ(o->watermark.width_pct, 18.0f);
  const std::string text = *json::to_text(*o);
  EXPECT_NE(text.find(R"("placement":"top-left")"), std::string::npos);
  // The older name must not come back on writing: a record holding both names is refused as a
  // duplicate.
  EXPECT_EQ(text.find("corner"), std::string::npos);

  auto array = ExportOptions::from_json_value(*json::parse(R"(["png",80])"));
  ASSERT_TRUE(array);
  // Starting from defaults and changing two members shows that the nine positions left out of the
  // array keep their defaults.
  ExportOptions want;
  want.format = ExportFormat::Png;
  want.jpeg_quality = 80;
  EXPECT_EQ(*array, want);

  auto empty_mark = ExportOptions::from_json_value(*json::parse(R"({"watermark":{}})"));
  ASSERT_TRUE(empty_mark);
  // An empty watermark object means the same as no watermark member at all.
  EXPECT_EQ(*empty_mark, ExportOptions{});
  // The value form the export commands embed equals the text form.
  EXPECT_EQ(*ExportOptions{}.to_json_value(), *json::parse(*json::to_text(ExportOptions{})));
}

// A float must come back from its decimal text with the same 32 bits, so the writer has to give
// enough digits for an exact return. The values have no regard for sensible ranges, so a reader
// that clamped or refused, say, a negative width would fail here.
TEST(AppSettings, EveryFinite32BitFloatSurvivesWriteAndRead) {
  // Every 32-bit float member of the settings and their export options,
  // so that one record carries twenty random values through the file form.
  float AppSettings::*const top[] = {
      &AppSettings::burst_min_sim,       &AppSettings::burst_forgive_points, &AppSettings::blur_abs_floor,
      &AppSettings::cut_threshold,       &AppSettings::scene_split,          &AppSettings::perfect_score,
      &AppSettings::good_score,          &AppSettings::rank_sharpness,       &AppSettings::rank_focus,
      &AppSettings::rank_exposure,       &AppSettings::rank_framing,         &AppSettings::rank_motion,
      &AppSettings::rank_tilt,           &AppSettings::rank_aesthetic,       &AppSettings::default_camera_look,
      &AppSettings::local_tag_min_sigma,
  };
  // The seed is fixed and the C++ standard defines this generator's output exactly, so a failure
  // repeats on the next run.
  std::mt19937 rng(20240611);
  // Draws bit patterns rather than numbers, which spreads the values over tiny, huge, negative and
  // subnormal floats alike. Infinities and NaNs are drawn again: they have an exponent of all
  // ones, 1 pattern in 256, and JSON has no number for them.
  auto random_finite = [&] {
    for (;;) {
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      if (std::isfinite(f)) return f;
    }
  };
  int checked = 0;
  // Each round checks 20 floats, 16 from the table and 4 from the export options, so 100000 takes
  // 5000 rounds.
  while (checked < 100000) {
    AppSettings s;
    for (auto m : top) s.*m = random_finite();
    s.export_options.upscale = random_finite();
    s.export_options.watermark.width_pct = random_finite();
    s.export_options.watermark.opacity_pct = random_finite();
    s.export_options.watermark.margin_pct = random_finite();
    // Must match the number of members filled above; a float added to the table or set by hand
    // changes it.
    checked += 20;
    auto back = AppSettings::from_json_text(*file_text(s));
    ASSERT_TRUE(back) << back.error().to_string();
    // operator== would let 0.0 and -0.0 pass; compare the bits.
    for (auto m : top) ASSERT_EQ(std::bit_cast<std::uint32_t>((*back).*m), std::bit_cast<std::uint32_t>(s.*m));
    const Watermark& w = back->export_options.watermark;
    // ASSERT ends the test at the first wrong value, where EXPECT could repeat the same failure
    // thousands of times.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back->export_options.upscale),
              std::bit_cast<std::uint32_t>(s.export_options.upscale));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w.width_pct), std::bit_cast<std::uint32_t>(s.export_options.watermark.width_pct));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w.opacity_pct),
              std::bit_cast<std::uint32_t>(s.export_options.watermark.opacity_pct));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w.margin_pct), std::bit_cast<std::uint32_t>(s.export_options.watermark.margin_pct));
  }
}

}  // namespace
}  // namespace lx_core::settings
