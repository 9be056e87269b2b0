// The paths that reuse memory instead of copying it give the bytes of the
// copying paths: the tone step in place or from kept levels, the geometry
// of a frame given up, and the layer-free chain that hands its geometry
// frame on; the scratch pool stays within its cap and hands a freed
// frame's block to the next frame of its size; pages given back are
// exactly the whole ones inside the range.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "engine/tone_region.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using namespace engine;
using lx_core::model::EditParams;

TEST(ToneInPlace, GivesTheBytesOfTheCopyingStepForAnyThreadCount) {
  // Wide enough for many column blocks, rows not a multiple of the groups.
  const RgbImage frame = test::scene(203, 77);
  struct Case {
    const char* name;
    ToneDials dials;
  };
  std::vector<Case> cases = {
      {"plain", {.ev = 0.4f, .contrast = 30.0f}},
      {"zones, vibrance, vignette", {.highlights = -50.0f, .shadows = 40.0f, .vibrance = 25.0f, .vignette_amount = -40.0f}},
      {"ranges", {.ev = -0.1f, .saturation = 10.0f}},
      {"ranges and vignette", {.wb_temp = 4800.0f, .contrast = -20.0f, .vignette_amount = 35.0f}},
  };
  cases[2].dials.ranges = {*color::RangeOps::from_dials({.hue = 20.0f, .saturation = 40.0f, .brightness = 10.0f})};
  cases[3].dials.ranges = {*color::RangeOps::from_dials({.hue = 200.0f, .hue_shift = 20.0f}),
                           *color::RangeOps::from_dials({.neutrals = true, .hue = 30.0f, .saturation = 40.0f})};
  const OutputLuts luts = build_output_luts(CurveDials{.midtones = 12.0f, .blacks = 5.0f});
  for (const Case& c : cases) {
    const OpValues v = op_values(c.dials, std::nullopt);
    const RgbImage expect = develop_cpu(frame, v, luts);
    for (unsigned threads : {1u, 3u, 8u}) {
      RgbImage f = frame;
      parallel::with_threads(threads, [&] { develop_cpu_in_place(f, v, luts); });
      EXPECT_EQ(f, expect) << c.name << " on " << threads << " threads";
    }
    RgbImage levels = develop_levels(frame, v);
    apply_output_luts(levels, luts);
    EXPECT_EQ(levels, expect) << c.name << " from its kept levels";
  }
  RgbImage none;
  develop_cpu_in_place(none, op_values(cases[2].dials, std::nullopt), luts);
  EXPECT_TRUE(none.empty());
}

TEST(GeometryOfAFrameGivenUp, EqualsTheGeometryOfACopy) {
  const RgbImage frame = test::scene(53, 31);
  std::vector<EditParams> edits(5);
  edits[1].rotate90 = 1;
  edits[2].flip_v = true;
  edits[3].crop = lx_core::model::Crop{.x = 0.2f, .y = 0.1f, .w = 0.5f, .h = 0.6f};
  edits[4].rotate90 = 4;  // a whole turn keeps the frame
  edits[4].crop = lx_core::model::Crop{.x = 0.1f, .y = 0.1f, .w = 0.8f, .h = 0.7f, .angle_deg = 4.0f};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    RgbImage given = frame;
    EXPECT_EQ(geometry_only(std::move(given), edits[i]), geometry_only(frame, edits[i])) << "edit " << i;
  }
}

TEST(DevelopChain, LayersThatTakeNoPartLeaveTheRenderOfTheEditAlone) {
  // Layers switched off, without dials or without a selection: the chain
  // takes its layer-free path and must give the bytes of the edit alone.
  const DynamicImage source(test::scene(97, 61));
  EditParams e;
  e.ev = 0.2f;
  e.vibrance = 20.0f;
  e.colors.push_back({.hue = 40.0f, .saturation = 30.0f});
  const RgbImage expect = develop(source, e, std::nullopt);
  EditParams with = e.clone();
  lx_core::model::MaskLayer off;
  off.class_ids = {3};
  off.params.ev = 1.0f;
  off.enabled = false;
  lx_core::model::MaskLayer no_dials;
  no_dials.class_ids = {3};
  lx_core::model::MaskLayer no_selection;
  no_selection.params.ev = 1.0f;
  with.layers = {off, no_dials, no_selection};
  DevelopExtras x;
  x.layer_masks.assign(3, std::make_shared<Mask>(test::constant_mask(97, 61, 255)));
  EXPECT_EQ(develop_with(source, with, std::nullopt, x), expect);
}

