// The culling commands on a library of 20,000 analysed photographs with
// 512-float embeddings: a fresh organising run, with its two catalogue
// writes measured against plain prepared inserts of the same rows in one
// transaction on the same database (target: within 2x); the grade-learning
// report over 5,000 lessons, cold (after a store write) and cached; and an
// album slice of 200 from 20,000 candidates.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../lx-core/tests/organize_shoot.hpp"
#include "../lx-core/tests/taste_lessons.hpp"
#include "command_library.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/slice.hpp"
#include "lx_core/sqlite.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/groups.hpp"
#include "quillmere_lib/runtime.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "seed/seed.hpp"

namespace {

using bench::ms_between;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPhotos = 20000;

// A data directory with one library of kPhotos analysed photographs, shot
// as a day of scenes and bursts, and the dispatcher over its state.
struct Library : bench::CommandLibrary {
  Library() : CommandLibrary("culling") {
    auto catalog = state->catalog();
    for (const auto& in : lx_core::organize::testing::day_of_shooting(kPhotos, 7)) {
      lx_core::model::ExifMeta exif;
      exif.captured_at = in.captured_at;
      exif.iso = 400;
      exif.shutter = 0.004f;
      exif.aperture = 2.8f;
      lx_core::traits::ProxyOutcome proxy = quillmere_seed::plain_outcome();
      proxy.width = 6000;
      proxy.height = 4000;
      lx_core::traits::Analysis a;
      a.embedding = in.embedding;
      a.embed_version = 1;
      a.sharpness = in.sharpness;
      a.aesthetic = in.aesthetic;
      a.aesthetic_measured = true;
      a.quality = in.quality;
      quillmere_seed::store_analysed(*catalog, in.pair_key, fs::path("/card/" + in.pair_key + ".jpg"), exif, proxy, a)
          .value();
    }
    serve();
  }

  fs::path catalog_file() const { return dir / "libraries" / state->active_library().id / "catalog.db"; }

  static Library& shared() {
    static Library library;
    return library;
  }
};

// The rows an organising run writes, inserted plainly into tables of the
// same columns and keys (no foreign keys, no conflict clauses) on a second
// connection to the same catalogue file: the floor the real writes are
// measured against.
class PlainInserts {
 public:
  explicit PlainInserts(const fs::path& catalog) : db_(lx_core::sqlite::Connection::open(catalog).value()) {
    db_.set_busy_timeout(5000).value();
    db_.execute_batch(
           "CREATE TABLE IF NOT EXISTS plain_verdicts (photo_id INTEGER PRIMARY KEY, state INTEGER NOT NULL, "
           "grade INTEGER NOT NULL, auto_grade INTEGER, by_user INTEGER NOT NULL, reason TEXT, auto_reason TEXT, "
           "decided_at INTEGER);"
           "CREATE TABLE IF NOT EXISTS plain_groups (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, "
           "key_photo_id INTEGER, parent_group_id INTEGER);"
           "CREATE TABLE IF NOT EXISTS plain_members (group_id INTEGER NOT NULL, photo_id INTEGER NOT NULL, "
           "rank REAL NOT NULL DEFAULT 0, PRIMARY KEY (group_id, photo_id));")
        .value();
  }

  void empty() const {
    db_.execute_batch("DELETE FROM plain_verdicts; DELETE FROM plain_members; DELETE FROM plain_groups;").value();
  }

  void verdicts(const std::vector<lx_core::model::Verdict>& verdicts) const {
    auto tx = lx_core::sqlite::Transaction::begin(db_).value();
    auto insert = db_.prepare("INSERT INTO plain_verdicts (photo_id, state, grade, auto_grade, by_user, reason, "
                              "auto_reason, decided_at) VALUES (?1, ?2, ?2, ?2, 0, ?3, ?3, ?4)")
                      .value();
    for (const auto& v : verdicts) {
      insert.reset();
      insert.bind_all(v.photo_id, std::int64_t{lx_core::model::grade_number(v.grade)}, v.reason, std::int64_t{1})
          .value();
      insert.run().value();
    }
    tx.commit().value();
  }

