/*
 * Calls photo_metadata and frame_facts by name on a library each test fills for itself, and
 * compares the JSON text that comes back. Photographs go in with chosen files, EXIF facts and
 * preview outcome; the reply is parsed and its members turned back to text, so that null, 0.0 and
 * an absent key stay apart. The single-photo reply is checked against hand-worked figures and the
 * catalogue's own scoring, and then serves as the measure for the column reply about many
 * photographs. Failures come as text starting with "<failure: ", not as JSON.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "culling_fixture.hpp"
#include "lx_core/grade.hpp"
#include "quillmere_lib/commands/metadata.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing::Library;
using testing::PhotoSpec;

// Text that is no JSON fails the test and is shown, but a default value is returned, so the empty
// result is never dereferenced.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The member as JSON text: a string keeps its quotes and null reads "null", while a key that is
// not there gives "<absent>", which no expected value here equals.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json_text(*m) : "<absent>";
}

// Time and camera are fixed; nullopt leaves a fact unknown, which is not the same as passing 0.
lx_core::model::ExifMeta exif(std::optional<std::uint32_t> iso, std::optional<float> shutter,
                              std::optional<float> aperture) {
  lx_core::model::ExifMeta e;
  e.captured_at = 1700000000;
  e.camera = "X-T5";
  e.iso = iso;
  e.shutter = shutter;
  e.aperture = aperture;
  return e;
}

TEST(PhotoMetadata, FilesSizesExposureAndKeysInOrder) {
  Library lib;
  const fs::path raw = lib.fixture.dir.path() / "card" / "IMG_1.RAF";
  const fs::path jpeg = lib.fixture.dir.path() / "card" / "IMG_1.JPG";
  testing::put_file(raw, std::string(1234, 'r'));
  testing::put_file(jpeg, std::string(56, 'j'));
  const std::int64_t id =
      lib.add({"IMG_1", raw, jpeg, exif(100, 0.01f, 1.0f), testing::previewed(6000, 4000), std::nullopt});

  const json::Value reply = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(id) + "}"));
  std::vector<std::string> keys;
  for (const auto& m : *reply.if_object()) keys.push_back(m.key);
  // Compared as a list: a key added, dropped or moved in the reply fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "pair_key", "name", "raw_path", "jpeg_path", "raw_bytes", "jpeg_bytes", "width", "height",
                      "megapixels", "orientation", "source_orientation", "captured_at", "camera", "lens", "iso",
                      "shutter_s", "aperture", "focal_mm", "exposure_bias", "wb_temp_asshot", "wb_tint_asshot",
                      "ev100", "sharpness", "aesthetic", "aesthetic_measured", "quality", "quality_score", "p01",
                      "p50", "p99", "mean_rgb", "grade", "graded_by_user", "verdict_reason", "embedding_dim",
                      "ingest_state", "exposure"}));
  EXPECT_EQ(member(reply, "raw_path"), "\"" + raw.string() + "\"");
  EXPECT_EQ(member(reply, "name"), "\"IMG_1\"");
  EXPECT_EQ(member(reply, "raw_bytes"), "1234");
  EXPECT_EQ(member(reply, "jpeg_bytes"), "56");
  EXPECT_EQ(member(reply, "megapixels"), "24.0");
  EXPECT_EQ(member(reply, "iso"), "100");
  // log2(1 / 0.01) − log2(1) in single precision.
  const float ev = std::stof(member(reply, "ev100"));
  EXPECT_NEAR(ev, 6.6439f, 1e-3f);
  // log2(0.01 × 100 ÷ 1²): the light let in, as merges compare frames.
  EXPECT_EQ(member(reply, "exposure"), "0.0");
  EXPECT_EQ(member(reply, "p50"), "0.4");
  EXPECT_EQ(member(reply, "mean_rgb"), "[0.3,0.35,0.4]");
  // Previewed but not analysed: no grade yet.
  EXPECT_EQ(member(reply, "grade"), "null");
  EXPECT_EQ(member(reply, "embedding_dim"), "null");
  EXPECT_EQ(member(reply, "ingest_state"), "3");

  // The RAW moved away: its path stays, its size is unknown.
  fs::rename(raw, lib.fixture.dir.path() / "IMG_1.RAF");
  // The catalogue was told nothing of the move. The size is taken from the disk at each call, and
  // one file gone does not blank the other's size.
  const json::Value moved = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(id) + "}"));
  EXPECT_EQ(member(moved, "raw_path"), "\"" + raw.string() + "\"");
  EXPECT_EQ(member(moved, "raw_bytes"), "null");
  EXPECT_EQ(member(moved, "jpeg_bytes"), "56");
}

TEST(PhotoMetadata, ExposureValueNeedsAllThreeFactsAboveZero) {
  struct Case {
    std::optional<std::uint32_t> iso;
    std::optional<float> shutter, aperture;
    bool known;
  };
  // The first row is the known one; each other row spoils one of the three facts, by a zero or by
  // leaving it out, so a missing check on that fact shows by itself. ISO 0 or a shutter of 0 would
  // make the logarithm infinite too.
  const Case cases[] = {
      {100, 0.01f, 1.0f, true},          {0, 0.01f, 1.0f, false},          {100, 0.0f, 1.0f, false},
      {100, 0.01f, 0.0f, false},  // f/0 would be −∞, which no reply can carry
      {std::nullopt, 0.01f, 1.0f, false}, {100, std::nullopt, 1.0f, false}, {100, 0.01f, std::nullopt, false},
  };
  Library lib;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::int64_t id = lib.add({"k" + std::to_string(i), std::nullopt, "/p/k.jpg",
                                     exif(c.iso, c.shutter, c.aperture), std::nullopt, std::nullopt});
    const std::string reply = lib.call("photo_metadata", R"({"photoId":)" + std::to_string(id) + "}");
    // A failure text starts with '<', so it stops the test here with the case number instead of
    // showing up later as unreadable JSON.
    ASSERT_EQ(reply.front(), '{') << i << ": " << reply;
    EXPECT_EQ(member(parsed(reply), "ev100") != "null", c.known) << i;
  }
}

TEST(PhotoMetadata, GradeFromTheVerdictElseTheScoreOnceAnalysed) {
  Library lib;
  const std::int64_t analysed = lib.add_analysed("a", 6.0f);
  const std::int64_t bare = lib.add({"b", std::nullopt, "/p/b.jpg"});
  const std::int64_t graded = lib.add_analysed("c", 6.0f);
  // Made with the same figure as the first photograph, 6.0, so the verdict is what sets the two
  // replies apart.
  ASSERT_TRUE(lib.catalog()->set_grade(graded, lx_core::model::Grade::Reject, "eyes closed"));

  const auto photo = lib.catalog()->get_photo(analysed).value().value();
  // The expected grade is worked out from the stored photograph and the loaded settings, so the
  // test holds whatever the thresholds are. The configuration depends on the embedding, so the
  // photograph must have one.
  const lx_core::grade::ScoreConfig config = lx_core::settings::AppSettings::load().score_config_for(*photo.embedding);
  const lx_core::grade::QualityScore score = photo.quality_score(config);
  // to_text keeps the JSON quotes, the form member() returns.
  const std::string grade = json::to_text(lx_core::grade::auto_grade(score.total, config)).value();

  const json::Value a = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(analysed) + "}"));
  EXPECT_EQ(member(a, "grade"), grade);
  EXPECT_EQ(member(a, "graded_by_user"), "false");
  EXPECT_EQ(member(a, "verdict_reason"), "null");
  EXPECT_EQ(member(a, "quality_score"), json::to_text(score).value());
  EXPECT_EQ(member(a, "embedding_dim"), "3");

  // Neither analysed nor statistics: no grade, no tone figures, no score parts.
  const json::Value b = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(bare) + "}"));
  for (const char* key : {"grade", "p01", "p50", "p99", "mean_rgb", "sharpness", "quality"})
    EXPECT_EQ(member(b, key), "null") << key;
  // Not null like the figures above: with no size read, the product is still a number.
  EXPECT_EQ(member(b, "megapixels"), "0.0");

  const json::Value c = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(graded) + "}"));
  EXPECT_EQ(member(c, "grade"), "\"reject\"");
  EXPECT_EQ(member(c, "graded_by_user"), "true");
  EXPECT_EQ(member(c, "verdict_reason"), "\"eyes closed\"");

  // A deleted photo.
  ASSERT_EQ(lib.catalog()->remove_photos(std::vector<std::int64_t>{analysed}).value(), 1);
  EXPECT_EQ(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(analysed) + "}"),
            "<failure: no such photo>");
}

// The merge dialog's facts of many photographs at once: each column's
// entry k is the photograph asked k-th (ids of no photograph left out), and
// says what photo_metadata says of it.
TEST(FrameFacts, ColumnsInTheOrderAskedSayWhatEachPhotosMetadataSays) {
  Library lib;
  lx_core::model::ExifMeta biased;  // no shutter: the exposure is the bias
  biased.captured_at = 1700000300;
  biased.exposure_bias = -1.5f;
  lx_core::traits::ProxyOutcome turned = testing::previewed(6000, 4000);
  turned.orientation = 6;
  const std::int64_t a = lib.add({"a", std::nullopt, "/p/a.jpg", exif(400, 0.004f, 2.8f), testing::previewed(6000, 4000)});
  const std::int64_t b = lib.add({"b", std::nullopt, "/p/b.jpg", biased, turned});
  const std::int64_t c = lib.add({"c", std::nullopt, "/p/c.jpg"});  // nothing read yet
  // Not the order of adding, so a reply in catalogue order would be told from one in the order
  // asked.
  const std::vector<std::int64_t> asked{c, a, c + 100, b};
  std::string list;
  for (const std::int64_t id : asked) list += (list.empty() ? "" : ",") + std::to_string(id);

  const json::Value reply = parsed(lib.call("frame_facts", R"({"photoIds":[)" + list + "]}"));
  std::vector<std::string> keys;
  for (const auto& m : *reply.if_object()) keys.push_back(m.key);
  ASSERT_EQ(keys, (std::vector<std::string>{"id", "captured_at", "pair_key", "orientation", "width", "height", "exposure"}));
  // The unknown id is dropped and leaves no gap: c, a, c + 100, b gives entries 0, 1 and 2 for c,
  // a and b.
  const std::vector<std::int64_t> found{c, a, b};
  for (const std::string& key : keys) {
    const json::Value::Array* column = reply.find(key)->if_array();
    ASSERT_NE(column, nullptr) << key;
    // A column of another length would pair entry k with the wrong photograph, and the indexing
    // below relies on it.
    ASSERT_EQ(column->size(), found.size()) << key;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const json::Value one = parsed(lib.call("photo_metadata", R"({"photoId":)" + std::to_string(found[k]) + "}"));
      EXPECT_EQ(json_text((*column)[k]), member(one, key)) << key << " of photo " << found[k];
    }
  }
  // The facts differ from photograph to photograph, so the comparison above
  // would see a column taken from the wrong one.
  EXPECT_EQ(member(reply, "orientation"), "[1,1,6]");
  // For a: log2(0.004 × 400 ÷ 2.8²) = log2(0.204), about −2.29. c has nothing to work from and
  // gives null; b has its bias alone.
  EXPECT_EQ(member(reply, "exposure"), "[null," + json::to_text(exif(400, 0.004f, 2.8f).exposure()).value() + ",-1.5]");

  // Asking about no photographs is no failure: the columns are all there, empty.
  EXPECT_EQ(lib.call("frame_facts", R"({"photoIds":[]})"),
            R"({"id":[],"captured_at":[],"pair_key":[],"orientation":[],"width":[],"height":[],"exposure":[]})");
}

TEST(FrameFacts, AListItCannotAnswerIsRefusedWithWhatIsWrong) {
  Library lib;
  const std::int64_t a = lib.add({"a", std::nullopt, "/p/a.jpg"});
  // One id over and over: `most` has kMostFrameFacts entries and `more` one above, so the limit is
  // on entries asked, not on different photographs.
  std::string most, more;
  for (std::size_t i = 0; i < kMostFrameFacts; ++i) most += (i ? "," : "") + std::to_string(a);
  more = most + "," + std::to_string(a);
  struct Case {
    std::string args;
    std::string failure;  // the whole text, or its start when it ends in "…"
  };
  const std::string prefix = "<failure: invalid args `photoIds` for command `frame_facts`: ";
  // An empty `failure` marks arguments that must be answered, not refused.
  const Case cases[] = {
      {R"({"photoIds":[3,0]})", prefix + "a photo id is a whole number above 0, not 0>"},
      {R"({"photoIds":[-4]})", prefix + "a photo id is a whole number above 0, not -4>"},
      {R"({"photoIds":[]})", ""},
      {"{\"photoIds\":[" + more + "]}", prefix + "at most 20000 photos a call, not 20001>"},
      {R"({})", prefix + "command frame_facts missing required key photoIds>"},
      {R"({"photoIds":[1.5]})", prefix + "…"},
      {R"({"photoIds":"1"})", prefix + "…"},
  };
  for (const Case& k : cases) {
    const std::string reply = lib.call("frame_facts", k.args);
    if (k.failure.empty()) {
      EXPECT_EQ(reply.front(), '{') << k.args;
    } else if (k.failure.ends_with("…")) {
      // The mark takes several bytes in UTF-8, so its length is measured, not taken as 1.
      EXPECT_TRUE(reply.starts_with(k.failure.substr(0, k.failure.size() - std::string("…").size()))) << reply;
    } else {
      // The over-long list runs to tens of thousands of characters; 80 are enough to tell the
      // case.
      EXPECT_EQ(reply, k.failure) << k.args.substr(0, 80);
    }
  }
  // As many as one call takes: answered, every one of them.
  const json::Value whole = parsed(lib.call("frame_facts", "{\"photoIds\":[" + most + "]}"));
  // Repeats are answered one by one, not merged: 20000 times the same id gives 20000 entries.
  EXPECT_EQ(whole.find("id")->if_array()->size(), kMostFrameFacts);
}

}  // namespace
}  // namespace quillmere_lib::commands