TEST(ScratchPool, ReusesReturnedBuffersAndKeepsIdleBytesUnderItsCap) {
  // A size no render asks for (renders ask for multiples of three).
  constexpr std::size_t kOdd = 123457;
  const float* first = nullptr;
  {
    const scratch::Floats a = scratch::floats(kOdd);
    ASSERT_GE(a.size(), kOdd);
    first = a.data();
  }
  {
    // The buffer just returned serves the next request of its size...
    const scratch::Floats b = scratch::floats(kOdd);
    EXPECT_EQ(b.data(), first);
  }
  {
    // ...but not one more than four times smaller, which gets its own.
    const scratch::Floats d = scratch::floats(kOdd / 5);
    EXPECT_NE(d.data(), first);
  }
  {
    // Returning more than the cap frees what does not fit.
    std::vector<scratch::Floats> big;
    for (int i = 0; i < 3; ++i) big.push_back(scratch::floats(scratch::kIdleCap / sizeof(float) / 2));
  }
  EXPECT_LE(scratch::idle_bytes(), scratch::kIdleCap);
}

TEST(ScratchPool, OfEqualIdleBuffersTheOneReturnedLastIsLeasedFirst) {
  constexpr std::size_t kOdd = 98761;  // a size no other test asks for
  const float* last = nullptr;
  {
    scratch::Floats x = scratch::floats(kOdd), y = scratch::floats(kOdd);
    last = x.data();
    { scratch::Floats gone = std::move(y); }  // y goes back first, then x
  }
  const scratch::Floats again = scratch::floats(kOdd);
  EXPECT_EQ(again.data(), last);
}

TEST(ScratchPool, AFrameReusesTheBlockOfAFrameFreedBeforeItButNoFarLargerOne) {
  // Frame-sized (from 4 MiB), of a size no other test makes.
  constexpr std::uint32_t kW = 1501, kH = 1003;
  const void* first = nullptr;
  {
    const RgbImage a = RgbImage::unfilled(kW, kH);
    first = a.data.data();
  }
  {
    // Taken from the pool's idle blocks, not mapped afresh at that address.
    const std::size_t idle = scratch::idle_bytes();
    const RgbImage b = RgbImage::unfilled(kW, kH);
    EXPECT_EQ(static_cast<const void*>(b.data.data()), first);
    EXPECT_LT(scratch::idle_bytes(), idle);
  }
  // With a block four times a frame's size idle beside the frame's own, a
  // new frame takes its own, and the next one a fresh block: a frame may be
  // kept long and must not pin a larger block.
  const void* large = nullptr;
  {
    const scratch::Floats four_times = scratch::floats(std::size_t{kW} * kH * 3);
    large = four_times.data();
  }
  const RgbImage c = RgbImage::unfilled(kW, kH);
  EXPECT_EQ(static_cast<const void*>(c.data.data()), first);
  const RgbImage d = RgbImage::unfilled(kW, kH);
  EXPECT_NE(static_cast<const void*>(d.data.data()), large);
  EXPECT_LE(scratch::idle_bytes(), scratch::kIdleCap);
}

TEST(ReleasePages, GivesBackTheWholePagesInsideTheRangeAndNothingElse) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t count = 64 * page;
  const std::unique_ptr<float[], decltype(&std::free)> block(
      static_cast<float*>(std::aligned_alloc(page, count * sizeof(float))), &std::free);
  ASSERT_NE(block, nullptr);
  float* p = block.get();
  std::fill(p, p + count, 1.0f);
  // From a little into page 1 to a little into page 11: pages 2 ... 10 are
  // whole inside the range.
  const std::size_t floats_per_page = page / sizeof(float);
  scratch::release_pages(p + floats_per_page + 3, 10 * page);
  for (std::size_t i = 0; i < count; ++i) {
    const bool inside = i >= 2 * floats_per_page && i < 11 * floats_per_page;
    ASSERT_EQ(p[i], inside ? 0.0f : 1.0f) << i;
  }
  scratch::release_pages(p, page / 2);  // no whole page: nothing happens
  EXPECT_EQ(p[0], 1.0f);
}

}  // namespace
}  // namespace lx_image
