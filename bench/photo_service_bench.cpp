// The "photo" scheme: grid thumbnails served from the cache (what a
// photographer feels as a grid filling while scrolling; target: well over
// 2,000 thumbnails of 320 pixels a second), and the viewer's render (below).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "develop_edits.hpp"
#include "large_photo.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "measure.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/system.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "quillmere_lib/state/image_caches.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_lib::state::AppState;

constexpr int kPhotos = 1000;

// An application state of its own in a fresh temporary folder, removed
// with it, and the photographs the benchmark asks for.
struct ScratchLibrary {
  fs::path dir;
  std::shared_ptr<AppState> state;
  std::vector<std::int64_t> ids;

  explicit ScratchLibrary(std::string_view name) {
    dir = fs::temp_directory_path() / fmt::format("quillmere-bench-{}-{}", name, std::random_device{}());
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir;
    state = AppState::build(std::move(options)).value();
  }
  ~ScratchLibrary() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ScratchLibrary(const ScratchLibrary&) = delete;
  ScratchLibrary& operator=(const ScratchLibrary&) = delete;
};

// A library of kPhotos photographs of 6000 x 4000 whose 320 x 213 thumbnails
// (a textured frame, about 15 KB each) are in the cache.
struct Library : ScratchLibrary {
  Library() : ScratchLibrary("photo") {
    auto catalog = state->catalog();
    lx_image::RgbImage frame(320, 213);
    std::mt19937 rng(3);
    for (auto& v : frame.data) v = static_cast<std::uint8_t>(rng());
    const auto jpeg = lx_image::encode::encode_jpeg(frame, 82, true, false).value();
    for (int i = 0; i < kPhotos; ++i) {
      const std::string key = "/card/img_" + std::to_string(i);
      const auto up = catalog->upsert_photo(key, std::nullopt, fs::path(key + ".jpg")).value();
      lx_core::traits::ProxyOutcome proxy;
      proxy.width = 6000;
      proxy.height = 4000;
      catalog->update_proxy(up.id, proxy).value();
      const fs::path thumb = lx_core::pipeline::thumb_path(state->cache_dir(), up.id);
      fs::create_directories(thumb.parent_path());
      std::ofstream(thumb, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                   static_cast<std::streamsize>(jpeg.size()));
      ids.push_back(up.id);
    }
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// One request after another on the calling thread.
void BM_ThumbnailOneAtATime(benchmark::State& st) {
  Library& lib = library();
  std::size_t i = 0;
  for (auto _ : st) {
    auto r = quillmere_lib::protocol::answer(*lib.state, "thumb", std::to_string(lib.ids[i++ % lib.ids.size()]), "");
    if (r.status != 200) st.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_ThumbnailOneAtATime)->Unit(benchmark::kMicrosecond);

// As the page asks: a screenful of 64 requests at once through the scheme
// handler, on the state's blocking pool (8 at a time).
void BM_ThumbnailScreenfuls(benchmark::State& st) {
  Library& lib = library();
  constexpr int kScreen = 64;
  std::size_t next = 0;
  for (auto _ : st) {
    std::latch done(kScreen);
    for (int k = 0; k < kScreen; ++k) {
      const std::string id = std::to_string(lib.ids[next++ % lib.ids.size()]);
      quillmere_lib::protocol::handle_async(lib.state, {"photo://thumb/" + id, "/" + id, "thumb", ""},
                                            [&](quillmere_lib::shell::SchemeResponse r) {
                                              benchmark::DoNotOptimize(r);
                                              done.count_down();
                                            });
    }
    done.wait();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * kScreen);
}
BENCHMARK(BM_ThumbnailScreenfuls)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two above in one run, so both see the same load: 640 requests one at
// a time, then ten screenfuls of 64 at once; "ratio" is the screenfuls'
// throughput over the one-at-a-time throughput (the gain from serving
// requests side by side), with the CPU time and peak memory of each half.
void BM_ThumbnailConcurrencyGain(benchmark::State& st) {
  Library& lib = library();
  constexpr int kScreen = 64, kScreens = 10;
  std::size_t next = 0;
  bench::Usage one, screens;
  for (auto _ : st) {
    one = bench::in_process([&] {
      for (int k = 0; k < kScreen * kScreens; ++k) {
        auto r = quillmere_lib::protocol::answer(*lib.state, "thumb", std::to_string(lib.ids[next++ % lib.ids.size()]), "");
        if (r.status != 200) return false;
      }
      return true;
    });
    screens = bench::in_process([&] {
      std::atomic<int> failed{0};
      for (int screen = 0; screen < kScreens; ++screen) {
        std::latch done(kScreen);
        for (int k = 0; k < kScreen; ++k) {
          const std::string id = std::to_string(lib.ids[next++ % lib.ids.size()]);
          quillmere_lib::protocol::handle_async(lib.state, {"photo://thumb/" + id, "/" + id, "thumb", ""},
                                                [&](quillmere_lib::shell::SchemeResponse r) {
                                                  if (r.status != 200) failed.fetch_add(1);
                                                  done.count_down();
                                                });
        }
        done.wait();
      }
      return failed.load() == 0;
    });
    if (!one.ok || !screens.ok) st.SkipWithError("a thumbnail failed");
  }
  const double requests = kScreen * kScreens;
  const double one_per_s = one.wall_s > 0 ? requests / one.wall_s : 0.0;
  const double screens_per_s = screens.wall_s > 0 ? requests / screens.wall_s : 0.0;
  st.counters["one_at_a_time_per_s"] = one_per_s;
  st.counters["one_at_a_time_cpu_s"] = one.cpu_s;
  st.counters["one_at_a_time_peak_mb"] = one.peak_mb;
  st.counters["screenfuls_per_s"] = screens_per_s;
  st.counters["screenfuls_cpu_s"] = screens.cpu_s;
  st.counters["screenfuls_peak_mb"] = screens.peak_mb;
  st.counters["ratio"] = one_per_s > 0 ? screens_per_s / one_per_s : 0.0;
}
BENCHMARK(BM_ThumbnailConcurrencyGain)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a tile's own picture ----------------------------------------------------
// A grid tile asks for its thumbnail or mid-size picture at the size it
// shows it ("px", the long edge inside its border): scaled from the cached
// file for every request. The cached files are those an ingest makes of
// real photographs (the shared large one and the system's wallpaper
// photographs); the sizes are the grid's tiles at one display pixel per CSS
// pixel (S 116 and M 172 from the thumbnail, L 244 and XL 336 from the
// mid-size) and the viewer's strip (111). "bytes" is the mean answer's size.
struct TileLibrary : ScratchLibrary {
  TileLibrary() : ScratchLibrary("tiles") {
    std::vector<fs::path> sources;
    if (const fs::path large = bench::large_photo(); !large.empty()) sources.push_back(large);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share/backgrounds", ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".jpg" && name.find("_by_") != std::string::npos &&
          name != "Kleiber_by_Lukas_Baubkus.jpg")
        sources.push_back(entry.path());
    }
    std::sort(sources.begin() + (sources.empty() ? 0 : 1), sources.end());
    if (sources.size() > 8) sources.resize(8);
    auto catalog = state->catalog();
    for (const fs::path& source : sources) {
      const auto up = catalog->upsert_photo(source.string(), std::nullopt, source).value();
      auto made = lx_image::proxy::make_previews(up.id, std::nullopt, source, state->cache_dir(), {2560, 90});
      if (!made) continue;
      catalog->update_proxy(up.id, *made).value();
      ids.push_back(up.id);
    }
  }
};

// The tile library, or null (the benchmark skipped) without a real photograph.
TileLibrary* tile_library(benchmark::State& st) {
  static TileLibrary lib;
  if (lib.ids.empty()) {
    st.SkipWithError("no real photographs: neither the shared large one nor /usr/share/backgrounds");
    return nullptr;
  }
  return &lib;
}

void BM_TilePicture(benchmark::State& st) {
  TileLibrary* tiles = tile_library(st);
  if (!tiles) return;
  TileLibrary& lib = *tiles;
  const std::string route = st.range(0) == 0 ? "thumb" : "mid";
  const std::string query = fmt::format("px={}", st.range(1));
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : st) {
    auto r = quillmere_lib::protocol::answer(*lib.state, route, std::to_string(lib.ids[i++ % lib.ids.size()]), query);
    if (r.status != 200) {
      st.SkipWithError(r.body.c_str());
      return;
    }
    bytes += static_cast<double>(r.body.size());
    benchmark::DoNotOptimize(r);
  }
  st.SetLabel(route + "?" + query);
  st.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TilePicture)
    ->Args({0, 111})
    ->Args({0, 116})
    ->Args({0, 172})
    ->Args({1, 244})
    ->Args({1, 336})
    ->Unit(benchmark::kMicrosecond);

