#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/learn.hpp"
#include "lx_ml/testing/vocab.hpp"

namespace quillmere_lib::commands {
namespace {

using testing_jobs::Emitted;
using testing_jobs::Jobs;

// The frame as a JPEG of quality 95.
std::string jpeg_of(const lx_image::RgbImage& frame) {
  auto bytes = lx_image::encode::encode_jpeg(frame, 95, true, false).value();
  return std::string(bytes.begin(), bytes.end());
}

// A textured frame of w x h as a JPEG, and the same frame brightened by
// `ev` stops; `tint` scales the red, green and blue of the frame.
std::pair<std::string, std::string> source_and_finished(float ev, std::array<float, 3> tint = {1.0f, 1.0f, 1.0f},
                                                        std::uint32_t w = 240, std::uint32_t h = 160) {
  lx_image::RgbImage frame(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(tint[0] * static_cast<float>(30 + x / 2 + ((x / 16 + y / 16) % 2) * 40));
      p[1] = static_cast<std::uint8_t>(tint[1] * static_cast<float>(40 + y / 2));
      p[2] = static_cast<std::uint8_t>(tint[2] * static_cast<float>(90 + ((x / 24) % 2) * 50));
    }
  lx_core::model::EditParams edit;
  edit.ev = ev;
  const lx_image::RgbImage brighter = lx_image::engine::develop_cpu(frame, edit, std::nullopt);
  return {jpeg_of(frame), jpeg_of(brighter)};
}

std::vector<std::string> messages(const std::vector<lx_core::json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string phase = Emitted::text(e, "phase");
    out.push_back(phase == "progress" ? "progress " + Emitted::text(e, "message") : phase);
  }
  return out;
}

TEST(LearnStyle, RefusalsStartNothing) {
  Jobs f;
  EXPECT_EQ(f.text("learn_style", "{}"),
            "<failure: invalid args `sourceDir` for command `learn_style`: command learn_style missing required key "
            "sourceDir>");
  EXPECT_EQ(f.text("learn_style", R"({"sourceDir":"trips"})"),
            "<failure: \"trips\" is not a full source folder path; choose the source folder again>");
  EXPECT_EQ(f.emitted->count(), 0u);
}

// The pairs are looked for inside the job, which can be cancelled while a
// large tree is read: a folder without pairs ends the job with the sentence
// saying how pairs are recognised.
TEST(LearnStyle, AFolderWithoutPairsEndsTheJobSayingWhy) {
  Jobs f;
  testing::put_file(f.card.path() / "IMG_0042.CR3", "x");
  testing::put_file(f.card.path() / "IMG_0042.JPG", "x");
  const std::uint64_t id = f.job("learn_style", R"({"sourceDir":)" + f.card_json() + "}");
  const auto events = f.emitted->until_end(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "error");
  EXPECT_TRUE(Emitted::text(events.back(), "message").starts_with("no RAW + finished-JPEG pairs found under that folder"))
      << Emitted::text(events.back(), "message");
  EXPECT_TRUE(f.state->style_store()->sessions().value().empty());
}

TEST(LearnStyle, APairIsFittedStoredAndReported) {
  Jobs f;
  const auto [source, finished] = source_and_finished(0.5f);
  const auto folder = f.card.path() / "trip";
  std::filesystem::create_directories(folder);
  testing::put_file(folder / "IMG_5.jpg", source);
  testing::put_file(folder / "IMG_5-Edit.jpg", finished);
  const std::uint64_t id = f.job(
      "learn_style", R"({"sourceDir":)" + json_text(lx_core::json::Value(folder.string())) +
                         R"(,"finalsDir":"  ","sessionName":"  ","skipElements":true})");
  const auto events = f.emitted->until_end(id);
  EXPECT_EQ(messages(events), (std::vector<std::string>{"started", "progress preparing 1 of 1", "progress IMG_5.jpg",
                                                        "progress IMG_5.jpg",
                                                        "progress reading what these photographs are of",
                                                        "progress <none>", "done"}));
  const auto sessions = f.state->style_store()->sessions().value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "trip");
  EXPECT_FALSE(sessions[0].elements);
  const auto samples = f.state->style_store()->read_samples(true).value();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(samples[0].reliable);
  const auto record = lx_image::learn::PairRecord::from_json(samples[0].record_json).value();
  EXPECT_NEAR(record.fitted_edit.ev, 0.5f, 0.15f);
  EXPECT_EQ(f.text("learned_style_available", "{}"), "true");
}

