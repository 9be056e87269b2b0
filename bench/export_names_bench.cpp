// The export view's file names over a whole archive: `preview_names` with
// the ids of a library of 500,000 analysed photographs, as the page sends
// them at each change of the plan; against the yardstick of the same
// names made from each photograph's whole row (get_photo per id, the
// catalogue's lock taken once per photograph), in the same run. Each also
// reports how long a grade stored meanwhile (one every 2 ms from another
// thread, as keys pressed while the names are made) waited at worst and
// at the median. A second benchmark sends grade keys through the
// dispatcher while its command pool is full of name checks, with and
// without the interactive commands' own lane. A third starts the export
// job on the whole archive (the first thousand photographs with small
// files of their own, the rest with their files gone, into a fresh folder)
// and reports how long it took to its first progress (the count) and to
// the first about a photograph (every name made), how long the cancel
// sent then took to end it, and how far the process's memory grew; beside
// it, in the same run, the yardstick of everything an export that planned
// every photograph whole read before its first (the whole plans, every
// source's file identity, the working size of each from its file's header,
// a look for each photograph's files).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "command_library.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/naming.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"
#include "measure.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "seed/seed.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::ms_between;

// 500,000 photographs, or QUILLMERE_BENCH_PHOTOS of them for a quick look.
const std::int64_t kPhotos = [] {
  const char* env = std::getenv("QUILLMERE_BENCH_PHOTOS");
  return env && std::atoll(env) > 0 ? std::atoll(env) : std::int64_t{500'000};
}();
constexpr std::size_t kWithFiles = 1'000;

std::string small_jpeg() {
  lx_image::RgbImage frame(96, 64);
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = 90;
    }
  const auto bytes = lx_image::encode::encode_jpeg(frame, 85, true, false).value();
  return std::string(bytes.begin(), bytes.end());
}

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
    plan.sources = dir / "photos";
    const auto placed = quillmere_seed::seed_rows(*state->catalog(), std::move(plan)).value();
    for (const auto& p : placed) ids.push_back(p.id);
    // Small files for the first photographs, as an export would find them.
    const std::string jpeg = small_jpeg();
    for (std::size_t i = 0; i < kWithFiles && i < ids.size(); ++i) {
      const auto photo = state->catalog()->get_photo(ids[i]).value();
      const fs::path file(photo->jpeg_path ? *photo->jpeg_path : *photo->raw_path);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << jpeg;
    }
    std::string list = "[";
    for (const std::int64_t id : ids) list += fmt::format("{}{}", list.size() > 1 ? "," : "", id);
    list += "]";
    args = fmt::format(R"({{"photoIds":{},"naming":{{}},"options":{{"format":"jpeg"}},"sequencePrefix":false}})", list);
    serve();
  }

  // The label folders the export view sends with its "same as the
  // library's folders" layout: each photograph's folder below the sources,
  // {"id":["<year>/shoot_<n>"],...}.
  const std::string& library_subdirs() {
    if (subdirs.empty()) {
      const fs::path root = dir / "photos";
      subdirs = "{";
      const auto files = state->catalog()->list_photo_files().value();
      for (const auto& f : files) {
        const fs::path file(f.jpeg_path ? *f.jpeg_path : *f.raw_path);
        subdirs += fmt::format("{}\"{}\":[\"{}\"]", subdirs.size() > 1 ? "," : "", f.id,
                               file.parent_path().lexically_relative(root).string());
      }
      subdirs += "}";
    }
    return subdirs;
  }
  std::string subdirs;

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

