// Writes a large library for the page's benchmarks and flows: a catalogue
// of many photographs (shoots spread over three years, ten at 500,000; six
// cameras; analysed, faces looked for, graded; bursts and scenes as the
// organiser leaves them, the weaker frames of each burst rejected as
// duplicates; some graded by hand) in the default library of a data
// directory, with a few hundred real preview sets made by the preview maker
// and hard-linked under every photo id.
//
//   quillmere_seed_library <data dir> [photos] [previews]
//
// <data dir> is what the program would use as its data directory (the XDG
// data directory joined with "Quillmere"); it must not hold a library yet.
// The source JPEGs are hard-linked into one folder per shoot under
// <data dir>/../photos, so no photo counts as missing; the pair keys are
// those a scan of that folder would make.
//
// The rows are the seeder's (seed/seed.hpp), which the benchmarks that call
// commands on a large library seed too.
//
// Speed: the preview sets are made at once on the data-parallel pool; the
// rows go in through the catalogue's own calls, a batch of them per
// transaction (a commit per call was most of the time); each batch's files
// are linked while the next batch is written, one task per folder, since
// links into one folder queue on its lock. 50,000 photographs take seconds,
// so a real-window flow can seed a few thousand with, say, 20 preview sets
// from the test build.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"
#include "lx_image/proxy.hpp"
#include "seed/seed.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSourceWidth = 3000;
constexpr std::uint32_t kSourceHeight = 2000;
using quillmere_seed::kShoot;
using quillmere_seed::Placed;

// A made-up scene: a sky running into ground, soft blobs and fine texture,
// so the previews decode and compress like photographs rather than flat
// colour. Each row visits only the blobs that reach it, and the texture
// 0.04 sin(0.37x + 0.11y + seed) cos(0.23y - 0.07x) is expanded by the
// angle-sum rule into per-column and per-row tables.
lx_image::RgbImage scene(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  lx_image::RgbImage img(kSourceWidth, kSourceHeight);
  const float hue = u(rng);
  struct Blob {
    float x, y, r, cr, cg, cb;
  };
  std::vector<Blob> blobs(18);
  for (auto& b : blobs) b = {u(rng) * kSourceWidth, u(rng) * kSourceHeight, 60 + u(rng) * 320, u(rng), u(rng), u(rng)};
  std::vector<float> sin_a(kSourceWidth), cos_a(kSourceWidth), sin_b(kSourceWidth), cos_b(kSourceWidth);
  for (std::uint32_t x = 0; x < kSourceWidth; ++x) {
    sin_a[x] = std::sin(0.37f * x);
    cos_a[x] = std::cos(0.37f * x);
    sin_b[x] = std::sin(0.07f * x);
    cos_b[x] = std::cos(0.07f * x);
  }
  std::vector<float> row(std::size_t{kSourceWidth} * 3);
  for (std::uint32_t y = 0; y < kSourceHeight; ++y) {
    const float v = static_cast<float>(y) / kSourceHeight;
    const float r0 = v < 0.6f ? 0.35f + 0.4f * hue + 0.4f * v : 0.25f + 0.2f * hue;
    const float g0 = v < 0.6f ? 0.55f + 0.3f * v : 0.35f + 0.1f * hue;
    const float b0 = v < 0.6f ? 0.85f - 0.3f * v : 0.2f;
    for (std::uint32_t x = 0; x < kSourceWidth; ++x) {
      row[x * 3] = r0;
      row[x * 3 + 1] = g0;
      row[x * 3 + 2] = b0;
    }
    for (const auto& bl : blobs) {
      const float dy = y - bl.y;
      if (dy * dy >= bl.r * bl.r) continue;
      const float half = std::sqrt(bl.r * bl.r - dy * dy);
      const auto x0 = static_cast<std::uint32_t>(std::clamp(std::floor(bl.x - half), 0.0f, float{kSourceWidth}));
      const auto x1 = static_cast<std::uint32_t>(std::clamp(std::ceil(bl.x + half) + 1.0f, 0.0f, float{kSourceWidth}));
      for (std::uint32_t x = x0; x < x1; ++x) {
        const float dx = x - bl.x;
        const float d2 = (dx * dx + dy * dy) / (bl.r * bl.r);
        if (d2 >= 1.0f) continue;
        const float w = 1.0f - d2;
        float* px = &row[x * 3];
        px[0] += (bl.cr - px[0]) * w;
        px[1] += (bl.cg - px[1]) * w;
        px[2] += (bl.cb - px[2]) * w;
      }
    }
    const float p = 0.11f * y + seed, q = 0.23f * y;
    const float sin_p = std::sin(p), cos_p = std::cos(p), sin_q = std::sin(q), cos_q = std::cos(q);
    std::uint8_t* out = &img.data[std::size_t{y} * kSourceWidth * 3];
    for (std::uint32_t x = 0; x < kSourceWidth; ++x) {
      const float grain =
          0.04f * (sin_a[x] * cos_p + cos_a[x] * sin_p) * (cos_q * cos_b[x] + sin_q * sin_b[x]);
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(row[x * 3 + c] + grain, 0.0f, 1.0f) * 255.0f);
    }
  }
  return img;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "seed_library: %s\n", what.c_str());
  return 1;
}

