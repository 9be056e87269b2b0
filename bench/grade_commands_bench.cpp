// Grading a whole archive as the page does it: one set_grade (and, for the
// undo, clear_grade) per photograph, a few in flight at once, over a
// library of QUILLMERE_BENCH_PHOTOS seeded photographs (default 50,000;
// seed/seed.hpp) with the grade store open. Measured: one command after
// another through the dispatcher; eight in flight through the program's
// own lanes (as the page sends them); and the steps of one set_grade on
// their own (the catalogue write, the reads for the lesson, the lesson's
// write), each against the same write made plainly inside one transaction,
// the floor a grouped writer could reach.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "command_library.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "seed/seed.hpp"

namespace {

namespace fs = std::filesystem;

const std::int64_t kPhotos = [] {
  const char* env = std::getenv("QUILLMERE_BENCH_PHOTOS");
  return env && std::atoll(env) > 0 ? std::atoll(env) : std::int64_t{50'000};
}();

// Commands of one timed round.
constexpr std::size_t kRound = 2'000;
constexpr const char* kGrades[] = {"perfect", "good", "poor", "reject"};

struct Library : bench::CommandLibrary {
  std::vector<std::int64_t> ids;
  std::unique_ptr<lx_core::grade_store::ScopedStore> grades;

  Library() : CommandLibrary("grades") {
    quillmere_seed::Plan plan;
    plan.photos = kPhotos;
    plan.sources = dir / "photos";
    const auto placed = quillmere_seed::seed_rows(*state->catalog(), std::move(plan)).value();
    for (const auto& p : placed) ids.push_back(p.id);
    grades = std::make_unique<lx_core::grade_store::ScopedStore>(
        lx_core::grade_store::GradeStore::open(dir / "grades.db").value());
    serve();
  }
  ~Library() { grades.reset(); }

  static Library& shared() {
    static Library library;
    return library;
  }
};

// The round's k-th call's arguments: photographs walked through the whole
// library, the grade turning with each pass.
std::string grade_args(const Library& lib, std::size_t n) {
  const std::int64_t id = lib.ids[n % lib.ids.size()];
  return fmt::format(R"({{"photoId":{},"grade":"{}"}})", id, kGrades[(n / lib.ids.size() + n) % 4]);
}

// One command after another through a one-thread dispatcher.
void BM_SetGradeOneByOne(benchmark::State& state) {
  Library& lib = Library::shared();
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kRound; ++k, ++n)
      if (!lib.call("set_grade", grade_args(lib, n))) state.SkipWithError("set_grade failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRound));
}
BENCHMARK(BM_SetGradeOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// `in_flight` commands out at once (the page's inFlight), through a
// dispatcher with the program's lanes: four threads, two for the
// interactive commands. arg 1 sends clear_grade (the undo) instead.
void BM_GradeInFlight(benchmark::State& state) {
  Library& lib = Library::shared();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const bool clear = state.range(1) != 0;
  // Declared before the dispatcher, so that its threads are joined before
  // the lock and counts their last replies touch go.
  std::mutex m;
  std::condition_variable cv;
  std::size_t sent = 0, answered = 0, n = 0;
  std::atomic<bool> failed{false};
  std::function<void()> send_one;
  quillmere_lib::commands::Dispatcher d = quillmere_lib::commands::Dispatcher::with_commands(
      std::make_shared<lx_core::jobs::BlockingPool>(4), std::make_shared<lx_core::jobs::BlockingPool>(2));
  d.manage(lib.state);
  send_one = [&] {
    std::string args;
    {
      std::lock_guard lock(m);
      if (sent == kRound) return;
      ++sent;
      args = clear ? fmt::format(R"({{"photoId":{}}})", lib.ids[n % lib.ids.size()]) : grade_args(lib, n);
      ++n;
    }
    d.call(clear ? "clear_grade" : "set_grade", lx_core::json::parse(args).value(),
           [&](quillmere_lib::commands::Reply r) {
             if (!r) failed = true;
             send_one();
             std::lock_guard lock(m);
             ++answered;
             cv.notify_all();
           });
  };
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      sent = answered = 0;
    }
    for (std::size_t k = 0; k < in_flight; ++k) send_one();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answered == kRound; });
  }
  if (failed) state.SkipWithError("a grade failed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRound));
}
BENCHMARK(BM_GradeInFlight)
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({8, 1})
    ->ArgNames({"in_flight", "clear"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The steps of one set_grade, each on its own for a round of photographs:
// 0 the catalogue write, 1 the photo and tag reads, 2 the lesson made,
// 3 the lesson written, 4 the catalogue writes of the round in one batch
// (the floor of grouped writes), 5 the lessons of the round in one
// transaction.
void BM_SetGradeSteps(benchmark::State& state) {
  Library& lib = Library::shared();
  auto catalog = lib.state->catalog();
  auto* store = lx_core::grade_store::store();
  const std::int64_t step = state.range(0);
  const std::string library = lib.state->active_library().id;
  const auto settings = lx_core::settings::AppSettings::load();
  const auto config = lx_core::grade::base_config(settings.blur_abs_floor, settings.perfect_score, settings.good_score);
  std::vector<lx_core::grade_store::NewCall> lessons;
  for (std::size_t k = 0; k < kRound; ++k) {
    auto photo = catalog->get_photo(lib.ids[k]).value();
    lessons.push_back(lx_core::grade_store::lesson(library, *photo, lx_core::model::Grade::Good, {}, config));
  }
  std::size_t n = 0;
  for (auto _ : state) {
    switch (step) {
      case 0:
        for (std::size_t k = 0; k < kRound; ++k, ++n)
          catalog->set_grade(lib.ids[n % lib.ids.size()], lx_core::model::Grade::Good, std::nullopt).value();
        break;
      case 1:
        for (std::size_t k = 0; k < kRound; ++k, ++n) {
          benchmark::DoNotOptimize(catalog->get_photo(lib.ids[n % lib.ids.size()]).value());
          benchmark::DoNotOptimize(catalog->tags(lib.ids[n % lib.ids.size()]).value());
        }
        break;
      case 2: {
        auto photo = catalog->get_photo(lib.ids[0]).value();
        for (std::size_t k = 0; k < kRound; ++k)
          benchmark::DoNotOptimize(lx_core::grade_store::lesson(
              library, *photo, lx_core::model::Grade::Good, {},
              lx_core::grade::base_config(lx_core::settings::AppSettings::load().blur_abs_floor, settings.perfect_score,
                                          settings.good_score)));
        break;
      }
      case 3:
        for (const auto& l : lessons) store->record(l).value();
        break;
      case 4: {
        auto batch = catalog->begin_batch().value();
        for (std::size_t k = 0; k < kRound; ++k, ++n)
          catalog->set_grade(lib.ids[n % lib.ids.size()], lx_core::model::Grade::Good, std::nullopt).value();
        batch.commit().value();
        break;
      }
      case 5:
        // A changed grade each round, so every lesson is written.
        for (auto& l : lessons) l.user = n % 2 ? lx_core::model::Grade::Good : lx_core::model::Grade::Poor;
        ++n;
        store->record_all(lessons).value();
        break;
    }
  }
  static constexpr const char* kNames[] = {"catalogue write", "photo and tag reads", "lesson made",
                                           "lesson written",  "catalogue writes, one batch", "lessons, one transaction"};
  state.SetLabel(kNames[step]);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRound));
}
BENCHMARK(BM_SetGradeSteps)->DenseRange(0, 5)->ArgName("step")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
