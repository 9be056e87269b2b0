// Ingest speed as a photographer feels it on a card of thousands of files:
// the folder scan with pairing, and EXIF reading in files per second, over
// the real camera files beside the project and over a generated folder of
// 2,000 files (1,000 JPEG + RAW pairs whose RAW files are 24 MB each,
// sparse, so that reading a whole RAW file would show at once). The files
// sit in the page cache after the first pass: this measures the reader's
// own cost, not the card's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/ingest/exif.hpp"
#include "lx_core/ingest/scan.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path fixtures_dir() {
  if (const char* env = std::getenv("QUILLMERE_FIXTURES"); env && fs::is_directory(env)) return env;
  const fs::path beside = fs::path(__FILE__).parent_path().parent_path().parent_path() / "shared" / "fixtures";
  return fs::is_directory(beside) ? beside : fs::path();
}

// A little-endian TIFF structure with the fields a camera writes.
Bytes camera_tiff(int n) {
  Bytes out;
  auto u16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  const std::string model = "BENCH CAMERA " + std::to_string(n % 7);
  const std::string date = "2024:06:15 14:30:05";
  // IFD0 at 8: Model, DateTime, Exif pointer; Exif IFD after it.
  const std::uint32_t ifd0 = 8, ifd0_size = 2 + 3 * 12 + 4;
  const std::uint32_t model_at = ifd0 + ifd0_size, date_at = model_at + 32, exif_at = date_at + 20;
  const std::uint32_t exif_size = 2 + 5 * 12 + 4;
  const std::uint32_t dto_at = exif_at + exif_size, shutter_at = dto_at + 20, fnum_at = shutter_at + 8;
  out = {'I', 'I', 42, 0};
  u32(ifd0);
  u16(3);
  u16(272), u16(2), u32(32), u32(model_at);
  u16(306), u16(2), u32(20), u32(date_at);
  u16(34665), u16(4), u32(1), u32(exif_at);
  u32(0);
  std::string padded = model;
  padded.resize(32, '\0');
  out.insert(out.end(), padded.begin(), padded.end());
  out.insert(out.end(), date.begin(), date.end());
  out.push_back(0);
  u16(5);
  u16(36867), u16(2), u32(20), u32(dto_at);
  u16(33434), u16(5), u32(1), u32(shutter_at);
  u16(33437), u16(5), u32(1), u32(fnum_at);
  u16(34855), u16(3), u32(1), u32(100 + static_cast<std::uint32_t>(n % 3200));
  u16(37386), u16(5), u32(1), u32(fnum_at);
  u32(0);
  out.insert(out.end(), date.begin(), date.end());
  out.push_back(0);
  u32(1), u32(250);
  u32(28), u32(10);
  return out;
}

void write(const fs::path& p, const Bytes& b, std::size_t total) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
  if (total > b.size() && ::ftruncate(fd, static_cast<off_t>(total)) != 0) std::abort();  // sparse tail
  ::close(fd);
}

// 1,000 pairs in ten folders, made once per process.
const fs::path& generated_folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("lx-ingest-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < 1000; ++i) {
      const fs::path folder = d / ("day" + std::to_string(i / 100));
      fs::create_directories(folder);
      const Bytes tiff = camera_tiff(i);
      Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
      const std::size_t len = 2 + 6 + tiff.size();
      jpeg.insert(jpeg.end(), {0xFF, 0xE1, std::uint8_t(len >> 8), std::uint8_t(len), 'E', 'x', 'i', 'f', 0, 0});
      jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
      jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x02});
      jpeg.resize(jpeg.size() + 200 * 1024, 0x55);  // image data, never read
      jpeg.insert(jpeg.end(), {0xFF, 0xD9});
      const std::string stem = "IMG_" + std::to_string(1000 + i);
      write(folder / (stem + ".JPG"), jpeg, jpeg.size());
      write(folder / (stem + ".ORF"), tiff, 24u << 20);
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("lx-ingest-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

void BM_ScanAndPairGeneratedFolder(benchmark::State& state) {
  const fs::path& dir = generated_folder();
  std::size_t files = 0;
  for (auto _ : state) {
    auto photos = lx_core::ingest::scan_and_pair(dir);
    if (!photos || photos->size() != 1000) state.SkipWithError("scan failed");
    files += 2000;
    benchmark::DoNotOptimize(photos);
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanAndPairGeneratedFolder)->Unit(benchmark::kMillisecond);

void BM_ReadExifGeneratedFolder(benchmark::State& state) {
  const auto photos = *lx_core::ingest::scan_and_pair(generated_folder());
  std::size_t files = 0;
  for (auto _ : state) {
    for (const auto& photo : photos) {
      auto meta = lx_core::ingest::read_exif(photo);
      if (!meta.captured_at) state.SkipWithError("no capture time");
      benchmark::DoNotOptimize(meta);
    }
    files += 2 * photos.size();
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadExifGeneratedFolder)->Unit(benchmark::kMillisecond);

void BM_ReadExifRealFixtures(benchmark::State& state) {
  const fs::path dir = fixtures_dir();
  if (dir.empty()) {
    state.SkipWithError("the real camera files (../shared/fixtures) are absent");
    return;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  }
  std::size_t count = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto meta = lx_core::ingest::read_exif_file(f);
      benchmark::DoNotOptimize(meta);
    }
    count += files.size();
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadExifRealFixtures)->Unit(benchmark::kMillisecond);

}  // namespace
