// Ingest throughput: a card of 10,000 generated files (5,000 RAW+JPEG
// pairs) taken into a fresh library: scan and pairing, storing, EXIF, and
// previews from a preview maker that writes three tiny JPEG files per photo
// (no decoding), so the figure is the pipeline's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "large_photo.hpp"
#include "lx_image/metadata.hpp"
#include "lx_image/proxy.hpp"
#include "measure.hpp"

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

// A fresh library in `library`: its catalogue, and a pipeline over it that
// makes previews with `previews` and analyses nothing.
struct FreshLibrary {
  std::shared_ptr<catalog::Catalog> catalog;
  std::unique_ptr<pipeline::Pipeline> pipeline;
};
Result<FreshLibrary> fresh_library(const fs::path& library, std::shared_ptr<const traits::ProxySource> previews) {
  fs::create_directories(library);
  auto catalog = catalog::Catalog::open(library / "catalog.db");
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  pipeline::PipelineHooks hooks;
  hooks.auto_analyze = [] { return false; };
  auto p = std::make_unique<pipeline::Pipeline>(library / "cache", *catalog, std::make_shared<NoAnalyzer>(),
                                                std::move(previews), hooks);
  return FreshLibrary{std::move(*catalog), std::move(p)};
}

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
    auto fresh = fresh_library(library, std::make_shared<WritingProxySource>());
    if (!fresh) {
      state.SkipWithError(fresh.error().to_string().c_str());
      return;
    }
    const pipeline::Pipeline& p = *fresh->pipeline;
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
    photos += *fresh->catalog->count_photos();
    std::error_code ec;
    fs::remove_all(library, ec);
    state.ResumeTiming();
  }
  state.counters["photos_per_second"] = seconds > 0 ? static_cast<double>(photos) / seconds : 0.0;
  state.counters["files"] = 2 * kPairs;
}
BENCHMARK(BM_IngestGeneratedCard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();


// ---- 50 real 24 MP JPEGs beside xargs -P16 vipsthumbnail ----------------------

constexpr int kLargeJpegs = 50;

// A card of kLargeJpegs copies of one 24 MP camera JPEG (made from the shared
// large photograph), kept in $TMPDIR for later runs; empty when the
// photograph is absent. With an EXIF orientation other than 1 each copy
// carries it, as a camera held upright writes its frames.
fs::path large_card(std::uint16_t orientation) {
  const fs::path upright = fs::temp_directory_path() / "quillmere_large_jpeg_card";
  const fs::path root = orientation == 1 ? upright : fs::path(upright.string() + fmt::format("_{}", orientation));
  const fs::path first = root / "DCIM" / "IMG_0000.JPG";
  if (orientation == 1) {
    if (!bench::camera_jpeg_24mp(first)) return {};
  } else if (!fs::exists(first)) {
    const fs::path camera = upright / "DCIM" / "IMG_0000.JPG";
    if (!bench::camera_jpeg_24mp(camera)) return {};
    std::ifstream in(camera, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // A little-endian TIFF structure of one field, Orientation.
    const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                 static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
    const auto turned = lx_image::metadata::with_exif(bytes, lx_core::settings::ExportFormat::Jpeg, tiff);
    if (!turned) return {};
    fs::create_directories(first.parent_path());
    std::ofstream(first, std::ios::binary)
        .write(reinterpret_cast<const char*>(turned->data()), static_cast<std::streamsize>(turned->size()));
  }
  for (int i = 1; i < kLargeJpegs; ++i) {
    const fs::path p = root / "DCIM" / fmt::format("IMG_{:04}.JPG", i);
    if (!fs::exists(p) || fs::file_size(p) != fs::file_size(first)) fs::copy_file(first, p, fs::copy_options::overwrite_existing);
  }
  return root;
}

// The card taken into a fresh library by the real preview maker (scan,
// EXIF, the three previews of every photograph), against xargs running 16
// vipsthumbnail chains at once making the same three sizes, each from the
// one before as ours are, and against xargs running 16 djpeg decodes at
// half size at once (the decode every preview needs, at the same
// parallelism). Each repetition times the yardsticks, then ours; counters
// as in ThreePreviewsOf24MpJpeg (each peer's peak is its largest single
// process). The argument is the files' EXIF orientation (6: turned a
// quarter, which every preview turns upright; djpeg does not).
void BM_IngestLargeJpegs(benchmark::State& state) {
  const auto orientation = static_cast<std::uint16_t>(state.range(0));
  const fs::path card = large_card(orientation);
  if (card.empty()) {
    state.SkipWithError("the shared large photograph (../shared/fixtures/large) is absent or unreadable");
    return;
  }
  const fs::path work = card.parent_path() / fmt::format("quillmere_large_jpeg_work_{}", orientation);
  const fs::path list = work / "files.txt";
  fs::create_directories(work);
  {
    std::ofstream out(list);
    for (int i = 0; i < kLargeJpegs; ++i) out << (card / "DCIM" / fmt::format("IMG_{:04}.JPG", i)).string() << "\n";
  }
  const std::string chain =
      "b=$(basename \"$2\" .JPG); vipsthumbnail \"$2\" -s 2560 -o \"$1/${b}_p.jpg[Q=90]\" && "
      "vipsthumbnail \"$1/${b}_p.jpg\" -s 640 -o \"$1/${b}_m.jpg[Q=85]\" && "
      "vipsthumbnail \"$1/${b}_m.jpg\" -s 320 -o \"$1/${b}_t.jpg[Q=82]\"";
  bench::Usage ours, theirs, djpeg;
  int run = 0;
  for (auto _ : state) {
    const fs::path vips = work / "vips";
    fs::remove_all(vips);
    fs::create_directories(vips);
    theirs = bench::child({"xargs", "-P16", "-n1", "-d", "\n", "-a", list.string(), "sh", "-c", chain, "sh", vips.string()});
    if (!theirs.ok) state.SkipWithError("xargs vipsthumbnail failed (apt-get install libvips-tools)");
    djpeg = bench::child({"xargs", "-P16", "-n1", "-d", "\n", "-a", list.string(), "djpeg", "-scale", "1/2", "-outfile",
                          "/dev/null"});
    if (!djpeg.ok) state.SkipWithError("xargs djpeg failed (apt-get install libjpeg-turbo-progs)");

    const fs::path library = work / fmt::format("library-{}", run++);
    auto fresh = fresh_library(library, std::make_shared<lx_image::proxy::ImageProxySource>());
    if (!fresh) {
      state.SkipWithError(fresh.error().to_string().c_str());
      return;
    }
    jobs::JobCtx ctx(1, "ingest", jobs::CancellationToken(), jobs::make_channel());
    ours = bench::in_process([&] { return fresh->pipeline->run_ingest_with(card, ctx, false).has_value(); });
    const bool all = ours.ok && fresh->catalog->photos_missing_stage(catalog::kStagePreview)->empty();
    if (!all) state.SkipWithError("the ingest failed or left photographs without previews");
    std::error_code ec;
    fs::remove_all(library, ec);
  }
  bench::report(state, ours, theirs, "vips");
  bench::report_peer(state, ours, djpeg, "djpeg", "djpeg_ratio");
  state.counters["load"] = bench::load_average();
}
BENCHMARK(BM_IngestLargeJpegs)->Arg(1)->Arg(6)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
