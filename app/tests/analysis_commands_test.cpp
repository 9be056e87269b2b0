/*
 * Runs the analyze_pending, reanalyze_photos and detect_faces commands on small libraries and
 * checks both the events they emit and what stays in the catalogue. The Jobs fixture starts a
 * command, hands back the job id and collects that job's events until it ends; sequence() and
 * stages_seen() turn those events into strings that can be compared. Pending goes further by
 * ingesting photographs and then clearing their analysis mark, so that the commands find work.
 * HeldAnalyzer takes the place of the usual analyser where a test must cancel a job at a known
 * moment.
 */
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::stages_seen;

// "phase stage done/total message" of every event after "started".
std::vector<std::string> sequence(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const json::Value& e = events[i];
    out.push_back(Emitted::text(e, "phase") + " " + Emitted::text(e, "stage") + " " +
                  std::to_string(Emitted::number(e, "done")) + "/" + std::to_string(Emitted::number(e, "total")) + " " +
                  Emitted::text(e, "message"));
  }
  return out;
}

// A library of `n` photographs ingested and analysed, then marked pending
// again; the previews of the photographs in `without_preview` (1-based ids)
// are deleted.
struct Pending : Jobs {
  explicit Pending(int n, std::vector<std::int64_t> without_preview = {}, state::PipelineParts parts = {})
      : Jobs(std::move(parts)) {
    // Starts at 2 because the fixture's card already holds one photograph: n = 3 adds IMG_0002.JPG
    // and IMG_0003.JPG, and the library ends up with three.
    for (int i = 2; i <= n; ++i) testing::put_file(card.path() / ("IMG_000" + std::to_string(i) + ".JPG"),
                                                   testing_jobs::tiny_jpeg());
    const std::uint64_t ingest = job("start_ingest", R"({"dir":)" + card_json() + "}");
    // The ingest must have ended before the next steps, since it analyses the photographs and
    // builds their previews itself; a mark cleared or a preview deleted earlier could be written
    // again.
    EXPECT_EQ(Emitted::text(emitted->until_end(ingest).back(), "phase"), "done");
    EXPECT_TRUE(state->catalog()->clear_stage(lx_core::catalog::kStageAnalysis));
    for (std::int64_t id : without_preview) fs::remove(lx_core::pipeline::proxy_path(state->cache_dir(), id));
  }
  std::size_t pending() {
    auto photos = state->catalog()->photos_missing_stage(lx_core::catalog::kStageAnalysis);
    EXPECT_TRUE(photos);
    // A failed query gives 0, but the expectation above has already failed the test, so this 0
    // cannot pass for "nothing pending".
    return photos ? photos->size() : 0;
  }
};

TEST(AnalysisCommands, PendingWithEverythingAnalysedEndsAtOnceWithoutAStage) {
  Jobs f;
  const std::uint64_t ingest = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  ASSERT_EQ(Emitted::text(f.emitted->until_end(ingest).back(), "phase"), "done");
  const std::uint64_t id = f.job("analyze_pending", "{}");
  const auto events = f.emitted->until_end(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json_text(events[0]), R"({"job_id":)" + std::to_string(id) +
                                      R"(,"job_kind":"analyzing","phase":"started","done":0,"total":0,"message":null,"stage":""})");
  // The keyword pass still runs (and, without a vocabulary, only logs).
  EXPECT_EQ(sequence(events), (std::vector<std::string>{"done keywords 0/0 <none>"}));
}

TEST(AnalysisCommands, OneMissingPreviewLeavesTheRestAnalysedAndSaysSo) {
  // A photograph without a preview sends no progress of its own: the stage
  // counts it and reports it at the end.
  Pending f(3, {2});
  const std::uint64_t id = f.job("analyze_pending", "{}");
  const auto events = f.emitted->until_end(id);
  // Two photographs succeed and take the count to 2/3; the closing line adds the failed one, so
  // done still reaches the total. One failure does not end the job: organising and keywords
  // follow.
  EXPECT_EQ(sequence(events), (std::vector<std::string>{
                                  "progress analysing 1/3 analyzing",
                                  "progress analysing 2/3 analyzing",
                                  "progress analysing 3/3 1 of 3 could not be analyzed - no preview could be built for them",
                                  "progress organising 0/0 organizing",
                                  "done keywords 0/0 <none>",
                              }));
  EXPECT_EQ(f.pending(), 1u);  // the one without a preview
}

TEST(AnalysisCommands, NoPreviewAtAllFailsTheJobBeforeOrganising) {
  Pending f(2, {1, 2});
  const std::uint64_t id = f.job("analyze_pending", "{}");
  const auto events = f.emitted->until_end(id);
  // With nothing measured the job's only event after the start is the error, so neither organising
  // nor keywords has run. In the test above, two successes out of three were enough to go on.
  EXPECT_EQ(sequence(events),
            (std::vector<std::string>{
                "error analysing 0/0 None of the 2 photographs could be analyzed: no preview could be built for them."}));
}

TEST(AnalysisCommands, ReanalysingAnEmptyLibraryStillOrganises) {
  Jobs f;
  const std::uint64_t id = f.job("reanalyze_photos", "{}");
  const auto events = f.emitted->until_end(id);
  EXPECT_EQ(Emitted::text(events.front(), "job_kind"), "reanalyze");
  // No photographs means no "analysing" event at all, yet the later stages still report. An
  // analyze_pending job with nothing to do skips organising as well.
  EXPECT_EQ(sequence(events),
            (std::vector<std::string>{"progress organising 0/0 organizing", "done keywords 0/0 <none>"}));
}

