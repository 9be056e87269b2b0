/*
 * Checks that an analyser can be swapped while others are still using it. The embedding size shows
 * which analyser answered: 64 values from one built without models, 512 from one that loaded the
 * tiny CLIP graph. The tests go from a single caller holding the old analyser, through several
 * threads racing a reloader, to a whole analysis job with a model reload in its middle. In the job
 * test two forwarding analysers stand between the pipeline and the state's own analyser, so that
 * the job can be stopped at a known photograph.
 */
#include "quillmere_lib/state/analyzer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "command_jobs.hpp"
#include "lx_image/encode.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using commands::testing_jobs::Emitted;

// Model folders holding the tiny CLIP graph, and a JPEG to measure.
struct ClipFolder {
  testing::TempDir dir;
  fs::path photo = dir.path() / "photo.jpg";
  ClipFolder() {
    fs::copy_file(lx_ml::testing::tiny_model("clip_image_embeds.onnx"), dir.path() / "clip_vit_b32_image_fp16.onnx");
    auto bytes = lx_image::encode::encode_jpeg(lx_image::RgbImage(40, 30), 90, true, false);
    testing::put_file(photo, std::string(bytes->begin(), bytes->end()));
  }
  // Loads afresh from the folder on each call, so two calls give two separate analysers.
  std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> clip() const {
    return std::make_shared<const lx_ml::analyzer::MlAnalyzer>(
        lx_ml::analyzer::MlAnalyzer::load(lx_ml::models::ModelRoots(std::nullopt, dir.path())));
  }
};

TEST(SwappableAnalyzer, WorkTakenBeforeASwapFinishesOnItsAnalyserAndLaterWorkUsesTheNewOne) {
  ClipFolder folder;
  SwappableAnalyzer slot(nullptr);  // no models
  EXPECT_TRUE(slot.using_fallback());
  std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> taken = slot.current();  // what analyze takes first
  // A weak pointer does not keep the analyser alive, so it can tell when the last owner has let
  // go.
  std::weak_ptr<const lx_ml::analyzer::MlAnalyzer> old = taken;

  slot.replace(folder.clip());
  EXPECT_FALSE(slot.using_fallback());
  auto running = taken->analyze(folder.photo);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->embedding.size(), 64u);  // the analyser it took
  auto later = slot.analyze(folder.photo);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->embedding.size(), 512u);

  // The old models live exactly as long as the work that took them.
  EXPECT_FALSE(old.expired());
  // The slot dropped its share in replace, which leaves this one as the last; a share kept
  // anywhere else would make the next check fail.
  taken.reset();
  EXPECT_TRUE(old.expired());
}

TEST(SwappableAnalyzer, ManyCallersAndReloadsAtOnceEachGetOneWholeAnalyser) {
  ClipFolder folder;
  SwappableAnalyzer slot(nullptr);
  const auto with_clip = folder.clip();
  const auto without = std::make_shared<const lx_ml::analyzer::MlAnalyzer>();
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; !stop; ++i) slot.replace(i % 2 ? with_clip : without);
  });
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t)
    callers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 10; ++i) {
        auto a = slot.analyze(folder.photo);
        if (!a) return false;
        // Size and version must come from the same analyser: 512 with version 2, or 64 with
        // version 0. A pair such as 512 with 0 would mean a call had mixed two of them.
        const bool whole = (a->embedding.size() == 512 && a->embed_version == 2) ||
                           (a->embedding.size() == 64 && a->embed_version == 0);
        if (!whole) return false;
      }
      return true;
    }));
  // Each get waits for its caller, so swapping goes on until the last one is done. The checks do
  // not return early, because the reloader must be joined before its thread object is destroyed.
  for (auto& c : callers) EXPECT_TRUE(c.get());
  stop = true;
  reloader.join();
}

