// Writes a large library for the page's benchmarks: a catalogue of many
// photographs (capture times over three years, six cameras, analysed and
// graded, some rejected as burst duplicates, some graded by hand) in the
// default library of a data directory, with a few hundred real preview sets
// made by the preview maker and hard-linked under every photo id.
//
//   quillmere_seed_library <data dir> [photos] [previews]
//
// <data dir> is what the program would use as its data directory (the XDG
// data directory joined with "Quillmere"); it must not hold a library yet.
// The source JPEGs are hard-linked into one folder per shoot under
// <data dir>/../photos, so no photo counts as missing.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"
#include "lx_image/proxy.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSourceWidth = 3000;
constexpr std::uint32_t kSourceHeight = 2000;

// A made-up scene: a sky running into ground, soft blobs and fine texture,
// so the previews decode and compress like photographs rather than flat
// colour.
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
  for (std::uint32_t y = 0; y < kSourceHeight; ++y) {
    const float v = static_cast<float>(y) / kSourceHeight;
    for (std::uint32_t x = 0; x < kSourceWidth; ++x) {
      float r = v < 0.6f ? 0.35f + 0.4f * hue + 0.4f * v : 0.25f + 0.2f * hue;
      float g = v < 0.6f ? 0.55f + 0.3f * v : 0.35f + 0.1f * hue;
      float b = v < 0.6f ? 0.85f - 0.3f * v : 0.2f;
      for (const auto& bl : blobs) {
        const float dx = x - bl.x, dy = y - bl.y;
        const float d2 = (dx * dx + dy * dy) / (bl.r * bl.r);
        if (d2 < 1.0f) {
          const float w = 1.0f - d2;
          r += (bl.cr - r) * w;
          g += (bl.cg - g) * w;
          b += (bl.cb - b) * w;
        }
      }
      const float grain = 0.04f * std::sin(0.37f * x + 0.11f * y + seed) * std::cos(0.23f * y - 0.07f * x);
      std::uint8_t* px = &img.data[(std::size_t{y} * kSourceWidth + x) * 3];
      px[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0.0f, 1.0f) * 255.0f);
      px[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0.0f, 1.0f) * 255.0f);
      px[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0.0f, 1.0f) * 255.0f);
    }
  }
  return img;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "seed_library: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillmere_seed_library <data dir> [photos] [previews]\n");
    return 2;
  }
  const fs::path data = argv[1];
  const std::int64_t photos = argc > 2 ? std::stoll(argv[2]) : 50'000;
  const int previews = argc > 3 ? std::stoi(argv[3]) : 300;
  const fs::path library = data / "libraries" / "default";
  const fs::path cache = library / "cache";
  const fs::path sources = data.parent_path() / "photos";
  if (fs::exists(library / "catalog.db")) return fail(fmt::format("{} already holds a library", library.string()));
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::create_directories(sources / "templates", ec);
  if (ec) return fail(ec.message());

  auto opened = lx_core::catalog::Catalog::open(library / "catalog.db");
  if (!opened) return fail(opened.error().to_string());
  auto& catalog = **opened;

  // The preview sets, made by the program's own preview maker from
  // generated sources; template k serves every photo whose id is k modulo
  // the count.
  std::vector<fs::path> template_sources;
  std::vector<lx_core::traits::ProxyOutcome> outcomes;
  for (int k = 0; k < previews; ++k) {
    const fs::path source = sources / "templates" / fmt::format("template_{:03}.jpg", k);
    auto bytes = lx_image::encode::encode_jpeg(scene(static_cast<std::uint32_t>(k) * 7919u + 1u), 88, false, false);
    if (!bytes) return fail(bytes.error());
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto w = lx_core::files::replace_file(source, text); !w) return fail(w.error().to_string());
    const fs::path staging = sources / "templates" / "cache";
    auto made = lx_image::proxy::make_previews(k + 1, std::nullopt, source, staging, lx_image::proxy::ProxySettings{});
    if (!made) return fail(made.error().to_string());
    template_sources.push_back(source);
    outcomes.push_back(*made);
    if ((k + 1) % 50 == 0) std::printf("%d preview sets\n", k + 1);
  }

  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const char* cameras[] = {"Nikon Z 6_2", "Canon EOS R5", "Sony ILCE-7M4", "FUJIFILM X-T5", "OLYMPUS E-M1MarkIII", "Panasonic DC-S5"};
  const char* lenses[] = {"24-70mm f/2.8", "50mm f/1.8", "70-200mm f/4", "16-35mm f/4", "35mm f/1.4", ""};
  const std::int64_t start = 1'609'459'200;  // 2021-01-01 00:00 in camera time
  std::vector<lx_core::model::Verdict> verdicts;
  std::int64_t t = start;
  for (std::int64_t i = 0; i < photos; ++i) {
    // Shoots of 100 photos a few days apart, bursts within them.
    if (i % 100 == 0) t += 86'400 * (1 + static_cast<std::int64_t>(u(rng) * 20));
    t += static_cast<std::int64_t>(1 + u(rng) * 40);
    const std::int64_t shoot = i / 100;
    const int k = static_cast<int>(i % previews);
    const fs::path folder = sources / fmt::format("{:04}", 2021 + shoot / 170) / fmt::format("shoot_{:03}", shoot);
    fs::create_directories(folder, ec);
    const fs::path file = folder / fmt::format("IMG_{:05}.jpg", i + 1);
    fs::create_hard_link(template_sources[k], file, ec);
    if (ec) return fail(fmt::format("{}: {}", file.string(), ec.message()));
    const std::string key = fmt::format("{}/img_{:05}", folder.generic_string(), i + 1);
    auto up = catalog.upsert_photo(key, std::nullopt, file);
    if (!up) return fail(up.error().to_string());
    const std::int64_t id = up->id;

    lx_core::model::ExifMeta exif;
    exif.captured_at = t;
    exif.camera = cameras[shoot % 6];
    if (*lenses[(shoot + i / 37) % 6]) exif.lens = lenses[(shoot + i / 37) % 6];
    exif.iso = 100u << (i % 6);
    exif.shutter = 1.0f / static_cast<float>(60 << (i % 5));
    exif.aperture = 2.8f + static_cast<float>(i % 4);
    exif.focal_mm = 24.0f + static_cast<float>(i % 50);
    if (auto r = catalog.update_exif(id, exif); !r) return fail(r.error().to_string());

    lx_core::traits::ProxyOutcome out = outcomes[static_cast<std::size_t>(k)];
    out.thumb_path = lx_core::pipeline::thumb_path(cache, id);
    out.proxy_path = lx_core::pipeline::proxy_path(cache, id);
    for (const auto& [from, to] : {std::pair{lx_core::pipeline::thumb_path(sources / "templates" / "cache", k + 1), out.thumb_path},
                                   std::pair{lx_core::pipeline::mid_path(sources / "templates" / "cache", k + 1), lx_core::pipeline::mid_path(cache, id)},
                                   std::pair{lx_core::pipeline::proxy_path(sources / "templates" / "cache", k + 1), out.proxy_path}}) {
      fs::create_directories(to.parent_path(), ec);
      fs::create_hard_link(from, to, ec);
      if (ec) return fail(fmt::format("{}: {}", to.string(), ec.message()));
    }
    if (auto r = catalog.update_proxy(id, out); !r) return fail(r.error().to_string());

    lx_core::traits::Analysis a;
    a.embedding.resize(16);
    for (auto& e : a.embedding) e = u(rng) - 0.5f;
    a.embed_version = 1;
    a.sharpness = 100.0f + u(rng) * 900.0f;
    a.aesthetic = 3.0f + u(rng) * 4.0f;
    a.aesthetic_measured = false;
    a.quality.resolved_detail = 10.0f + u(rng) * 40.0f;
    a.quality.subject_sharpness = a.sharpness * 0.8f;
    a.quality.colorfulness = u(rng) * 90.0f;
    a.quality.tonal_range = 0.5f + u(rng) * 0.5f;
    a.quality.clipped_highlights = u(rng) * 0.05f;
    a.quality.edge_contact = u(rng) * 0.5f;
    a.quality.face_count = u(rng) < 0.2f ? 1 : 0;
    a.quality.face_area = a.quality.face_count ? 0.05f : 0.0f;
    if (auto r = catalog.update_analysis(id, a); !r) return fail(r.error().to_string());

    // Every eighth photo the last of a burst the organiser culled; every
    // fiftieth graded by hand.
    if (i % 8 == 7) verdicts.push_back({id, lx_core::model::Grade::Reject, false, "kept 3 of 8 in this burst"});
    if (i % 50 == 3) {
      if (auto r = catalog.set_grade(id, i % 100 == 3 ? lx_core::model::Grade::Perfect : lx_core::model::Grade::Reject, std::nullopt); !r)
        return fail(r.error().to_string());
    }
    if ((i + 1) % 5000 == 0) std::printf("%lld photographs\n", static_cast<long long>(i + 1));
  }
  if (auto r = catalog.apply_auto_verdicts(verdicts); !r) return fail(r.error().to_string());
  std::printf("seeded %lld photographs with %d preview sets in %s\n", static_cast<long long>(photos), previews, library.string().c_str());
  return 0;
}