  void groups(const lx_core::organize::Organization& org) const {
    auto tx = lx_core::sqlite::Transaction::begin(db_).value();
    auto group = db_.prepare("INSERT INTO plain_groups (kind, key_photo_id, parent_group_id) VALUES (?1, ?2, ?3)").value();
    auto member = db_.prepare("INSERT INTO plain_members (group_id, photo_id, rank) VALUES (?1, ?2, ?3)").value();
    auto store = [&](std::int64_t kind, std::optional<std::int64_t> key, std::optional<std::int64_t> parent,
                     const std::vector<std::int64_t>& members) {
      group.reset();
      group.bind_all(kind, key, parent).value();
      group.run().value();
      const std::int64_t id = db_.last_insert_rowid();
      for (std::size_t rank = 0; rank < members.size(); ++rank) {
        member.reset();
        member.bind_all(id, members[rank], static_cast<double>(rank)).value();
        member.run().value();
      }
      return id;
    };
    std::vector<std::int64_t> scene_ids;
    for (const auto& s : org.scenes) scene_ids.push_back(store(1, s.key_photo_id, std::nullopt, s.members));
    for (const auto& b : org.bursts) {
      std::optional<std::int64_t> key;
      if (!b.members.empty()) key = b.members.front();
      store(0, key, scene_ids[b.scene], b.members);
    }
    tx.commit().value();
  }

