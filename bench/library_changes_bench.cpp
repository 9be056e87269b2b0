// Library creation under load: 2,000 create_library calls sent at once to
// the dispatcher on the application's four command threads. What the page
// feels is the slowest answer; its yardstick is one creation alone on the
// same machine in the same run (target: the slowest answer within a few
// lone creations, where each call once waited its turn behind every
// earlier one and the last answered after minutes).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "lx_core/jobs.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using Clock = std::chrono::steady_clock;
using quillmere_lib::commands::Dispatcher;
using quillmere_lib::commands::Reply;

constexpr int kCalls = 2000;

struct Data {
  fs::path dir = fs::temp_directory_path() / ("quillmere-bench-libraries-" + std::to_string(std::random_device{}()));
  std::shared_ptr<quillmere_lib::state::AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  Data() {
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir;
    state = quillmere_lib::state::AppState::build(std::move(options)).value();
    dispatcher = std::make_unique<Dispatcher>(Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(4)));
    dispatcher->manage(state);
  }
  ~Data() {
    dispatcher.reset();
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Sends `n` creations at once; the seconds each took to be answered and
  // how many made a library.
  std::pair<std::vector<double>, int> flood(int n, int& serial) {
    std::vector<std::future<std::pair<double, bool>>> answers;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<std::promise<std::pair<double, bool>>>();
      answers.push_back(p->get_future());
      dispatcher->call("create_library", *json::parse("{\"name\":\"Shoot " + std::to_string(serial++) + "\"}"),
                       [p, start](Reply r) {
                         p->set_value({std::chrono::duration<double>(Clock::now() - start).count(), r.has_value()});
                       });
    }
    std::vector<double> seconds;
    int made = 0;
    for (auto& a : answers) {
      const auto [s, ok] = a.get();
      seconds.push_back(s);
      made += ok;
    }
    return {seconds, made};
  }
};

void BM_CreateLibraryFlood(benchmark::State& bench) {
  Data data;
  int serial = 0;
  double lone = 0, slowest = 0, over_120 = 0, made = 0;
  for (auto _ : bench) {
    lone = data.flood(1, serial).first.front();
    auto [seconds, n] = data.flood(kCalls, serial);
    slowest = *std::max_element(seconds.begin(), seconds.end());
    over_120 = static_cast<double>(std::count_if(seconds.begin(), seconds.end(), [](double s) { return s > 120.0; }));
    made = n;
  }
  bench.counters["lone_s"] = lone;
  bench.counters["slowest_s"] = slowest;
  bench.counters["slowest_over_lone"] = lone > 0 ? slowest / lone : 0;
  bench.counters["answers_over_120s"] = over_120;
  bench.counters["libraries_made"] = made;
}
BENCHMARK(BM_CreateLibraryFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