// The export job's naming pass alone (plan_names) over the whole archive
// into a fresh folder, each photograph's name checked against every name
// before it and the folder's listing. The CPU time is the naming thread's
// own: the facts are read on another thread beside it. range(0): 1 into
// the library's own folders (a label folder per photograph), 0 into the
// destination alone.
void BM_NamingPass(benchmark::State& state) {
  namespace commands = quillmere_lib::commands;
  Library& lib = Library::shared();
  const bool folders = state.range(0) != 0;
  const lx_core::settings::AppSettings settings;
  lx_core::settings::ExportOptions options;
  commands::ExportRequest req;
  req.photo_ids = lib.ids;
  if (folders) req.subdirs = lx_core::json::from_text<commands::Subdirs>(lib.library_subdirs()).value();
  const std::map<std::int64_t, lx_core::model::Grade> grades;
  int run = 0;
  for (auto _ : state) {
    const fs::path out = lib.dir / fmt::format("naming-{}-{}", folders, run++);
    req.dest_dir = out.string();
    auto names = commands::plan_names(commands::PlanInputs{*lib.state->catalog(), req, options, settings, grades, {}});
    if (!names) {
      state.SkipWithError("naming failed");
      break;
    }
    benchmark::DoNotOptimize(names->names.size());
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    state.ResumeTiming();
  }
  state.counters["load"] = bench::load_average();
  state.SetItemsProcessed(state.iterations() * kPhotos);
  state.SetLabel(folders ? "into the library's folders" : "into the destination alone");
}
BENCHMARK(BM_NamingPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The Export button's call as the window receives it for a whole archive
// (455,000 ids and a label folder each, 100 to a folder, as the export
// view sends the library's folders): the message read on the window's
// main thread (read_call_message) and its request read by the command,
// apart. No library: the text is made here.
void BM_ExportCallRead(benchmark::State& state) {
  namespace commands = quillmere_lib::commands;
  constexpr std::int64_t kCalled = 455'000;
  std::string ids = "[", subdirs = "{";
  for (std::int64_t id = 1; id <= kCalled; ++id) {
    ids += fmt::format("{}{}", id > 1 ? "," : "", id);
    subdirs += fmt::format("{}\"{}\":[\"{}/shoot_{:04}\"]", id > 1 ? "," : "", id, 2021 + id / 100'000, id / 100);
  }
  const std::string text = fmt::format(
      R"({{"cmd":"export_photos","args":{{"req":{{"photo_ids":{}],"dest_dir":"/tmp/out","sequence_prefix":false,)"
      R"("subdirs":{}}},"options":null,"naming":{{}},"overwrite":true}}}}}})",
      ids, subdirs);
  double message_ms = 0, request_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto call = commands::read_call_message(text);
    const auto t1 = Clock::now();
    if (!call) {
      state.SkipWithError(call.error().c_str());
      break;
    }
    const lx_core::json::Value* req = call->args.find("req");
    if (!req) {
      state.SkipWithError("the call has no request");
      break;
    }
    auto read = lx_core::json::from_value<commands::ExportRequest>(*req);
    const auto t2 = Clock::now();
    if (!read || read->subdirs.by_photo.size() != kCalled) {
      state.SkipWithError("the request did not read");
      break;
    }
    message_ms += ms_between(t0, t1);
    request_ms += ms_between(t1, t2);
  }
  const auto n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["message_ms"] = message_ms / n;
  state.counters["request_ms"] = request_ms / n;
  state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["load"] = bench::load_average();
}
BENCHMARK(BM_ExportCallRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// range(0): 1 the export job, 0 the yardstick of a whole plan first.
// range(1): 1 into the library's own folders (a label folder per
// photograph, as the export view sends that layout), 0 into the
// destination alone.
void BM_ExportStartsOnAWholeArchive(benchmark::State& state) {
  namespace commands = quillmere_lib::commands;
  Library& lib = Library::shared();
  const bool job = state.range(0) != 0;
  const bool folders = state.range(1) != 0;
  const std::string subdirs = folders ? lib.library_subdirs() : std::string("{}");
  double first_ms = 0.0, named_ms = 0.0, cancel_ms = 0.0, grew_mb = 0.0, peak_mb = 0.0;
  int run = 0;
  for (auto _ : state) {
    const fs::path out = lib.dir / fmt::format("out-{}-{}", job, run++);
    const double before_mb = bench::status_mb("VmRSS");
    bench::reset_peak();
    const auto t0 = Clock::now();
    if (job) {
      auto events = lib.state->jobs().subscribe();
      std::string list = "[";
      for (const std::int64_t id : lib.ids) list += fmt::format("{}{}", list.size() > 1 ? "," : "", id);
      list += "]";
      const auto started = Clock::now();
      const auto reply = lib.call("export_photos", fmt::format(R"({{"req":{{"photo_ids":{},"dest_dir":"{}",)"
                                                               R"("subdirs":{},"options":{{"format":"jpeg"}}}}}})",
                                                               list, out.string(), subdirs));
      const auto* id = reply ? std::get_if<lx_core::json::Value>(&*reply) : nullptr;
      if (!id) {
        state.SkipWithError("export_photos was refused");
        break;
      }
      const std::uint64_t job_id = std::stoull(commands::json_text(*id));
      // The first progress (the count), then the first about a photograph
      // (its message names it): every name was made in between.
      bool counted = false;
      for (;;) {
        auto e = events.recv();
        if (!e) continue;
        if (e->id != job_id) continue;
        if (e->phase == lx_core::jobs::JobPhase::Progress) {
          if (!counted) first_ms += ms_between(started, Clock::now());
          counted = true;
          if (e->message) break;
          continue;
        }
        if (e->phase != lx_core::jobs::JobPhase::Started) {
          state.SkipWithError("the export ended before its first photograph");
          break;
        }
      }
      const auto first = Clock::now();
      named_ms += ms_between(started, first);
      lib.state->jobs().cancel(job_id);
      for (;;) {
        auto e = events.recv();
        if (e && e->id == job_id && e->phase != lx_core::jobs::JobPhase::Progress) break;
      }
      cancel_ms += ms_between(first, Clock::now());
    } else {
      // What the job read before its first photograph when it planned each
      // one whole: the plans, then each one's working size and files.
      const lx_core::settings::AppSettings settings;
      lx_core::settings::ExportOptions options;
      commands::ExportRequest req;
      req.photo_ids = lib.ids;
      req.dest_dir = out.string();
      if (folders) req.subdirs = lx_core::json::from_text<commands::Subdirs>(subdirs).value();
      std::map<std::int64_t, lx_core::model::Grade> grades;
      const auto verdicts = lib.state->catalog()->verdicts().value();
      for (const auto& v : verdicts) grades[v.photo_id] = v.grade;
      std::set<std::pair<dev_t, ino_t>> sources;
      const auto files = lib.state->catalog()->list_photo_files().value();
      for (const auto& f : files)
        for (const auto& p : {f.raw_path, f.jpeg_path})
          if (struct stat st {}; p && ::stat(p->c_str(), &st) == 0) sources.emplace(st.st_dev, st.st_ino);
      auto plans = commands::plan_exports(commands::PlanInputs{*lib.state->catalog(), req, options, settings, grades, {}});
      if (!plans) {
        state.SkipWithError("planning failed");
        break;
      }
      double largest = 1.0;
      std::size_t present = 0;
      for (const commands::Plan& p : *plans) {
        largest = std::max(largest, commands::working_megapixels(p, options));
        struct stat st {};
        if ((p.photo.raw_path && ::stat(p.photo.raw_path->c_str(), &st) == 0) ||
            (p.photo.jpeg_path && ::stat(p.photo.jpeg_path->c_str(), &st) == 0))
          ++present;
      }
      benchmark::DoNotOptimize(largest);
      benchmark::DoNotOptimize(present);
      benchmark::DoNotOptimize(sources.size());
      const double whole_ms = ms_between(t0, Clock::now());
      first_ms += whole_ms;
      named_ms += whole_ms;
    }
    const double peak = bench::status_mb("VmHWM");
    peak_mb = std::max(peak_mb, peak);
    grew_mb = std::max(grew_mb, peak - before_mb);
    std::error_code ec;
    fs::remove_all(out, ec);
  }
  const auto n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["first_progress_ms"] = first_ms / n;
  state.counters["first_photograph_ms"] = named_ms / n;
  if (job) state.counters["cancel_ms"] = cancel_ms / n;
  state.counters["grew_mb"] = grew_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["load"] = bench::load_average();
  state.SetLabel(fmt::format("{}{}", job ? "export job: names first, each photograph at its turn" : "yardstick: every photograph planned whole first",
                             folders ? ", into the library's folders" : ""));
}
BENCHMARK(BM_ExportStartsOnAWholeArchive)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
