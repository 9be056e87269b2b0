// The missing-files report the page asks for after every full load, on a
// library of 50,000 photographs: all present, and with one folder of 1,000
// moved away. Yardstick, measured in the same run: one stat() of each
// photo's file, which is the least any such report must do. Target: the
// command within 1.5 times the yardstick (counter "vs_stat").
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere_lib/commands/relocation.hpp"
#include "lx_core/catalog.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_lib::state::AppState;

constexpr int kFolders = 50;
constexpr int kPerFolder = 1000;

struct Library {
  fs::path dir;
  std::shared_ptr<AppState> state;
  quillmere_lib::commands::ManagedState managed;
  std::vector<std::string> files;  // each photo's one stored file

  Library() {
    dir = fs::temp_directory_path() / ("quillmere-bench-missing-" + std::to_string(std::random_device{}()));
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir / "data";
    state = AppState::build(std::move(options)).value();
    managed.manage(state);
    auto catalog = state->catalog();
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = dir / "photos" / ("day" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kPerFolder; ++i) {
        const std::string name = "IMG_" + std::to_string(i);
        const fs::path file = folder / (name + ".JPG");
        std::ofstream(file).put('x');
        catalog->upsert_photo("day" + std::to_string(f) + "/" + name, std::nullopt, file).value();
        files.push_back(file.string());
      }
    }
  }
  ~Library() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Moves the first folder away, or back.
  void first_folder_gone(bool gone) {
    const fs::path here = dir / "photos" / "day0", away = dir / "photos" / "day0-moved";
    std::error_code ec;
    gone ? fs::rename(here, away, ec) : fs::rename(away, here, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// One stat() per stored file, best of five passes, in seconds.
double stat_pass(const Library& lib) {
  double best = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t present = 0;
    for (const std::string& f : lib.files) {
      struct stat st {};
      present += ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    benchmark::DoNotOptimize(present);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The catalogue's listing of every photo's files alone, best of five
// passes, in seconds: the part of the report that is not stat.
double list_pass(const Library& lib) {
  double best = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    auto listed = lib.state->catalog()->list_photo_files();
    benchmark::DoNotOptimize(listed);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_MissingFiles(benchmark::State& st) {
  Library& lib = library();
  const bool gone = st.range(0) != 0;
  lib.first_folder_gone(gone);
  const lx_core::json::Value args = lx_core::json::Value::Object{};
  std::size_t missing = 0;
  double best = 1e9;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    quillmere_lib::commands::Call call("missing_files", args, lib.managed);
    auto reply = quillmere_lib::commands::missing_files(call);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!reply) {
      st.SkipWithError(reply.error().c_str());
      break;
    }
    missing = std::get<lx_core::json::Value>(*reply).find("photos")->if_array()->size();
  }
  const double yardstick = stat_pass(lib);
  const double listing = list_pass(lib);
  lib.first_folder_gone(false);
  st.counters["missing"] = static_cast<double>(missing);
  st.counters["stat_ms"] = yardstick * 1e3;
  st.counters["list_ms"] = listing * 1e3;
  st.counters["best_ms"] = best * 1e3;
  st.counters["vs_stat"] = best / yardstick;
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * kFolders * kPerFolder);
}
BENCHMARK(BM_MissingFiles)->ArgName("one_folder_gone")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
