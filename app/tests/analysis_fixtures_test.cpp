// An ingest of real camera files with no model installed, as a photographer
// gets it on a fresh machine: the model-free analyser measures every
// photograph and the job ends done.
#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "decode_support.hpp"
#include "lx_core/log.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::stages_seen;

TEST(AnalysisOfCameraFiles, AnIngestWithNoModelEndsDoneWithEveryPhotographMeasured) {
  const fs::path photos = lx_image::test::fixtures_dir() / "photos";
  if (!fs::is_directory(photos)) GTEST_SKIP() << "the real camera files (" << photos << ") are absent";
  lx_core::log::ScopedCapture capture;
  Jobs f;
  ASSERT_TRUE(f.state);
  // The analyser was loaded from empty model folders at start-up.
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::analyzer",
                                "analyzer ready: embedder FALLBACK (no CLIP), aesthetic no, faces no, eyes no, "
                                "structure no — models at " + (f.dir.path() / "models").string()));
  fs::copy(photos, f.card.path() / "photos", fs::copy_options::recursive);

  const std::uint64_t id = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  const auto events = f.emitted->until_end(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done") << json_text(events.back());
  EXPECT_EQ(stages_seen(events), (std::vector<std::string>{"scanning", "exif", "previews", "analysing", "organising", "keywords"}));
  // No photograph was left unmeasured: no "could not be analyzed" line.
  for (const auto& e : events) EXPECT_EQ(Emitted::text(e, "message").find("could not be analyzed"), std::string::npos);

  auto listed = f.state->catalog()->list_photos();
  ASSERT_TRUE(listed);
  // Every JPEG became a photograph (the TIFFs may too).
  std::size_t jpegs = 0;
  for (const auto& e : fs::recursive_directory_iterator(photos)) jpegs += e.path().extension() == ".jpg" ? 1 : 0;
  ASSERT_GT(jpegs, 0u);
  ASSERT_GE(listed->size(), jpegs);
  for (const auto& p : *listed) {
    const std::string name = p.jpeg_path.value_or(p.raw_path.value_or("?"));
    EXPECT_TRUE(p.ingest_state & lx_core::model::kIngestAnalysed) << name;
    ASSERT_TRUE(p.embedding) << name;
    EXPECT_EQ(p.embedding->size(), 64u) << name;
    EXPECT_FALSE(p.aesthetic_measured) << name;
    ASSERT_TRUE(p.aesthetic) << name;
    EXPECT_GE(*p.aesthetic, 1.0f) << name;
    EXPECT_LE(*p.aesthetic, 10.0f) << name;
    EXPECT_FALSE(p.structure) << name;
    EXPECT_TRUE(p.faces.empty()) << name;
    ASSERT_TRUE(p.sharpness) << name;
    EXPECT_TRUE(std::isfinite(*p.sharpness)) << name;
  }
  const auto n = static_cast<std::int64_t>(listed->size());
  // Every embedding is the model-free one, version 0; none has eyes read
  // with a model, and none a structure vector.
  EXPECT_EQ(*f.state->catalog()->count_stale_embeddings(64, 0), 0);
  EXPECT_EQ(*f.state->catalog()->count_stale_embeddings(512, 2), n);
  EXPECT_EQ(*f.state->catalog()->count_missing_structure(384, 1), n);
  auto eyes = f.state->catalog()->photos_needing_eyes(1);
  ASSERT_TRUE(eyes);
  EXPECT_EQ(static_cast<std::int64_t>(eyes->size()), n);
}

}  // namespace
}  // namespace quillmere_lib::commands