 private:
  lx_core::sqlite::Connection db_;
};

// One organising run as the reorganize command makes it, step by step:
// read the photographs, organise, write the verdicts, write the groups;
// then the same rows through plain inserts.
void BM_ReorganizeSplit(benchmark::State& state) {
  Library& lib = Library::shared();
  auto catalog = lib.state->catalog();
  const PlainInserts plain(lib.catalog_file());
  const lx_core::organize::OrganizeConfig config;
  double reading = 0, organiser = 0, verdicts = 0, groups = 0, plain_verdicts = 0, plain_groups = 0;
  std::size_t scenes = 0, bursts = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto photos = catalog->list_photos().value();
    const auto tr = Clock::now();
    std::vector<lx_core::organize::OrganizeInput> inputs;
    inputs.reserve(photos.size());
    for (const auto& p : photos)
      if (auto in = lx_core::pipeline::organize_input(p)) inputs.push_back(std::move(*in));
    const auto org = lx_core::organize::organize(inputs, config);
    const auto t1 = Clock::now();
    catalog->apply_auto_verdicts(org.verdicts).value();
    const auto t2 = Clock::now();
    std::vector<lx_core::model::Group> scene_groups;
    for (const auto& s : org.scenes)
      scene_groups.push_back({0, lx_core::model::kGroupScene, s.key_photo_id, std::nullopt, s.members});
    std::vector<std::pair<lx_core::model::Group, std::optional<std::size_t>>> burst_groups;
    for (const auto& b : org.bursts)
      burst_groups.emplace_back(
          lx_core::model::Group{0, lx_core::model::kGroupBurst, b.members.front(), std::nullopt, b.members}, b.scene);
    catalog->replace_organization(scene_groups, burst_groups).value();
    const auto t3 = Clock::now();
    state.PauseTiming();
    plain.empty();
    const auto p0 = Clock::now();
    plain.verdicts(org.verdicts);
    const auto p1 = Clock::now();
    plain.groups(org);
    const auto p2 = Clock::now();
    state.ResumeTiming();
    reading += ms_between(t0, tr);
    organiser += ms_between(tr, t1);
    verdicts += ms_between(t1, t2);
    groups += ms_between(t2, t3);
    plain_verdicts += ms_between(p0, p1);
    plain_groups += ms_between(p1, p2);
    scenes = org.scenes.size();
    bursts = org.bursts.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reading_ms"] = reading / n;
  state.counters["organiser_ms"] = organiser / n;
  state.counters["verdicts_ms"] = verdicts / n;
  state.counters["groups_ms"] = groups / n;
  state.counters["plain_verdicts_ms"] = plain_verdicts / n;
  state.counters["plain_groups_ms"] = plain_groups / n;
  state.counters["verdicts_x_plain"] = verdicts / plain_verdicts;
  state.counters["groups_x_plain"] = groups / plain_groups;
  state.counters["scenes"] = static_cast<double>(scenes);
  state.counters["bursts"] = static_cast<double>(bursts);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPhotos));
}
BENCHMARK(BM_ReorganizeSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole command through the dispatcher: the grade sync, then the run.
void BM_ReorganizeCommand(benchmark::State& state) {
  Library& lib = Library::shared();
  for (auto _ : state) {
    if (!lib.call("reorganize", "{}")) state.SkipWithError("reorganize failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPhotos));
}
BENCHMARK(BM_ReorganizeCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// grade_learning over 5,000 lessons of two kinds of photograph. Cold: a
// lesson was written since the last report, so the store fits again;
// cached: nothing changed, the last fit is answered.
void BM_GradeLearning(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  Library& lib = Library::shared();
  const fs::path dir = lib.dir / "grades";
  fs::create_directories(dir);
  lx_core::grade_store::ScopedStore guard(lx_core::grade_store::GradeStore::open(dir / "grades.db").value());
  lx_core::grade_store::GradeStore& store = *lx_core::grade_store::store();
  const lx_core::grade::ScoreConfig base;
  lx_core::grade_store::testing::Taste taste;
  taste.hidden = {2.2f, 1.0f, 1.0f, 1.0f, 0.3f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
  taste.odd = lx_core::grade::ScoreWeights{0.5f, 1.6f, 1.0f, 1.0f, 2.5f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  auto calls = lx_core::grade_store::testing::graded_photos(5000, taste, 25, base, 6);
  std::vector<lx_core::grade_store::NewCall> lessons;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i].call.tags = {i % 2 ? "product" : "street", i % 3 ? "2024" : "2025"};
    lessons.push_back(calls[i].call);
  }
  store.record_all(lessons).value();
  if (!lib.call("grade_learning", "{}")) state.SkipWithError("grade_learning failed");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      store.record(lessons[0]).value();
      state.ResumeTiming();
    }
    if (!lib.call("grade_learning", "{}")) state.SkipWithError("grade_learning failed");
  }
  state.SetLabel(store.learned(base) ? "learned" : "nothing learned");
}
BENCHMARK(BM_GradeLearning)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond)->UseRealTime();

// Scenes to spread over, and no verdicts, so that none is a reject and
// every photograph is a candidate.
void organised_without_verdicts(Library& lib) {
  lib.call("reorganize", "{}");
  lib.state->catalog()->apply_auto_verdicts({}).value();
}

// compute_slice with every photo a candidate and n = 200, then the
// candidates alone and the picking alone.
void BM_ComputeSliceCommand(benchmark::State& state) {
  Library& lib = Library::shared();
  organised_without_verdicts(lib);
  for (auto _ : state) {
    auto r = lib.call("compute_slice", R"({"n":200,"lambda":0.5})");
    if (!r) state.SkipWithError("compute_slice failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPhotos));
}
BENCHMARK(BM_ComputeSliceCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlbumSlice(benchmark::State& state) {
  Library& lib = Library::shared();
  organised_without_verdicts(lib);
  auto catalog = lib.state->catalog();
  const auto photos = catalog->list_photos().value();
  const auto verdicts = catalog->verdicts().value();
  const auto scenes = catalog->groups(lx_core::model::kGroupScene).value();
  const lx_core::organize::OrganizeConfig config;
  const bool picking_only = state.range(0) == 0;
  const auto candidates = quillmere_lib::commands::slice_candidates(photos, verdicts, scenes, config, std::nullopt);
  for (auto _ : state) {
    if (picking_only) {
      benchmark::DoNotOptimize(lx_core::slice::album_slice(candidates, 200, 0.5f));
    } else {
      benchmark::DoNotOptimize(quillmere_lib::commands::slice_candidates(photos, verdicts, scenes, config, std::nullopt));
    }
  }
  state.SetLabel(picking_only ? "album_slice only" : "candidates only");
  state.counters["candidates"] = static_cast<double>(candidates.size());
}
BENCHMARK(BM_AlbumSlice)->Arg(1)->Arg(0)->ArgName("candidates")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
