// Preview rate: the three preview files per photograph, for 200 camera-size
// JPEGs (6000 x 4000) and for 200 tiny DNGs developed by our RAW path, each
// beside a plain yardstick in the same run:
//  - JPEGs: libjpeg-turbo decode at 1/2 DCT scale, a bilinear reduction to
//    the proxy, mid and thumbnail, three encodes (no orientation, no
//    statistics, no temporary files);
//  - DNGs: LibRaw's own development (default settings) and three encodes.
// Photographs run in parallel on the data-parallel pool, as the pipeline's
// previews stage runs them. The files are generated once into
// $TMPDIR/quillmere_preview_bench and kept for later runs.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libraw/libraw.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lx_image/encode.hpp"
#include "lx_image/parallel.hpp"
#include "bench_dng.hpp"
#include "large_photo.hpp"
#include "measure.hpp"
#include "scene.hpp"
#include "lx_image/proxy.hpp"
#include "lx_image/resize.hpp"

namespace {

using namespace lx_image;
namespace fs = std::filesystem;

constexpr int kPhotos = 200;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_preview_bench"; }

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using bench::scene;

const std::vector<fs::path>& camera_jpegs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_dir() / "jpeg");
    const RgbImage frame = scene(6000, 4000, 1);
    const auto bytes = encode::encode_jpeg(frame, 92, false, false);
    for (int i = 0; i < kPhotos; ++i) {
      const auto p = bench_dir() / "jpeg" / (std::to_string(i) + ".jpg");
      if (!fs::exists(p) || fs::file_size(p) != bytes->size()) write_file(p, *bytes);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

const std::vector<fs::path>& tiny_dngs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_dir() / "dng");
    for (int i = 0; i < kPhotos; ++i) {
      const auto p = bench_dir() / "dng" / (std::to_string(i) + ".dng");
      bench::write_bayer_dng(p, 64, 48, [i](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint16_t>(600 + (x * 200 + y * 97 + static_cast<std::uint32_t>(i)) % 15000);
      });
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

// Runs body(i) for every photograph on the pool.
template <class Body>
void each_photo(std::size_t n, Body&& body) {
  parallel::for_rows(static_cast<std::uint32_t>(n), parallel::Options{0, parallel::kStripWork},
                     [&](std::uint32_t a, std::uint32_t b) {
                       for (std::uint32_t i = a; i < b; ++i) body(i);
                     });
}

void Previews(benchmark::State& state, const std::vector<fs::path>& files, bool raw) {
  const fs::path cache = bench_dir() / (raw ? "cache_dng" : "cache_jpeg");
  for (auto _ : state) {
    std::atomic<int> failed{0};
    each_photo(files.size(), [&](std::uint32_t i) {
      auto built = raw ? proxy::make_previews(i, files[i], std::nullopt, cache, {})
                       : proxy::make_previews(i, std::nullopt, files[i], cache, {});
      if (!built) failed.fetch_add(1);
    });
    if (failed.load() != 0) state.SkipWithError("a preview failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

// ---- the yardstick ----------------------------------------------------------

RgbImage bilinear(const RgbImage& in, std::uint32_t long_edge) {
  const float s = static_cast<float>(long_edge) / std::max(in.width, in.height);
  if (s >= 1.0f) return in;
  const auto w = std::max(1u, static_cast<std::uint32_t>(in.width * s + 0.5f));
  const auto h = std::max(1u, static_cast<std::uint32_t>(in.height * s + 0.5f));
  RgbImage out(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const float fy = std::min((y + 0.5f) / s - 0.5f, in.height - 1.0f);
    const auto y0 = static_cast<std::uint32_t>(std::max(fy, 0.0f));
    const auto y1 = std::min(y0 + 1, in.height - 1);
    const float ty = std::max(fy, 0.0f) - y0;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = std::min((x + 0.5f) / s - 0.5f, in.width - 1.0f);
      const auto x0 = static_cast<std::uint32_t>(std::max(fx, 0.0f));
      const auto x1 = std::min(x0 + 1, in.width - 1);
      const float tx = std::max(fx, 0.0f) - x0;
      for (int c = 0; c < 3; ++c) {
        const float top = in.at(x0, y0)[c] * (1 - tx) + in.at(x1, y0)[c] * tx;
        const float bottom = in.at(x0, y1)[c] * (1 - tx) + in.at(x1, y1)[c] * tx;
        out.at(x, y)[c] = static_cast<std::uint8_t>(top * (1 - ty) + bottom * ty + 0.5f);
      }
    }
  }
  return out;
}

RgbImage libjpeg_decode_half(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 2;  // 3000 x 2000: the smallest DCT scale above 2560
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

RgbImage libraw_develop(const fs::path& p) {
  auto lr = std::make_unique<LibRaw>(0);
  RgbImage out;
  if (lr->open_file(p.c_str()) != 0 || lr->unpack() != 0 || lr->dcraw_process() != 0) return out;
  int rc = 0;
  libraw_processed_image_t* img = lr->dcraw_make_mem_image(&rc);
  if (img != nullptr && img->colors == 3 && img->bits == 8) {
    out = RgbImage(img->width, img->height);
    std::memcpy(out.data.data(), img->data, out.data.size());
  }
  LibRaw::dcraw_clear_mem(img);
  return out;
}

void Yardstick(benchmark::State& state, const std::vector<fs::path>& files, bool raw) {
  const fs::path out_dir = bench_dir() / (raw ? "yard_dng" : "yard_jpeg");
  fs::create_directories(out_dir);
  for (auto _ : state) {
    each_photo(files.size(), [&](std::uint32_t i) {
      const RgbImage full = raw ? libraw_develop(files[i]) : libjpeg_decode_half(files[i]);
      const RgbImage proxy = bilinear(full, 2560);
      const RgbImage mid = bilinear(proxy, 640);
      const RgbImage thumb = bilinear(mid, 320);
      write_file(out_dir / (std::to_string(i) + "p.jpg"), *encode::encode_jpeg(proxy, 90, true, false));
      write_file(out_dir / (std::to_string(i) + "m.jpg"), *encode::encode_jpeg(mid, 85, true, false));
      write_file(out_dir / (std::to_string(i) + "t.jpg"), *encode::encode_jpeg(thumb, 82, true, false));
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

void PreviewsOfCameraJpegs(benchmark::State& s) { Previews(s, camera_jpegs(), false); }
void YardstickOfCameraJpegs(benchmark::State& s) { Yardstick(s, camera_jpegs(), false); }
void PreviewsOfTinyDngs(benchmark::State& s) { Previews(s, tiny_dngs(), true); }
void YardstickOfTinyDngs(benchmark::State& s) { Yardstick(s, tiny_dngs(), true); }

// ---- one real 24 MP JPEG beside vipsthumbnail ---------------------------------

// The three previews of one 24 MP camera JPEG (made from the shared large
// photograph), against `vipsthumbnail -s 2560` of the same file making only
// the proxy, and against djpeg's decode of it at half size (the DCT scale
// the previews decode at; the floor of this work, as every preview needs
// the decoded frame). Each repetition times the yardsticks, then ours; the
// counters are wall and CPU seconds and peak resident MiB of each, "ratio"
// is our wall time over vipsthumbnail's and "djpeg_ratio" over djpeg's.
void ThreePreviewsOf24MpJpeg(benchmark::State& state) {
  const fs::path file = bench_dir() / "large" / "camera_24mp.jpg";
  if (!bench::camera_jpeg_24mp(file)) {
    state.SkipWithError("the shared large photograph (../shared/fixtures/large) is absent or unreadable");
    return;
  }
  const fs::path cache = bench_dir() / "large" / "cache", vips = bench_dir() / "large" / "vips";
  fs::create_directories(vips);
  bench::Usage ours, theirs, djpeg;
  for (auto _ : state) {
    theirs = bench::child({"vipsthumbnail", file.string(), "-s", "2560", "-o", (vips / "%s.jpg[Q=90]").string()});
    djpeg = bench::child({"djpeg", "-scale", "1/2", "-outfile", "/dev/null", file.string()});
    ours = bench::in_process([&] { return proxy::make_previews(1, std::nullopt, file, cache, {}).has_value(); });
    if (!theirs.ok) state.SkipWithError("vipsthumbnail failed (apt-get install libvips-tools)");
    if (!djpeg.ok) state.SkipWithError("djpeg failed (apt-get install libjpeg-turbo-progs)");
    if (!ours.ok) state.SkipWithError("a preview failed");
  }
  bench::report(state, ours, theirs, "vips");
  bench::report_peer(state, ours, djpeg, "djpeg", "djpeg_ratio");
  state.counters["load"] = bench::load_average();
}

// The resampling a JPEG's proxy takes on one thread: the rows of a 24 MP
// frame decoded at half size (3000 x 2000) fed one by one to the
// resampler, which makes the 2560 px proxy as they come.
void ProxyResampleOfHalfSizeRows(benchmark::State& state) {
  const RgbImage& half = bench::kept_scene(3000, 2000, 1);
  for (auto _ : state) {
    resize::RgbRowFeed feed(half.width, half.height, 2560, 1707);
    for (std::uint32_t y = 0; y < half.height; ++y) {
      std::copy_n(half.row(y), half.row_stride(), feed.next_row());
      feed.commit();
    }
    benchmark::DoNotOptimize(feed.take());
  }
  state.counters["load"] = bench::load_average();
}
BENCHMARK(ProxyResampleOfHalfSizeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(ThreePreviewsOf24MpJpeg)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PreviewsOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(YardstickOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PreviewsOfTinyDngs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(YardstickOfTinyDngs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
