#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/learn.hpp"

namespace quillmere_lib::commands {
namespace {

using testing_jobs::Emitted;
using testing_jobs::Jobs;

// A textured frame as a JPEG, and the same frame brightened by `ev` stops.
std::pair<std::string, std::string> source_and_finished(float ev) {
  lx_image::RgbImage frame(240, 160);
  for (std::uint32_t y = 0; y < 160; ++y)
    for (std::uint32_t x = 0; x < 240; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(30 + x / 2 + ((x / 16 + y / 16) % 2) * 40);
      p[1] = static_cast<std::uint8_t>(40 + y / 2);
      p[2] = static_cast<std::uint8_t>(90 + ((x / 24) % 2) * 50);
    }
  lx_core::model::EditParams edit;
  edit.ev = ev;
  const lx_image::RgbImage brighter = lx_image::engine::develop_cpu(frame, edit, std::nullopt);
  auto encode = [](const lx_image::RgbImage& f) {
    auto bytes = lx_image::encode::encode_jpeg(f, 95, true, false).value();
    return std::string(bytes.begin(), bytes.end());
  };
  return {encode(frame), encode(brighter)};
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
  testing::put_file(f.card.path() / "IMG_0042.CR3", "x");
  testing::put_file(f.card.path() / "IMG_0042.JPG", "x");
  const std::string refused = f.text("learn_style", R"({"sourceDir":)" + f.card_json() + "}");
  EXPECT_TRUE(refused.starts_with("<failure: no RAW + finished-JPEG pairs found under that folder")) << refused;
  EXPECT_EQ(f.emitted->count(), 0u);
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

}  // namespace
}  // namespace quillmere_lib::commands