// Forwards to the state's analyser one photograph at a time; the second
// waits at the door until released.
class Door final : public lx_core::traits::Analyzer {
 public:
  explicit Door(std::shared_ptr<SwappableAnalyzer> inner) : inner_(std::move(inner)) {}
  std::promise<void> second_waiting;
  std::promise<void> open;
  lx_core::Result<lx_core::traits::Analysis> analyze(const fs::path& image) const override {
    // fetch_add gives the count before this call: once armed, the first call sees 0 and passes,
    // the second sees 1 and waits, and the third sees 2 and passes.
    if (calls_.fetch_add(1) == 1) {
      const_cast<std::promise<void>&>(second_waiting).set_value();
      opened_.wait();
    }
    return inner_->analyze(image);
  }
  std::uint32_t concurrency() const override { return 1; }
  std::uint32_t eyes_version() const override { return inner_->eyes_version(); }
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(const fs::path& image) const override {
    return inner_->faces(image);
  }
  // Call once, before the job starts: a promise gives out its future a single time, and analyze
  // reads opened_ without a lock.
  void arm() {
    calls_ = 0;
    opened_ = open.get_future().share();
  }

 private:
  std::shared_ptr<SwappableAnalyzer> inner_;
  mutable std::atomic<int> calls_{100};  // the ingest passes straight through
  std::shared_future<void> opened_;
};

TEST(SwappableAnalyzer, AReloadDuringAnAnalysisJobServesThePhotographsMeasuredAfterIt) {
  // The door needs the state's own analyser, which exists only with the
  // state: the fixture's pipelines get the door through a late-bound slot.
  auto door_slot = std::make_shared<std::shared_ptr<Door>>();
  struct Late final : lx_core::traits::Analyzer {
    std::shared_ptr<std::shared_ptr<Door>> door;
    lx_core::Result<lx_core::traits::Analysis> analyze(const fs::path& p) const override { return (*door)->analyze(p); }
    // Answered here and not by the door, which is still null while the state is being built.
    std::uint32_t concurrency() const override { return 1; }
    std::uint32_t eyes_version() const override { return (*door)->eyes_version(); }
    lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(const fs::path& p) const override {
      return (*door)->faces(p);
    }
  };
  auto late = std::make_shared<Late>();
  late->door = door_slot;
  PipelineParts parts;
  parts.analyzer = late;
  commands::testing_jobs::Jobs f(parts);
  ASSERT_TRUE(f.state);
  *door_slot = std::make_shared<Door>(f.state->analyzer());
  for (int i = 2; i <= 3; ++i)
    testing::put_file(f.card.path() / ("IMG_000" + std::to_string(i) + ".JPG"), commands::testing_jobs::tiny_jpeg());
  const std::uint64_t ingest = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  ASSERT_EQ(Emitted::text(f.emitted->until_end(ingest).back(), "phase"), "done");

  Door& door = **door_slot;
  door.arm();
  const std::uint64_t id = f.job("reanalyze_photos", "{}");
  // Returns once the second photograph is held before it reaches the inner analyser, so it is
  // measured with whatever the reload installs.
  door.second_waiting.get_future().wait();
  fs::copy_file(lx_ml::testing::tiny_model("clip_image_embeds.onnx"),
                f.dir.path() / "models" / "clip_vit_b32_image_fp16.onnx");
  // The reload has to answer while the job is held, since the door opens only afterwards.
  EXPECT_EQ(f.text("reload_models", "{}"), "true");
  door.open.set_value();
  ASSERT_EQ(Emitted::text(f.emitted->until_end(id).back(), "phase"), "done");

  auto photos = f.state->catalog()->list_photos();
  ASSERT_TRUE(photos);
  std::vector<std::size_t> sizes;
  for (const auto& p : *photos) sizes.push_back(p.embedding ? p.embedding->size() : 0);
  // Sorted so that the order in which the catalogue lists photographs does not matter.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 512, 512}));  // the first before the reload, the rest after
}

}  // namespace
}  // namespace quillmere_lib::state
