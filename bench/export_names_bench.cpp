// The export view's file names over a whole archive: `preview_names` with
// the ids of a library of 500,000 analysed photographs, as the page sends
// them at each change of the plan; against the yardstick of the same
// names made from each photograph's whole row (get_photo per id, the
// catalogue's lock taken once per photograph), in the same run. Each also
// reports how long a grade stored meanwhile (one every 2 ms from another
// thread, as keys pressed while the names are made) waited at worst and
// at the median. A second benchmark sends grade keys through the
// dispatcher while its command pool is full of name checks, with and
// without the interactive commands' own lane.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "command_library.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"
#include "lx_core/naming.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "seed/seed.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::ms_between;

constexpr std::int64_t kPhotos = 500'000;

// A data directory with one library of kPhotos rows as the seeding tool
// writes them (seed/seed.hpp: paths, capture facts, preview facts, a small
// embedding, quality, faces, grades and groups), the dispatcher over its
// state, and the page's arguments naming every photograph.
struct Library : bench::CommandLibrary {
  std::vector<std::int64_t> ids;
  std::string args;

  Library() : CommandLibrary("names") {
    quillmere_seed::Plan plan;
    plan.photos = kPhotos;
    plan.sources = "/photos";
    const auto placed = quillmere_seed::seed_rows(*state->catalog(), std::move(plan)).value();
    for (const auto& p : placed) ids.push_back(p.id);
    std::string list = "[";
    for (const std::int64_t id : ids) list += fmt::format("{}{}", list.size() > 1 ? "," : "", id);
    list += "]";
    args = fmt::format(R"({{"photoIds":{},"naming":{{}},"options":{{"format":"jpeg"}},"sequencePrefix":false}})", list);
    serve();
  }

  static Library& shared() {
    static Library library;
    return library;
  }
};

// The yardstick: every name made from the photograph's whole row, read on
// its own under the catalogue's lock; then the clashes, as the command does.
std::size_t names_from_whole_rows(const Library& lib) {
  const auto catalog = lib.state->catalog();
  const lx_core::naming::FileNaming naming;
  std::vector<std::string> names;
  std::uint64_t place = 0;
  for (const std::int64_t id : lib.ids) {
    ++place;
    auto photo = catalog->get_photo(id).value();
    if (!photo) continue;
    names.push_back(fmt::format("{}.jpg", naming.stem_for(quillmere_lib::commands::name_basis(photo->name()),
                                                          photo->exif.captured_at, place, false)));
  }
  return names.size() + lx_core::naming::duplicates(names).size();
}

// Runs `make` once while another thread stores a grade every 2 ms; the
// grades' waits in ms, sorted.
template <class F>
std::vector<double> grade_waits_during(Library& lib, F&& make) {
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread grader([&] {
    const auto catalog = lib.state->catalog();
    for (std::size_t k = 0; !done.load(); ++k) {
      const auto t0 = Clock::now();
      (void)catalog->set_grade(lib.ids[k % lib.ids.size()], lx_core::model::Grade::Good, std::nullopt);
      waits.push_back(ms_between(t0, Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  make();
  done = true;
  grader.join();
  std::sort(waits.begin(), waits.end());
  return waits;
}

void report_waits(benchmark::State& state, std::vector<double> waits) {
  if (waits.empty()) return;
  state.counters["grade_wait_max_ms"] = waits.back();
  state.counters["grade_wait_median_ms"] = waits[waits.size() / 2];
  state.counters["grades_stored"] = static_cast<double>(waits.size());
}

// range(0): 1 the command, 0 the yardstick.
void BM_PreviewNames(benchmark::State& state) {
  Library& lib = Library::shared();
  const bool command = state.range(0) != 0;
  std::vector<double> waits;
  for (auto _ : state) {
    auto run = [&] {
      if (command) {
        if (!lib.call("preview_names", lib.args)) state.SkipWithError("preview_names failed");
      } else {
        benchmark::DoNotOptimize(names_from_whole_rows(lib));
      }
    };
    auto w = grade_waits_during(lib, run);
    waits.insert(waits.end(), w.begin(), w.end());
  }
  std::sort(waits.begin(), waits.end());
  report_waits(state, std::move(waits));
  state.SetLabel(command ? "preview_names" : "yardstick: whole row per id");
  state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_PreviewNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A grade key pressed while the command pool is full of long work: four
// name checks of the whole archive at once (one per command thread, as the
// program has), and meanwhile a `set_grade` through the same dispatcher
// every 2 ms, each waited for; its reply times. range(0): 1 with the
// interactive commands' own lane, as the program runs, 0 without.
void BM_GradeKeyWhileThePoolIsBusy(benchmark::State& state) {
  constexpr int kNameChecks = 4;
  Library& lib = Library::shared();
  const bool lane = state.range(0) != 0;
  auto d = quillmere_lib::commands::Dispatcher::with_commands(
      std::make_shared<lx_core::jobs::BlockingPool>(kNameChecks),
      lane ? std::make_shared<lx_core::jobs::BlockingPool>(2) : nullptr);
  d.manage(lib.state);
  const auto names_args = lx_core::json::parse(lib.args).value();
  std::vector<double> waits;
  for (auto _ : state) {
    std::atomic<int> left{kNameChecks};
    std::promise<void> all;
    for (int k = 0; k < kNameChecks; ++k)
      d.call("preview_names", names_args, [&](quillmere_lib::commands::Reply) {
        if (--left == 0) all.set_value();
      });
    auto names_done = all.get_future();
    for (std::size_t k = 0; names_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++k) {
      const auto args =
          lx_core::json::parse(fmt::format(R"({{"photoId":{},"grade":"good"}})", lib.ids[k % lib.ids.size()])).value();
      const auto t0 = Clock::now();
      std::promise<void> answered;
      d.call("set_grade", args, [&](quillmere_lib::commands::Reply) { answered.set_value(); });
      answered.get_future().wait();
      waits.push_back(ms_between(t0, Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::sort(waits.begin(), waits.end());
  report_waits(state, std::move(waits));
  state.SetLabel(lane ? "interactive lane" : "one command pool");
}
BENCHMARK(BM_GradeKeyWhileThePoolIsBusy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
