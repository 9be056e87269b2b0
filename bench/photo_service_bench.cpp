// The "photo" scheme serving grid thumbnails from the cache: what a
// photographer feels as a grid filling while scrolling. Target: well over
// 2,000 thumbnails of 320 pixels a second.
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_lib::state::AppState;

constexpr int kPhotos = 1000;

// A library of kPhotos photographs of 6000 x 4000 whose 320 x 213 thumbnails
// (a textured frame, about 15 KB each) are in the cache.
struct Library {
  fs::path dir;
  std::shared_ptr<AppState> state;
  std::vector<std::int64_t> ids;

  Library() {
    dir = fs::temp_directory_path() / ("quillmere-bench-photo-" + std::to_string(std::random_device{}()));
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir;
    state = AppState::build(std::move(options)).value();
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
  ~Library() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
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

}  // namespace