TEST(AnalysisCommands, ReanalysingMeasuresEveryPhotographAgainWithTheModelFreeAnalyser) {
  Pending f(2);
  const std::uint64_t id = f.job("reanalyze_photos", "{}");
  const auto events = f.emitted->until_end(id);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(stages_seen(events), (std::vector<std::string>{"analysing", "organising", "keywords"}));
  EXPECT_EQ(f.pending(), 0u);
  auto photos = f.state->catalog()->list_photos();
  ASSERT_TRUE(photos);
  ASSERT_EQ(photos->size(), 2u);
  for (const auto& p : *photos) {
    ASSERT_TRUE(p.embedding);
    EXPECT_EQ(p.embedding->size(), 64u);
    EXPECT_FALSE(p.aesthetic_measured);
    EXPECT_FALSE(p.structure);
    EXPECT_TRUE(p.faces.empty());
  }
  // Every embedding is the model-free one, version 0; nothing has eyes read.
  EXPECT_EQ(*f.state->catalog()->count_stale_embeddings(64, 0), 0);
  // The same two embeddings are now compared with 512 values at version 2. They have 64 values at
  // version 0, so both count as stale, where the line above found none.
  EXPECT_EQ(*f.state->catalog()->count_stale_embeddings(512, 2), 2);
  auto eyes = f.state->catalog()->photos_needing_eyes(1);
  ASSERT_TRUE(eyes);
  EXPECT_EQ(eyes->size(), 2u);
}

// Measures one photograph at a time; the second waits until `release`.
class HeldAnalyzer final : public lx_core::traits::Analyzer {
 public:
  std::promise<void> second_started;
  // Must be set before the analyser is used, because waiting on a shared_future without a state is
  // undefined.
  std::shared_future<void> release;
  mutable std::atomic<int> calls{0};

  lx_core::Result<lx_core::traits::Analysis> analyze(const fs::path&) const override {
    // fetch_add returns the value before the addition, so the call that finds 1 is the second
    // since the counter was 0: the first call gets 0 and passes, the second signals and waits, the
    // third gets 2 and passes. The counter may reach 1 only once per object, since a promise set
    // twice throws.
    if (calls.fetch_add(1) == 1) {
      const_cast<std::promise<void>&>(second_started).set_value();
      release.wait();
    }
    lx_core::traits::Analysis a;
    a.embedding = {1.0f, 0.0f};
    a.embed_version = 9;
    return a;
  }
  // With one measurement at a time, exactly one photograph is in progress while the second call is
  // held, which makes the number left pending predictable.
  std::uint32_t concurrency() const override { return 1; }
  std::uint32_t eyes_version() const override { return 0; }
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(const fs::path&) const override {
    return std::nullopt;
  }
};

TEST(AnalysisCommands, ACancelledReanalysisLeavesTheRestPendingForTheNextRun) {
  std::promise<void> release;
  auto held = std::make_shared<HeldAnalyzer>();
  held->release = release.get_future().share();
  held->calls = 100;  // the ingest's own analysis passes straight through
  state::PipelineParts parts;
  parts.analyzer = held;
  Pending f(4, {}, parts);
  // The ingest has moved the counter on from 100. Back at 0, the second photograph of the
  // reanalysis is the one that blocks.
  held->calls = 0;
  const std::uint64_t id = f.job("reanalyze_photos", "{}");
  // The order matters: wait until the second measurement has begun, cancel, and only then release
  // it. Released first, the job could finish before the cancel arrived.
  held->second_started.get_future().wait();
  f.state->jobs().cancel(id);
  release.set_value();
  const auto events = f.emitted->until_end(id);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "cancelled");
  EXPECT_EQ(stages_seen(events), (std::vector<std::string>{"analysing"}));
  // Of four photographs, the first was finished and the second was held and then kept, which
  // leaves 4 - 2 = 2.
  EXPECT_EQ(f.pending(), 2u);  // the photograph being measured when the cancel came is kept

  const std::uint64_t pending = f.job("analyze_pending", "{}");
  const auto rest = f.emitted->until_end(pending);
  EXPECT_EQ(Emitted::text(rest.back(), "phase"), "done");
  // The first event after "started" already carries the total, and it counts just the two left
  // over, not all four. The counter is past 1 by now, so the analyser does not block again.
  EXPECT_EQ(Emitted::number(rest[1], "total"), 2u);
  EXPECT_EQ(f.pending(), 0u);
}

TEST(AnalysisCommands, WithoutAFaceModelDetectFacesAnswersNullAndStoresNothing) {
  Pending f(1, {1});  // not even a preview: the file is never opened
  const std::vector<lx_core::model::FaceRect> kept = {{0.1f, 0.1f, 0.2f, 0.2f, 0.9f, std::nullopt}};
  // Faces are stored by hand so that the check below can tell "left alone" from "replaced by an
  // empty list".
  ASSERT_TRUE(f.state->catalog()->set_faces(1, kept, 0));
  EXPECT_EQ(f.text("detect_faces", R"({"photoId":1})"), "null");
  auto photo = f.state->catalog()->get_photo(1);
  ASSERT_TRUE(photo && *photo);
  EXPECT_EQ((*photo)->faces, kept);
  EXPECT_EQ(f.text("detect_faces", "{}"),
            "<failure: invalid args `photoId` for command `detect_faces`: command detect_faces missing required key "
            "photoId>");
}

}  // namespace
}  // namespace quillmere_lib::commands