// The first failure of many tasks; later ones are dropped.
class FirstError {
 public:
  void set(std::string what) {
    std::lock_guard lock(mutex_);
    if (!what_) what_ = std::move(what);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return what_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> what_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillmere_seed_library <data dir> [photos] [previews]\n");
    return 2;
  }
  const fs::path data = argv[1];
  const std::int64_t photos = argc > 2 ? std::stoll(argv[2]) : 50'000;
  const int previews = argc > 3 ? std::stoi(argv[3]) : 300;
  if (photos < 0 || previews < 1) return fail("photos must be at least 0 and previews at least 1");
  const fs::path library = data / "libraries" / "default";
  const fs::path cache = library / "cache";
  const fs::path sources = data.parent_path() / "photos";
  const fs::path staging = sources / "templates" / "cache";
  if (fs::exists(library / "catalog.db")) return fail(fmt::format("{} already holds a library", library.string()));
  std::error_code ec;
  for (const fs::path& dir : {cache / "thumb", cache / "mid", cache / "proxy", sources / "templates"}) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
  }

  auto opened = lx_core::catalog::Catalog::open(library / "catalog.db");
  if (!opened) return fail(opened.error().to_string());
  auto& catalog = **opened;
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

  // The preview sets, made by the program's own preview maker from
  // generated sources; template k serves every photo whose index is k
  // modulo the count.
  std::vector<fs::path> template_sources(static_cast<std::size_t>(previews));
  std::vector<lx_core::traits::ProxyOutcome> outcomes(static_cast<std::size_t>(previews));
  {
    FirstError error;
    tbb::parallel_for(0, previews, [&](int k) {
      const fs::path source = sources / "templates" / fmt::format("template_{:03}.jpg", k);
      auto bytes = lx_image::encode::encode_jpeg(scene(static_cast<std::uint32_t>(k) * 7919u + 1u), 88, false, false);
      if (!bytes) return error.set(bytes.error());
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto w = lx_core::files::replace_file(source, text); !w) return error.set(w.error().to_string());
      auto made = lx_image::proxy::make_previews(k + 1, std::nullopt, source, staging, lx_image::proxy::ProxySettings{});
      if (!made) return error.set(made.error().to_string());
      template_sources[static_cast<std::size_t>(k)] = source;
      outcomes[static_cast<std::size_t>(k)] = *made;
    });
    if (auto e = error.get()) return fail(*e);
    std::printf("%d preview sets (%.1f s)\n", previews, seconds());
  }

  quillmere_seed::Seeder seeder(catalog, {photos, sources, cache, outcomes});

  // Links one batch of photographs' files: the sources one task per shoot
  // folder, the previews one task per cache folder.
  FirstError link_error;
  auto link = [&](const std::vector<Placed>& batch) {
    tbb::task_group tasks;
    for (auto* path_of : {&lx_core::pipeline::thumb_path, &lx_core::pipeline::mid_path, &lx_core::pipeline::proxy_path}) {
      tasks.run([&, path_of] {
        std::error_code e;
        for (const Placed& p : batch) {
          const fs::path to = path_of(cache, p.id);
          fs::create_hard_link(path_of(staging, p.preview + 1), to, e);
          if (e) return link_error.set(fmt::format("{}: {}", to.string(), e.message()));
        }
      });
    }
    tbb::parallel_for(std::size_t{0}, batch.size(), static_cast<std::size_t>(kShoot), [&](std::size_t first) {
      // Batches start on a shoot, so each step here is one shoot's folder.
      const fs::path& folder = seeder.folder_of(batch[first]);
      std::error_code e;
      fs::create_directories(folder, e);
      if (e) return link_error.set(fmt::format("{}: {}", folder.string(), e.message()));
      for (std::size_t j = first; j < std::min(batch.size(), first + kShoot); ++j) {
        const Placed& p = batch[j];
        const fs::path file = seeder.file_of(p);
        fs::create_hard_link(template_sources[static_cast<std::size_t>(p.preview)], file, e);
        if (e) return link_error.set(fmt::format("{}: {}", file.string(), e.message()));
      }
    });
    tasks.wait();
  };

  tbb::task_group linking;  // the previous batch's links, while this one is written
  std::vector<Placed> linked;
  for (std::int64_t written = 0;;) {
    auto batch = seeder.next_batch();
    if (!batch) return fail(batch.error());
    if ((*batch)->empty()) break;
    written += static_cast<std::int64_t>((*batch)->size());
    linking.wait();
    if (auto e = link_error.get()) return fail(*e);
    linked = **batch;
    linking.run([&] { link(linked); });
    std::printf("%lld photographs (%.1f s)\n", static_cast<long long>(written), seconds());
  }
  linking.wait();
  if (auto e = link_error.get()) return fail(*e);
  if (auto r = seeder.finish(); !r) return fail(r.error());
  std::printf("seeded %lld photographs with %d preview sets in %s (%.1f s)\n", static_cast<long long>(photos), previews,
              library.string().c_str(), seconds());
  return 0;
}