// The pairs of a chunk run side by side for seconds each: every pair that
// ends, learned or not loaded, moves the count before the keyword pass,
// whatever order the workers finish in.
TEST(LearnStyle, TheCountMovesAsEachPairEnds) {
  Jobs f;
  const auto folder = f.card.path() / "walk";
  std::filesystem::create_directories(folder);
  for (int i = 1; i <= 3; ++i) {
    const auto [source, finished] = source_and_finished(0.1f * static_cast<float>(i), {1.0f, 1.0f, 1.0f}, 96, 64);
    testing::put_file(folder / fmt::format("IMG_{}.jpg", i), source);
    testing::put_file(folder / fmt::format("IMG_{}-Edit.jpg", i), finished);
  }
  testing::put_file(folder / "IMG_4.jpg", "not a picture");
  testing::put_file(folder / "IMG_4-Edit.jpg", "not a picture");
  const std::uint64_t id = f.job(
      "learn_style", R"({"sourceDir":)" + json_text(lx_core::json::Value(folder.string())) + R"(,"skipElements":true})");
  const auto events = f.emitted->until_end(id);
  ASSERT_FALSE(events.empty());
  std::set<std::uint64_t> counts;
  bool keywords = false;
  for (const auto& e : events) {
    if (Emitted::text(e, "phase") != "progress") continue;
    const std::string message = Emitted::text(e, "message");
    if (message == "reading what these photographs are of") keywords = true;
    if (keywords || !message.starts_with("IMG_")) continue;
    EXPECT_EQ(Emitted::number(e, "total"), 4u) << message;
    if (const std::uint64_t done = Emitted::number(e, "done"); done > 0) counts.insert(done);
  }
  EXPECT_TRUE(keywords);
  EXPECT_EQ(counts, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

// Without the segmentation model a run that wants the elements says so and
// still learns its pairs, element dials at 0; a run that skips them loads
// no segmenter and says nothing.
TEST(LearnStyle, WithoutTheSegmentationModelThePairsAreLearnedWithoutTheElements) {
  const std::string warning =
      "learning without the elements: the segmentation model is not loaded, so the Water, Earth and Air dials will "
      "read zero on every pair";
  struct Case {
    const char* name;
    const char* skip;  // the "skipElements" member, or none
    bool warned;
  };
  const Case cases[] = {{"elements wanted", "", true}, {"elements skipped", R"(,"skipElements":true)", false}};
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture log;
    Jobs f;
    const auto folder = f.card.path() / "coast";
    std::filesystem::create_directories(folder);
    const auto [source, finished] = source_and_finished(0.4f, {1.0f, 1.0f, 1.0f}, 96, 64);
    testing::put_file(folder / "IMG_3.jpg", source);
    testing::put_file(folder / "IMG_3-Edit.jpg", finished);
    const std::uint64_t id = f.job(
        "learn_style", R"({"sourceDir":)" + json_text(lx_core::json::Value(folder.string())) + c.skip + "}");
    const auto events = f.emitted->until_end(id);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(Emitted::text(events.back(), "phase"), "done") << c.name;
    EXPECT_EQ(log->contains(lx_core::log::Level::Warn, "quillmere_lib::commands::learn_style", warning), c.warned)
        << c.name;
    const auto sessions = f.state->style_store()->sessions().value();
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    EXPECT_EQ(sessions[0].elements, c.warned) << c.name;
    const auto samples = f.state->style_store()->read_samples(true).value();
    ASSERT_EQ(samples.size(), 1u) << c.name;
    EXPECT_TRUE(samples[0].reliable) << c.name;
    const auto record = lx_image::learn::PairRecord::from_json(samples[0].record_json).value();
    EXPECT_EQ(record.fitted_edit.elements, lx_core::model::Elements{}) << c.name;
  }
}

// A run none of whose pairs can be used ends with the reason: no file could
// even be measured (nothing is written), or each pair either failed to load
// (and says so) or did not match its source (its sample is kept, unreliable).
TEST(LearnStyle, ARunWithNoUsablePairEndsWithItsReason) {
  const auto [source, finished] = source_and_finished(0.3f, {1.0f, 1.0f, 1.0f}, 96, 64);
  const std::string flat = jpeg_of(lx_image::RgbImage(96, 64));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
    std::size_t kept;  // unreliable samples left in the store
    std::vector<std::string> not_loaded;
  };
  const Case cases[] = {
      {"nothing opens",
       {{"IMG_1.jpg", "x"}, {"IMG_1-Edit.jpg", "x"}},
       "none of those files could be opened — check that the RAWs are a format this app can decode",
       0,
       {}},
      {"one does not load, one does not match",
       {{"IMG_1.jpg", source}, {"IMG_1-Edit.jpg", flat}, {"IMG_2.jpg", "x"}, {"IMG_2-Edit.jpg", finished}},
       "none of the 2 pairs could be used — 1 could not be opened, and the rest did not match their source closely "
       "enough to be the same photograph. Check that the exports really are of these RAWs.",
       1,
       {"IMG_2.jpg"}},
  };
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture log;
    Jobs f;
    const auto folder = f.card.path() / "unusable";
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : c.files) testing::put_file(folder / name, bytes);
    const std::uint64_t id = f.job(
        "learn_style", R"({"sourceDir":)" + json_text(lx_core::json::Value(folder.string())) + R"(,"skipElements":true})");
    const auto events = f.emitted->until_end(id);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(Emitted::text(events.back(), "phase"), "error") << c.name;
    EXPECT_EQ(Emitted::text(events.back(), "message"), c.error) << c.name;
    for (const std::string& name : c.not_loaded)
      EXPECT_TRUE(log->contains(lx_core::log::Level::Warn, "quillmere_lib::commands::learn_style",
                                "learn: " + (folder / name).string() + " could not be loaded: "))
          << c.name << ": " << name;
    EXPECT_EQ(log->contains(lx_core::log::Level::Warn, "quillmere_lib::commands::learn_style", "could not be loaded"),
              !c.not_loaded.empty())
        << c.name;
    const auto samples = f.state->style_store()->read_samples(false).value();
    ASSERT_EQ(samples.size(), c.kept) << c.name;
    for (const auto& s : samples) EXPECT_FALSE(s.reliable) << c.name;
    EXPECT_EQ(f.state->style_store()->sessions().value().size(), c.kept == 0 ? 0u : 1u) << c.name;
  }
}