// As a grid filling asks: a screenful of 64 tiles' pictures at once through
// the scheme handler, on the state's blocking pool; "us_per_picture" is the
// wall time over the pictures, "cpu_us_per_picture" the whole process's CPU.
void BM_TilePictureScreenfuls(benchmark::State& st) {
  TileLibrary* tiles = tile_library(st);
  if (!tiles) return;
  TileLibrary& lib = *tiles;
  constexpr int kScreen = 64;
  const std::string route = st.range(0) == 0 ? "thumb" : "mid";
  const std::string query = fmt::format("px={}", st.range(1));
  std::size_t next = 0;
  double wall_s = 0, cpu_s = 0;
  for (auto _ : st) {
    std::atomic<int> failed{0};
    const bench::Usage used = bench::in_process([&] {
      std::latch done(kScreen);
      for (int k = 0; k < kScreen; ++k) {
        const std::string id = std::to_string(lib.ids[next++ % lib.ids.size()]);
        quillmere_lib::protocol::handle_async(lib.state, {"photo://" + route + "/" + id, "/" + id, route, query},
                                              [&](quillmere_lib::shell::SchemeResponse r) {
                                                if (r.status != 200) failed.fetch_add(1);
                                                done.count_down();
                                              });
      }
      done.wait();
      return true;
    });
    if (failed.load() != 0) {
      st.SkipWithError("a tile's picture failed");
      return;
    }
    wall_s += used.wall_s;
    cpu_s += used.cpu_s;
  }
  const double pictures = static_cast<double>(st.iterations()) * kScreen;
  st.SetLabel(route + "?" + query);
  st.counters["us_per_picture"] = 1e6 * wall_s / pictures;
  st.counters["cpu_us_per_picture"] = 1e6 * cpu_s / pictures;
}
BENCHMARK(BM_TilePictureScreenfuls)
    ->Args({0, 116})
    ->Args({0, 172})
    ->Args({1, 244})
    ->Args({1, 336})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// ---- the viewer's render ------------------------------------------------------
