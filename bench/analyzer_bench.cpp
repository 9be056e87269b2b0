// The photo analyser without models, on a proxy preview of the size the
// previews stage writes (2560 x 1707 JPEG, quality 90):
//  - one photograph on one thread, beside the libjpeg-turbo decode of the
//    same file on one thread (the yardstick: analysis may cost at most 2.5
//    times the decode, the decode included); the counter "vs_decode" is the
//    ratio of the two, measured in the same iterations;
//  - 64 photographs in parallel on the data-parallel pool, as the
//    pipeline's analysis stage runs them (photos/s).
// The files are written once into $TMPDIR/quillmere_analyzer_bench.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "lx_image/encode.hpp"
#include "lx_image/parallel.hpp"
#include "scene.hpp"
#include "lx_ml/analyzer.hpp"

namespace {

using namespace lx_image;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 2560, kHeight = 1707;
constexpr int kPhotos = 64;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_analyzer_bench"; }

using bench::scene;

const std::vector<fs::path>& proxies() {
  static const std::vector<fs::path> files = [] {
    fs::create_directories(bench_dir());
    std::vector<fs::path> out;
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path p = bench_dir() / (std::to_string(i) + ".jpg");
      if (!fs::exists(p)) {
        const auto bytes = encode::encode_jpeg(scene(kWidth, kHeight, static_cast<std::uint32_t>(i)), 90, true, false);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                 static_cast<std::streamsize>(bytes->size()));
      }
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

// The yardstick: the file read and decoded to RGB by libjpeg-turbo.
RgbImage libjpeg_decode(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  RgbImage out(cinfo.output_width, cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

void AnalysisOnOneThreadVsDecode(benchmark::State& state) {
  const fs::path file = proxies().front();
  const lx_ml::analyzer::MlAnalyzer analyzer;
  double decode_s = 0.0, analyse_s = 0.0;
  parallel::with_threads(1, [&] {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(libjpeg_decode(file));
      const auto t1 = std::chrono::steady_clock::now();
      auto a = analyzer.analyze(file);
      const auto t2 = std::chrono::steady_clock::now();
      if (!a) state.SkipWithError(a.error().to_string().c_str());
      decode_s += std::chrono::duration<double>(t1 - t0).count();
      analyse_s += std::chrono::duration<double>(t2 - t1).count();
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = 1e3 * decode_s / n;
  state.counters["analyse_ms"] = 1e3 * analyse_s / n;
  state.counters["vs_decode"] = analyse_s / decode_s;
}
BENCHMARK(AnalysisOnOneThreadVsDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void AnalysisOnThePool(benchmark::State& state) {
  const auto& files = proxies();
  const lx_ml::analyzer::MlAnalyzer analyzer;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    parallel::for_rows(static_cast<std::uint32_t>(files.size()), parallel::Options{0, parallel::kStripWork},
                       [&](std::uint32_t a, std::uint32_t b) {
                         for (std::uint32_t i = a; i < b; ++i)
                           if (!analyzer.analyze(files[i])) failed.fetch_add(1);
                       });
    if (failed.load() != 0) state.SkipWithError("an analysis failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}
BENCHMARK(AnalysisOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
