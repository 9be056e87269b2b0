// Model download rate: download_one of a 256 MiB file from an HTTPS server
// on the loopback interface (TLS, 64 KiB pieces hashed with SHA-256 and
// written to a partial file, flushed and renamed), beside the physical
// limit of that work on this machine measured in the same run:
// `openssl speed -evp sha256 -bytes 65536`, the hashing alone.
//
// Counters: MB/s of the download (download_MBps), sha256_MBps of the
// yardstick and their ratio (target: at least 1/3); the same yardstick timed
// on the wall clock (sha256_wall_MBps, ratio_wall), which a loaded machine
// slows as it slows the download; the machine's one-minute load when the
// run began.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lx_ml/models.hpp"
#include "lx_ml/testing/https_server.hpp"
#include "lx_ml/testing/temp_folder.hpp"
#include "measure.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = 256ull << 20;

// The output of a command, or nothing when it cannot run.
std::optional<std::string> run(const char* command) {
  std::FILE* p = ::popen(command, "r");
  if (!p) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// SHA-256 over 64 KiB blocks as OpenSSL's own speed test measures it, in
// bytes per second; 0 when it cannot be measured.
// With `elapsed`, timed by the clock on the wall instead of the processor
// time openssl counts by default, so a loaded machine slows it as it slows
// the download.
double openssl_sha256_rate(bool elapsed) {
  auto out = run(elapsed ? "openssl speed -elapsed -evp sha256 -bytes 65536 -seconds 3 2>/dev/null"
                         : "openssl speed -evp sha256 -bytes 65536 -seconds 3 2>/dev/null");
  if (!out) return 0;
  // "sha256   1749256.40k": thousands of bytes per second.
  const std::size_t at = out->rfind("sha256");
  if (at == std::string::npos) return 0;
  return std::strtod(out->c_str() + at + 6, nullptr) * 1000.0;
}

void BM_DownloadOne256MiB(benchmark::State& state) {
  const double load = bench::load_average();
  lx_ml::testing::HttpsServer server;
  lx_ml::testing::Reply body;
  body.generated = kSize;
  server.route("/model.onnx", body);
  lx_ml::testing::TempFolder folder;
  const lx_ml::models::ModelEntry entry{"model", "model.onnx", {server.url("/model.onnx")},
                                        lx_ml::testing::pattern_sha256(kSize), kSize};
  lx_ml::models::DownloadOptions options;
  options.net = server.options();

  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = lx_ml::models::download_one(entry, folder.path(), {}, options);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove(*got);
    state.ResumeTiming();
  }
  const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
  const double yardstick = openssl_sha256_rate(false);
  const double yardstick_wall = openssl_sha256_rate(true);
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
  state.counters["sha256_MBps"] = yardstick / 1e6;
  state.counters["download_MBps"] = rate / 1e6;
  state.counters["ratio"] = yardstick > 0 ? rate / yardstick : 0;
  state.counters["sha256_wall_MBps"] = yardstick_wall / 1e6;
  state.counters["ratio_wall"] = yardstick_wall > 0 ? rate / yardstick_wall : 0;
  state.counters["load"] = load;
}
BENCHMARK(BM_DownloadOne256MiB)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