// A vocabulary over the model-free embedding (the mean colour of 4 x 4
// cells, then a 16-bin luma histogram): "red", "green" and "blue" read a
// channel in every cell, "dark" and "bright" the ends of the histogram.
void write_colour_vocabulary(const std::filesystem::path& folder, std::size_t dim) {
  std::vector<std::vector<float>> vectors(5, std::vector<float>(dim, 0.0f));
  for (std::size_t c = 0; c < 16; ++c)
    for (std::size_t ch = 0; ch < 3; ++ch)
      if (c * 3 + ch < dim) vectors[ch][c * 3 + ch] = 0.25f;
  for (std::size_t b = 0; b < 4; ++b) {
    if (48 + b < dim) vectors[3][48 + b] = 0.5f;
    if (60 + b < dim) vectors[4][60 + b] = 0.5f;
  }
  lx_ml::testing::write_vocab(folder, {"red", "green", "blue", "dark", "bright"}, vectors);
}

// Learning names what each source shows with the vocabulary's keywords, or
// says why it cannot and learns the pairs on tone alone.
TEST(LearnStyle, PairsAreNamedByTheVocabularyOrLearnedOnToneAlone) {
  const std::string no_vocabulary =
      "learning without keywords: the tag vocabulary is not loaded, so these pairs will only be matched on tone";
  const std::string unscorable =
      "learning without keywords: these were embedded by the fallback embedder, whose vectors the vocabulary cannot "
      "score";
  struct Case {
    const char* name;
    std::size_t vocabulary_dim;  // 0: no vocabulary
    std::vector<std::string> red, blue;
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {"the embedding's own size", 64, {"red"}, {"blue"}, ""},
           {"no vocabulary", 0, {}, {}, no_vocabulary},
           {"another size", 4, {}, {}, unscorable},
       }) {
    lx_core::log::ScopedCapture log;
    Jobs f;
    if (c.vocabulary_dim != 0) write_colour_vocabulary(f.state->model_roots().user(), c.vocabulary_dim);
    const auto folder = f.card.path() / "tints";
    std::filesystem::create_directories(folder);
    // Small frames: only the keywords are looked at, not the fit.
    const auto [red, red_finished] = source_and_finished(0.3f, {1.0f, 0.15f, 0.15f}, 96, 64);
    const auto [blue, blue_finished] = source_and_finished(0.3f, {0.15f, 0.15f, 1.0f}, 96, 64);
    testing::put_file(folder / "IMG_1.jpg", red);
    testing::put_file(folder / "IMG_1-Edit.jpg", red_finished);
    testing::put_file(folder / "IMG_2.jpg", blue);
    testing::put_file(folder / "IMG_2-Edit.jpg", blue_finished);
    const std::uint64_t id = f.job(
        "learn_style", R"({"sourceDir":)" + json_text(lx_core::json::Value(folder.string())) + R"(,"skipElements":true})");
    const auto events = f.emitted->until_end(id);
    ASSERT_FALSE(events.empty()) << c.name;
    const auto samples = f.state->style_store()->read_samples(true).value();
    ASSERT_EQ(samples.size(), 2u) << c.name;
    for (const auto& s : samples) {
      const bool is_red = s.source_path.ends_with("IMG_1.jpg");
      EXPECT_EQ(s.tags, is_red ? c.red : c.blue) << c.name << " " << s.source_path;
    }
    for (const std::string& w : {no_vocabulary, unscorable})
      EXPECT_EQ(log->contains(lx_core::log::Level::Warn, "quillmere_lib::commands::learn_style", w), w == c.warning)
          << c.name << ": " << w;
  }
}

}  // namespace
}  // namespace quillmere_lib::commands
