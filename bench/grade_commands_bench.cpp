// Grading a whole archive as the page does it: one set_grade (and, for the
// undo, clear_grade) per photograph, a few in flight at once, over a
// library of QUILLMERE_BENCH_PHOTOS seeded photographs (default 50,000;
// seed/seed.hpp) with the grade store open. Measured: one command after
// another through the dispatcher; eight in flight through the program's
// own lanes (as the page sends them); and the steps of one set_grade on
// their own (the catalogue write, the reads for the lesson, the lesson's
// write), each against the same write made plainly inside one transaction,
// the floor a grouped writer could reach; and what the back end holds once
// the whole library is graded, synced, undone and synced again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "command_library.hpp"
#include "measure.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/system.hpp"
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

// `count` commands, `in_flight` out at once (the page's inFlight), through
// a dispatcher with the program's lanes: four threads, two for the
// interactive commands; clear_grade (the undo) instead of set_grade when
// `clear`; the photographs walked from the last back when `backwards`, as
// the page's undo goes. `n` numbers the calls across rounds. False when
// one failed.
bool grade_in_flight(Library& lib, std::size_t count, std::size_t in_flight, bool clear, std::size_t& n,
                     bool backwards = false) {
  // Declared before the dispatcher, so that its threads are joined before
  // the lock and counts their last replies touch go.
  std::mutex m;
  std::condition_variable cv;
  std::size_t sent = 0, answered = 0;
  std::atomic<bool> failed{false};
  std::function<void()> send_one;
  quillmere_lib::commands::Dispatcher d = quillmere_lib::commands::Dispatcher::with_commands(
      std::make_shared<lx_core::jobs::BlockingPool>(4), std::make_shared<lx_core::jobs::BlockingPool>(2));
  d.manage(lib.state);
  send_one = [&] {
    std::string args;
    {
      std::lock_guard lock(m);
      if (sent == count) return;
      ++sent;
      const std::size_t at = backwards ? lib.ids.size() - 1 - n % lib.ids.size() : n % lib.ids.size();
      args = clear ? fmt::format(R"({{"photoId":{}}})", lib.ids[at]) : grade_args(lib, n);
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
  for (std::size_t k = 0; k < in_flight; ++k) send_one();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answered == count; });
  return !failed;
}

// A round of commands, `in_flight` out at once. arg 1 sends clear_grade
// (the undo) instead.
void BM_GradeInFlight(benchmark::State& state) {
  Library& lib = Library::shared();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const bool clear = state.range(1) != 0;
  std::size_t n = 0;
  bool failed = false;
  for (auto _ : state) failed |= !grade_in_flight(lib, kRound, in_flight, clear, n);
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

// The photo list as the page syncs it: windows of at most 20,000 changes
// since `version` (none: the whole list) until one says there is no more;
// answers the last window's version. Each answer is written as its text
// and, as the window does, the heaps are given back a moment after a
// large one.
std::optional<std::string> sync_list(Library& lib, const std::optional<std::string>& version) {
  std::optional<std::string> since = version;
  for (;;) {
    const std::string args = since ? fmt::format(R"({{"since":"{}","limit":20000}})", *since) : R"({"limit":20000})";
    auto reply = lib.call("list_photos", args);
    if (!reply) return std::nullopt;
    const auto* value = std::get_if<lx_core::json::Value>(&*reply);
    if (!value) return std::nullopt;
    if (quillmere_lib::commands::json_text(*value).size() >= quillmere_lib::commands::kLargeText)
      lx_core::system::release_heap_soon();
    const auto* next = value->find("version");
    const auto* more = value->find("more");
    if (!next || !next->if_string()) return std::nullopt;
    since = std::string(*next->if_string());
    if (!more || !more->if_bool() || !*more->if_bool()) return since;
  }
}

// The page's first listing: every window from none, one after the other,
// each answer written as its text (the back end's part of a start-up).
void BM_FirstListing(benchmark::State& state) {
  Library& lib = Library::shared();
  for (auto _ : state)
    if (!sync_list(lib, std::nullopt)) return state.SkipWithError("the listing failed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lib.ids.size()));
}
BENCHMARK(BM_FirstListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The back end's anonymous resident memory in MiB once the heaps' release
// asked for after the last answer has had its moment (it walks them 300 ms
// after the last ask).
double settled_anon_mb() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return bench::status_mb("RssAnon");
}

// What the back end holds after a grade given to the whole library and its
// undo (from the last photograph back, as the page's undo goes), each followed by the page's sync of the list (windows since the
// version it held): the anonymous resident memory settled after the first
// sync ("listed_mb"), after the grade's commands ("graded_mb"), after the
// grade's sync ("synced_mb"), after the undo's commands and sync
// ("undone_mb"); and the grade's and the undo's commands' time per
// photograph ("grade_us", "undo_us"). Memory made for the commands and windows and freed by the
// end is not held; what the library's rows and caches take is.
void BM_WholeLibraryGradeHeld(benchmark::State& state) {
  Library& lib = Library::shared();
  const std::size_t photos = lib.ids.size();
  for (auto _ : state) {
    auto version = sync_list(lib, std::nullopt);
    if (!version) return state.SkipWithError("the first sync failed");
    state.counters["listed_mb"] = settled_anon_mb();
    std::size_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!grade_in_flight(lib, photos, 8, false, n)) return state.SkipWithError("a grade failed");
    state.counters["grade_us"] = bench::ms_between(t0, std::chrono::steady_clock::now()) * 1000.0 / photos;
    state.counters["graded_mb"] = settled_anon_mb();
    version = sync_list(lib, version);
    if (!version) return state.SkipWithError("the grade's sync failed");
    state.counters["synced_mb"] = settled_anon_mb();
    t0 = std::chrono::steady_clock::now();
    if (!grade_in_flight(lib, photos, 8, true, n, true)) return state.SkipWithError("the undo failed");
    state.counters["undo_us"] = bench::ms_between(t0, std::chrono::steady_clock::now()) * 1000.0 / photos;
    if (!sync_list(lib, version)) return state.SkipWithError("the undo's sync failed");
    state.counters["undone_mb"] = settled_anon_mb();
  }
  state.counters["load"] = bench::load_average();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * photos));
}
BENCHMARK(BM_WholeLibraryGradeHeld)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
