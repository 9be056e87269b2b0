// The catalogue under library-sized loads: storing a scanned card, listing
// the grid of a large library, and writing one organising run.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/catalog.hpp"
#include "measure.hpp"

namespace {

namespace fs = std::filesystem;
using lx_core::catalog::Catalog;

// A catalogue file in its own temporary folder, removed afterwards.
struct TempCatalog {
  fs::path dir;
  std::shared_ptr<Catalog> catalog;

  explicit TempCatalog(const std::string& tag) {
    dir = fs::temp_directory_path() / ("quillmere-bench-" + tag + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    catalog = Catalog::open(dir / "catalog.db").value();
  }
  ~TempCatalog() {
    catalog.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string key_of(int i) { return "/DCIM/100CANON/img_" + std::to_string(i); }

// An analysed photograph as the pipeline leaves it: EXIF facts, preview
// facts, a 512-value embedding, quality measures and one or two faces.
// Written in batches: a commit per call would take most of an hour at
// 500,000.
void fill_library(Catalog& c, int n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::optional<Catalog::Batch> batch;
  for (int i = 0; i < n; ++i) {
    if (i % 20'000 == 0) {
      if (batch) batch->commit().value();
      batch.emplace(c.begin_batch().value());
    }
    const auto up = c.upsert_photo(key_of(i), fs::path(key_of(i) + ".CR3"), fs::path(key_of(i) + ".JPG")).value();
    lx_core::model::ExifMeta exif;
    exif.captured_at = 1700000000 + i * 2;
    exif.camera = "Canon EOS R5";
    exif.lens = "RF24-70mm F2.8 L IS USM";
    exif.iso = 400;
    exif.shutter = 0.004f;
    exif.aperture = 2.8f;
    c.update_exif(up.id, exif).value();
    lx_core::traits::ProxyOutcome proxy;
    proxy.width = 8192;
    proxy.height = 5464;
    proxy.stats = {0.02f, 0.4f, 0.97f, {0.3f, 0.35f, 0.4f}};
    c.update_proxy(up.id, proxy).value();
    lx_core::traits::Analysis a;
    a.embedding.resize(512);
    for (float& v : a.embedding) v = u(rng) - 0.5f;
    a.embed_version = 1;
    a.sharpness = u(rng);
    a.aesthetic = 1.0f + 9.0f * u(rng);
    a.aesthetic_measured = true;
    a.quality.subject_sharpness = u(rng);
    a.quality.colorfulness = 40.0f * u(rng);
    a.quality.tilt_deg = u(rng) - 0.5f;
    a.structure = std::vector<float>(64, 0.5f);
    a.faces.emplace();
    for (int f = 0; f < 1 + i % 2; ++f) {
      a.faces->push_back({u(rng), u(rng), 0.1f, 0.1f, 0.9f, lx_core::model::EyeState{u(rng), u(rng) * 0.4f}});
    }
    a.quality.face_count = static_cast<std::uint32_t>(a.faces->size());
    a.eyes_version = 1;
    c.update_analysis(up.id, a).value();
  }
  if (batch) batch->commit().value();
}

void BM_UpsertPendingPhotos(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempCatalog t("upsert");
      state.ResumeTiming();
      for (int i = 0; i < n; ++i) {
        benchmark::DoNotOptimize(
            t.catalog->upsert_photo(key_of(i), fs::path(key_of(i) + ".CR3"), fs::path(key_of(i) + ".JPG")).value());
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UpsertPendingPhotos)->Arg(10000)->Unit(benchmark::kMillisecond);

// A filled library of n photographs, built once per size for every
// benchmark that lists it.
const TempCatalog& library_of(int n) {
  static std::map<int, std::unique_ptr<TempCatalog>> libraries;
  auto& library = libraries[n];
  if (!library) {
    library = std::make_unique<TempCatalog>("grid");
    fill_library(*library->catalog, n);
  }
  return *library;
}

// Runs `list` (which answers what it listed and its count of rows) once
// untimed, then once per iteration, on a library of n photographs. The
// first listing of a catalogue opened afresh parses every photograph's
// texts (cold_ms, cold_peak_MB); the timed ones find them parsed, as every
// listing after a program's first does. The memory counters are a
// listing's peak of resident memory over what the process held before it,
// what it answers included; load is the machine's one-minute load.
template <class List>
void measure_listings(benchmark::State& state, int n, List list) {
  auto once = [&](benchmark::State* timed) {
    if (timed) timed->PauseTiming();
    malloc_trim(0);
    bench::reset_peak();
    const double before = bench::status_mb("VmRSS");
    if (timed) timed->ResumeTiming();
    auto [listed, rows] = list();
    if (static_cast<int>(rows) != n) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(listed);
    if (timed) timed->PauseTiming();
    const double peak = bench::status_mb("VmHWM") - before;
    listed = {};
    if (timed) timed->ResumeTiming();
    return peak;
  };
  const auto cold_start = std::chrono::steady_clock::now();
  const double cold_peak = once(nullptr);
  const double cold_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start).count();
  double peak_mb = 0.0;
  for (auto _ : state) peak_mb = std::max(peak_mb, once(&state));
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_MB"] = peak_mb;
  state.counters["cold_ms"] = cold_ms;
  state.counters["cold_peak_MB"] = cold_peak;
  state.counters["load"] = bench::load_average();
}

// The grid's rows of the whole library in one listing, as the photo list
// reads them without a version.
void BM_GridListing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool with_embedding = state.range(1) != 0;
  const auto catalog = Catalog::open(library_of(n).dir / "catalog.db").value();
  measure_listings(state, n, [&] {
    auto rows = catalog->list_photos_for_grid(with_embedding).value();
    const std::size_t count = rows.size();
    return std::pair{std::move(rows), count};
  });
}
BENCHMARK(BM_GridListing)
    ->ArgsProduct({{50'000, 500'000}, {0, 1}})
    ->ArgNames({"photos", "embedding"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The page's first reload: every photograph through windows of 20,000
// changes, each going on from the last (grid_changes from 0).
void BM_GridWindows(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto catalog = Catalog::open(library_of(n).dir / "catalog.db").value();
  measure_listings(state, n, [&] {
    std::vector<lx_core::catalog::GridChanges> windows;
    std::size_t rows = 0;
    for (std::int64_t after = 0;;) {
      auto w = catalog->grid_changes(after, 20'000, false).value();
      after = w.upto;
      rows += w.rows.size();
      const bool more = w.more;
      windows.push_back(std::move(w));
      if (!more) break;
    }
    return std::pair{std::move(windows), rows};
  });
}
BENCHMARK(BM_GridWindows)->Arg(50'000)->Arg(500'000)->ArgName("photos")->Unit(benchmark::kMillisecond)->UseRealTime();

// One organising run's writes: automatic verdicts for every photo, then
// scenes of 20 photos each holding bursts of 4.
void BM_OrganisingWrites(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempCatalog t("organise");
  for (int i = 0; i < n; ++i) {
    t.catalog->upsert_photo(key_of(i), fs::path(key_of(i) + ".CR3"), std::nullopt).value();
  }
  for (int i = 1; i <= n; i += 50) t.catalog->set_grade(i, lx_core::model::Grade::Perfect, std::nullopt).value();
  std::vector<lx_core::model::Verdict> verdicts;
  std::vector<lx_core::model::Group> scenes;
  std::vector<std::pair<lx_core::model::Group, std::optional<std::size_t>>> bursts;
  for (int id = 1; id <= n; ++id) {
    verdicts.push_back({id, static_cast<lx_core::model::Grade>(id % 4), false, "scored"});
    if ((id - 1) % 20 == 0) scenes.push_back({0, 1, id, std::nullopt, {}});
    scenes.back().members.push_back(id);
    if ((id - 1) % 4 == 0) bursts.push_back({{0, 0, id, std::nullopt, {}}, scenes.size() - 1});
    bursts.back().first.members.push_back(id);
  }
  for (auto _ : state) {
    t.catalog->apply_auto_verdicts(verdicts).value();
    t.catalog->replace_organization(scenes, bursts).value();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OrganisingWrites)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
