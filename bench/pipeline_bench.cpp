// Ingest throughput: a card of 10,000 generated files (5,000 RAW+JPEG
// pairs) taken into a fresh library: scan and pairing, storing, EXIF, and
// previews from a preview maker that writes three tiny JPEG files per photo
// (no decoding), so the figure is the pipeline's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lx_core;

constexpr int kPairs = 5000;

// 8x8 baseline JPEG header and data, enough for a file of realistic shape.
const std::string& tiny_jpeg() {
  static const std::string bytes = [] {
    std::string s = "\xff\xd8\xff\xe0";
    s.resize(271, '\x11');
    s += "\xff\xd9";
    return s;
  }();
  return bytes;
}

class WritingProxySource final : public traits::ProxySource {
 public:
  Result<traits::ProxyOutcome> make_proxy(std::int64_t id, const std::optional<fs::path>&,
                                          const std::optional<fs::path>&, const fs::path& cache) const override {
    const auto bytes = std::as_bytes(std::span(tiny_jpeg().data(), tiny_jpeg().size()));
    for (const auto& p : {pipeline::proxy_path(cache, id), pipeline::mid_path(cache, id), pipeline::thumb_path(cache, id)}) {
      if (auto r = pipeline::replace_file(p, bytes); !r) return std::unexpected(r.error());
    }
    traits::ProxyOutcome o;
    o.proxy_path = pipeline::proxy_path(cache, id);
    o.thumb_path = pipeline::thumb_path(cache, id);
    o.width = 8;
    o.height = 8;
    return o;
  }
};

class NoAnalyzer final : public traits::Analyzer {
 public:
  Result<traits::Analysis> analyze(const fs::path&) const override { return traits::Analysis{}; }
  std::uint32_t eyes_version() const override { return 0; }
  Result<std::optional<std::vector<model::FaceRect>>> faces(const fs::path&) const override {
    return std::optional<std::vector<model::FaceRect>>();
  }
};

struct Card {
  fs::path root;
  Card() {
    std::random_device rd;
    root = fs::temp_directory_path() / fmt::format("quillmere-ingest-bench-{}", rd());
    for (int i = 0; i < kPairs; ++i) {
      const fs::path folder = root / fmt::format("DCIM/{:03}CANON", i / 1000);
      fs::create_directories(folder);
      std::ofstream(folder / fmt::format("IMG_{:04}.CR2", i), std::ios::binary) << "raw" << i;
      std::ofstream(folder / fmt::format("IMG_{:04}.JPG", i), std::ios::binary) << tiny_jpeg();
    }
  }
  ~Card() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_IngestGeneratedCard(benchmark::State& state) {
  static Card card;
  std::int64_t photos = 0;
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path library = card.root.parent_path() / fmt::format("{}-library-{}", card.root.filename().string(), run++);
    fs::create_directories(library);
    auto catalog = catalog::Catalog::open(library / "catalog.db");
    if (!catalog) {
      state.SkipWithError(catalog.error().to_string().c_str());
      return;
    }
    pipeline::PipelineHooks hooks;
    hooks.auto_analyze = [] { return false; };
    pipeline::Pipeline p(library / "cache", *catalog, std::make_shared<NoAnalyzer>(),
                         std::make_shared<WritingProxySource>(), hooks);
    jobs::JobCtx ctx(1, "ingest", jobs::CancellationToken(), jobs::make_channel());
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    auto r = p.run_ingest_with(card.root, ctx, false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    photos += *(*catalog)->count_photos();
    std::error_code ec;
    fs::remove_all(library, ec);
    state.ResumeTiming();
  }
  state.counters["photos_per_second"] = seconds > 0 ? static_cast<double>(photos) / seconds : 0.0;
  state.counters["files"] = 2 * kPairs;
}
BENCHMARK(BM_IngestGeneratedCard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
