// The bytes of a table of renders, pinned. The develop chain's fast paths
// (tables in place of power functions, vector kernels, fused passes,
// prefetching) must never change a rendered byte: each render below is
// compared, as a digest of its bytes, with what the chain gave before any of
// them. Every render runs on one thread and on the pool, and with the
// baseline kernels on the pool.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "develop_edits.hpp"
#include "lx_core/hash.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using lx_core::model::ColorRange;
using lx_core::model::ColorTarget;
using lx_core::model::EditParams;

constexpr std::uint32_t kW = 600, kH = 400;  // a judging blur of radius 2

struct Render {
  const char* name;
  void (*set)(EditParams&, DevelopExtras&);
  std::uint64_t digest;
};

std::uint64_t digest(const RgbImage& f) {
  lx_core::hash::SipHasher13 h;
  h.write_u32(f.width);
  h.write_u32(f.height);
  h.write(f.data.data(), f.data.size());
  return h.finish();
}

TEST(DevelopBytes, EveryRenderOfTheTableKeepsItsBytes) {
  const Render table[] = {
      {"no edit", [](EditParams&, DevelopExtras&) {}, 17156725961953704887u},
      {"the benchmark's global edit", [](EditParams& e, DevelopExtras&) { e = test::global_edit(); }, 6029101006827809372u},
      {"zones, white balance, vignette and curves",
       [](EditParams& e, DevelopExtras&) {
         e.highlights = -40.0f;
         e.shadows = 30.0f;
         e.wb_temp = 4800.0f;
         e.wb_tint = 10.0f;
         e.saturation = -15.0f;
         e.vignette.amount = -30.0f;
         e.whites = 12.0f;
         e.blacks = -8.0f;
         e.midtones = 10.0f;
         e.curve_r = {{0.5f, 0.55f}};
         e.curve_b = {{0.3f, 0.25f}, {0.8f, 0.85f}};
       },
       15449837173482959025u},
      {"neutrals and wide hue shifts with a vignette",
       [](EditParams& e, DevelopExtras&) {
         e.ev = -0.4f;
         e.contrast = -20.0f;
         e.vignette.amount = 25.0f;
         e.colors.push_back({.target = ColorTarget::Neutrals, .hue = 40.0f, .saturation = 35.0f, .tone = 30.0f});
         e.colors.push_back({.hue = 120.0f, .range = 90.0f, .hue_shift = 170.0f, .brightness = -30.0f});
         e.colors.push_back({.hue = 300.0f, .range = 60.0f, .hue_shift = 150.0f, .saturation = -60.0f, .falloff = 80.0f});
       },
       8817088054614680401u},
      {"the benchmark's two mask layers",
       [](EditParams& e, DevelopExtras& x) {
         e = test::global_edit();
         test::add_two_layers(e, x, kW, kH);
       },
       10564979547047348382u},
      {"mask layers with their own ranges, zones and vignette",
       [](EditParams& e, DevelopExtras& x) {
         e.shadows = 20.0f;
         e.vignette.amount = -20.0f;
         test::add_two_layers(e, x, kW, kH);
         e.layers[0].params.colors = {ColorRange{.hue = 210.0f, .saturation = 40.0f, .brightness = -10.0f}};
         e.layers[1].params.highlights = -30.0f;
         e.layers[1].opacity = 0.6f;
       },
       660980256691305720u},
  };
  struct Run {
    bool baseline;
    unsigned threads;
  };
  const Run runs[] = {{false, 1}, {false, 16}, {true, 16}};
  const DynamicImage source(test::scene(kW, kH));
  for (const Render& r : table) {
    EditParams e;
    DevelopExtras x;
    r.set(e, x);
    for (const Run& run : runs) {
      simd::force_baseline(run.baseline);
      RgbImage out;
      parallel::with_threads(run.threads, [&] { out = develop_with(source, e, std::nullopt, x); });
      EXPECT_EQ(digest(out), r.digest) << r.name << ", " << run.threads << " thread(s)"
                                       << (run.baseline ? ", baseline kernels" : "");
    }
  }
  simd::force_baseline(false);
}

}  // namespace
}  // namespace lx_image::engine