// A 2560-pixel "render" of a 24-megapixel JPEG through answer(), with the
// develop benchmark's global edit: what a photographer feels after moving a
// slider. Target: under 50 ms (median) with the decoded source cached and
// the edit changed every iteration. Also the cold render (decoding the file
// each time) and a hit of the render cache; and, as the floor of the same
// work, encoding one 2560-pixel frame at the render's quality alone.
namespace {

lx_image::RgbImage scene(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage f(w, h);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      const int n = static_cast<int>(rng() % 9) - 4;  // a little grain, as a real photograph has
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(40 + 180 * x / w + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(30 + 160 * y / h + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(
          std::clamp<int>(static_cast<int>(200 - 150 * (x / static_cast<float>(w)) * (y / static_cast<float>(h))) + n,
                          0, 255));
    }
  return f;
}

struct Viewer {
  fs::path dir;
  std::shared_ptr<AppState> state;
  std::int64_t id = 0;
  std::string id_text;

  Viewer() {
    dir = fs::temp_directory_path() / ("quillmere-bench-render-" + std::to_string(std::random_device{}()));
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir;
    state = AppState::build(std::move(options)).value();
    const fs::path file = dir / "card" / "IMG_24MP.JPG";
    fs::create_directories(file.parent_path());
    const auto jpeg = lx_image::encode::encode_jpeg(scene(6000, 4000), 92, false, false).value();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    auto catalog = state->catalog();
    id = catalog->upsert_photo("card/img_24mp", std::nullopt, file).value().id;
    lx_core::traits::ProxyOutcome proxy;
    proxy.width = 6000;
    proxy.height = 4000;
    catalog->update_proxy(id, proxy).value();
    id_text = std::to_string(id);
    edit(0.3f);
  }
  ~Viewer() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void edit(float ev) {
    state->catalog()->set_edit({id, lx_image::test::global_edit(ev), lx_core::model::EditSource::User, std::nullopt}).value();
  }
  bool render(benchmark::State& st) {
    auto r = quillmere_lib::protocol::answer(*state, "render", id_text, "px=2560&viewer=show");
    if (r.status != 200) {
      st.SkipWithError(r.body.c_str());
      return false;
    }
    benchmark::DoNotOptimize(r);
    return true;
  }
};

Viewer& viewer() {
  static Viewer v;
  return v;
}

void BM_Render2560EditChanged(benchmark::State& st) {
  Viewer& v = viewer();
  v.edit(0.3f);
  if (!v.render(st)) return;  // the source is decoded and cached once
  const auto loads = v.state->images().counters.source_loads.load();
  static int changes = 0;  // never the same edit twice, across repetitions too
  for (auto _ : st) {
    st.PauseTiming();
    v.edit(0.3f + 1e-5f * static_cast<float>(++changes));
    st.ResumeTiming();
    if (!v.render(st)) return;
  }
  if (v.state->images().counters.source_loads.load() != loads) st.SkipWithError("the source was decoded again");
}
BENCHMARK(BM_Render2560EditChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Render2560Cold(benchmark::State& st) {
  Viewer& v = viewer();
  v.edit(0.3f);
  auto& images = v.state->images();
  for (auto _ : st) {
    st.PauseTiming();
    images.source.clear();
    images.full_render.clear();
    st.ResumeTiming();
    if (!v.render(st)) return;
  }
}
BENCHMARK(BM_Render2560Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Render2560CacheHit(benchmark::State& st) {
  Viewer& v = viewer();
  v.edit(0.3f);
  if (!v.render(st)) return;
  const auto develops = v.state->images().counters.develops.load();
  for (auto _ : st)
    if (!v.render(st)) return;
  if (v.state->images().counters.develops.load() != develops) st.SkipWithError("a hit developed again");
}
BENCHMARK(BM_Render2560CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- what the back end holds after the viewer and the editor ---------------
// Sixteen different 24-megapixel photographs shown in the viewer (the
// 2560-pixel render) and in the editor (the preview it works on), one after
// the other as a photographer steps through them: the process's resident
// memory then, the bytes the in-memory caches count (against their budget),
// and the resident memory once the heap is given back
// (lx_core::system::release_heap). What the caches count is bounded by
// design; resident memory above it and the caches' baseline is heap kept
// by the allocator after the frames were freed.
namespace {

void BM_MemoryAfterViewingSixteenPhotographs(benchmark::State& st) {
  constexpr int kShown = 16;
  Viewer& v = viewer();
  std::vector<std::string> ids;
  {
    auto catalog = v.state->catalog();
    const fs::path first = v.dir / "card" / "IMG_24MP.JPG";
    for (int i = 0; i < kShown; ++i) {
      const fs::path file = v.dir / "card" / fmt::format("IMG_{:04}.JPG", i);
      if (!fs::exists(file)) fs::copy_file(first, file);
      const auto id = catalog->upsert_photo(fmt::format("card/img_{:04}", i), std::nullopt, file).value().id;
      lx_core::traits::ProxyOutcome proxy;
      proxy.width = 6000;
      proxy.height = 4000;
      catalog->update_proxy(id, proxy).value();
      catalog->set_edit({id, lx_image::test::global_edit(0.2f), lx_core::model::EditSource::User, std::nullopt}).value();
      ids.push_back(std::to_string(id));
    }
  }
  auto& images = v.state->images();
  const auto cached_mb = [&] {
    std::size_t bytes = images.source.bytes() + images.full_render.bytes() + images.preview.bytes() +
                        images.mask.bytes() + images.look.bytes();
    {
      auto& denoise = *v.state->denoise_cache();
      std::lock_guard lock(denoise.mutex);
      bytes += denoise.cache.bytes();
    }
    return static_cast<double>(bytes) / (1 << 20);
  };
  double before = 0, shown = 0, cached = 0, released = 0;
  for (auto _ : st) {
    images.forget_library();
    lx_core::system::release_heap();
    before = bench::status_mb("VmRSS");
    for (const std::string& id : ids) {
      for (const char* route : {"render", "preview"}) {
        auto r = quillmere_lib::protocol::answer(*v.state, route, id,
                                                 std::string_view(route) == "render" ? "px=2560&viewer=show" : "px=2560");
        if (r.status != 200) {
          st.SkipWithError(r.body.c_str());
          return;
        }
      }
    }
    shown = bench::status_mb("VmRSS");
    cached = cached_mb();
    lx_core::system::release_heap();
    released = bench::status_mb("VmRSS");
  }
  st.counters["rss_before_mb"] = before;
  st.counters["rss_shown_mb"] = shown;
  st.counters["caches_mb"] = cached;
  st.counters["cache_budget_mb"] = static_cast<double>(v.state->cache_budget_mb());
  st.counters["rss_after_release_mb"] = released;
  st.counters["load"] = bench::load_average();
}
BENCHMARK(BM_MemoryAfterViewingSixteenPhotographs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// ---- the picture while a dial moves -----------------------------------------
// The quick preview of a working edit the page carries in the request, as
// the editing screen asks for it while Exposure moves: at the proxy's own
// 2560 px (a canvas that wide) and at 1024 px (the canvas of a smaller
// window), the edit changed every iteration. Each picture asked for waits
// for the one before, so this is the picture rate's floor on the back end.
void BM_WorkingEditPreview(benchmark::State& st) {
  Viewer& v = viewer();
  v.edit(0.3f);
  const std::string px = st.range(0) > 0 ? fmt::format("px={}&", st.range(0)) : "";
  auto ask = [&](float ev) {
    const auto text = lx_image::test::global_edit(ev).serialize().value();
    auto r = quillmere_lib::protocol::answer(*v.state, "preview", v.id_text, px + "edit=" + quillmere_lib::protocol::query_escaped(text));
    if (r.status != 200) st.SkipWithError(r.body.c_str());
    return r.status == 200;
  };
  if (!ask(0.3f)) return;  // the proxy is made once
  static int changes = 0;  // never the same edit twice, across repetitions too
  for (auto _ : st)
    if (!ask(0.3f + 1e-5f * static_cast<float>(++changes))) return;
}
BENCHMARK(BM_WorkingEditPreview)->Arg(0)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: only the JPEG encoding of the rendered frame (4:4:4, quality 90).
void BM_Yardstick_Encode2560(benchmark::State& st) {
  const lx_image::RgbImage frame = scene(2560, 1707);
  for (auto _ : st) benchmark::DoNotOptimize(lx_image::encode::encode_jpeg(frame, 90, true, false));
}
BENCHMARK(BM_Yardstick_Encode2560)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
