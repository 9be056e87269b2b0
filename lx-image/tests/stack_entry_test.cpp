#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "lx_image/stack.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack {
namespace {

using pyramid::Img;

struct MergeRun {
  std::vector<std::size_t> loads;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  Result<Outcome> outcome;
};

// Merges frames given as images or load errors, recording what the entry asked.
MergeRun merge_set(const std::vector<Result<Img>>& frames, std::size_t reference, merge::Mode mode, Settings settings = {},
              std::size_t cancel_after_loads = SIZE_MAX, double budget = 1.0, std::size_t at_once = 1,
              std::size_t align_side = kAlignSide) {
  MergeRun r{{}, {}, std::unexpected(Error::message(""))};
  r.outcome = merge_frames(
      [&](std::size_t i) {
        r.loads.push_back(i);
        return frames[i];
      },
      frames.size(), reference, mode, settings, budget,
      [&](std::string_view stage, std::size_t done, std::size_t total) {
        if (mode == merge::Mode::Hdr) {  // exposure fusion weighs every frame, then blends them
          EXPECT_TRUE(stage == "Lined up" || stage == "Blending") << stage;
          EXPECT_EQ(total, 2 * frames.size());
        } else if (mode != merge::Mode::Panorama && mode != merge::Mode::Mosaic) {  // the stitcher counts twice over
          EXPECT_EQ(stage, "Lined up");
          EXPECT_EQ(total, frames.size());
        }
        r.progress.emplace_back(done, total);
      },
      [&] { return r.loads.size() >= cancel_after_loads; }, at_once, align_side);
  return r;
}

TEST(MergeEntry, FramesThatCannotBeReadOrDoNotFitAreLeftOutWithTheirReasons) {
  const Img a = test::frame(120, 90, 1.0);
  const Img b = test::noisy(a, 0.01f, 4);
  const Result<Img> unreadable = std::unexpected(Error::codec("truncated file"));
  Settings plain;
  plain.align = false;
  const MergeRun r = merge_set({a, Img(90, 120, 3), b, unreadable, a}, 4, merge::Mode::Mean, plain);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().to_string();
  EXPECT_EQ(r.loads, (std::vector<std::size_t>{4, 0, 1, 2, 3}));
  EXPECT_EQ(r.outcome->used, (std::vector<std::size_t>{4, 0, 2}));
  ASSERT_EQ(r.outcome->left_out.size(), 2u);
  EXPECT_EQ(r.outcome->left_out[0], (std::pair<std::size_t, std::string>{1, "is 90\u00d7120, not 120\u00d790"}));
  EXPECT_EQ(r.outcome->left_out[1].first, 3u);
  EXPECT_EQ(r.outcome->left_out[1].second, "could not be read: image error: truncated file");
  // 1 for the reference, then left-out plus merged after each merged frame;
  // the frame left out last is never counted.
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}, {4, 5}}));
  EXPECT_FALSE(r.outcome->crop.has_value());
  EXPECT_EQ(r.outcome->image.width, 120u);
}

// Exposure fusion weighs every frame before it blends any: the frames that
// went in are loaded a second time, in the same order, the reference first
// and the frames left out not again, and the second pass counts on from
// the first.
Settings plain_hold(bool align) {
  Settings s;
  s.align = align;
  s.hold_movement = false;
  return s;
}

TEST(MergeEntry, ExposureFusionTakesTheMergedFramesTwice) {
  const Img a = test::frame(120, 90, 0.6), b = test::frame(120, 90, 1.2);
  const Result<Img> unreadable = std::unexpected(Error::codec("truncated file"));
  const MergeRun r = merge_set({a, unreadable, b}, 2, merge::Mode::Hdr, plain_hold(false));
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().to_string();
  EXPECT_EQ(r.loads, (std::vector<std::size_t>{2, 0, 1, 2, 0}));
  EXPECT_EQ(r.outcome->used, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 6}, {2, 6}, {4, 6}, {5, 6}}));
  // A shifted frame is blended where the first pass lined it up: the
  // fusion is that of the frames taken in place, but for the edge the
  // shift leaves empty.
  const Img shifted = test::frame(120, 90, 0.6, [](double u, double v) { return std::pair{u + 4.5, v - 3.0}; });
  const MergeRun aligned = merge_set({shifted, unreadable, b}, 2, merge::Mode::Hdr, plain_hold(true));
  ASSERT_TRUE(aligned.outcome.has_value());
  ASSERT_EQ(aligned.outcome->used.size(), 2u);
  double gap = 0;
  for (std::size_t y = 10; y < 80; ++y)
    for (std::size_t x = 10; x < 110; ++x)
      for (int c = 0; c < 3; ++c) gap = std::max(gap, double(std::fabs(aligned.outcome->image.px(x, y)[c] - r.outcome->image.px(x, y)[c])));
  EXPECT_LT(gap, 0.03);
}

// A frame as a 16-bit file gives it to the merge: every sample a level k / 65535.
Img levels(Img f) {
  for (float& v : f.data) v = static_cast<float>(merge::to_u16(v)) * (1.0f / 65535.0f);
  return f;
}

// The fusion as it runs with every frame loaded afresh for the second pass:
// the reference, then each other frame lined up with it, twice over.
Img reloaded_fusion(const std::vector<Img>& frames, std::size_t reference, const Settings& settings) {
  const std::size_t W = frames[reference].width, H = frames[reference].height;
  merge::Merger m(merge::Mode::Hdr, W, H, settings);
  const auto [ref_signal, halvings] = signal(frames[reference]);
  std::vector<align::Homography> placed;
  for (std::size_t j = 0; j < frames.size(); ++j)
    if (j != reference) {
      const align::Aligned a = align::align(ref_signal, signal(frames[j]).first);
      placed.push_back(align::rescale(a.homography, std::ldexp(1.0, static_cast<int>(halvings))));
    }
  for (std::size_t pass = 0; pass < 2; ++pass) {
    if (pass > 0) m.next_pass();
    if (settings.align) m.add(frames[reference], pyramid::Samples(W * H, 1.0f));
    else m.add(frames[reference], std::span<const float>(pyramid::Samples(W * H, 1.0f)));
    for (std::size_t j = 0, k = 0; j < frames.size(); ++j) {
      if (j == reference) continue;
      if (!settings.align) {
        m.add(frames[j], std::span<const float>(pyramid::Samples(W * H, 1.0f)));
        continue;
      }
      auto [image, coverage] = align::warp(frames[j], placed[k++], W, H);
      m.add(std::move(image), std::move(coverage));
    }
  }
  return std::move(m).finish();
}

// Frames of 16-bit levels are kept from the first pass for the second, the
// reference and two others (the hold on movement's copy of the reference
// serving as the reference's), not loaded again: the picture is the one
// the frames loaded afresh give, bit for bit. A fourth frame is loaded again.
TEST(MergeEntry, ExposureFusionKeepsThreeSixteenBitFramesForItsSecondPass) {
  const auto gains = [](std::initializer_list<double> g) {
    std::vector<Img> out;
    double shift = 0;
    for (double v : g) {
      out.push_back(levels(test::frame(160, 120, v, [shift](double u, double w) { return std::pair{u + shift, w - shift / 2}; })));
      shift += 1.5;
    }
    return out;
  };
  struct Case {
    std::vector<Img> frames;
    bool align, hold;
    std::vector<std::size_t> loads;
  };
  const Case cases[] = {
      {gains({0.5, 1.0, 1.8}), true, true, {1, 0, 2}},
      {gains({0.5, 1.0, 1.8}), true, false, {1, 0, 2}},
      {gains({0.5, 1.0, 1.8}), false, true, {1, 0, 2}},
      {gains({0.5, 1.0, 1.8}), false, false, {1, 0, 2}},
      {gains({0.5, 0.8, 1.2, 1.8}), true, true, {2, 0, 1, 3, 3}},
      {gains({0.5, 0.8, 1.2, 1.8}), false, false, {2, 0, 1, 3, 3}},
  };
  for (const Case& c : cases) {
    Settings s;
    s.align = c.align;
    s.hold_movement = c.hold;
    std::vector<Result<Img>> given(c.frames.begin(), c.frames.end());
    const std::size_t ref = c.frames.size() / 2;
    const MergeRun r = merge_set(given, ref, merge::Mode::Hdr, s);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().to_string();
    ASSERT_EQ(r.outcome->used.size(), c.frames.size());
    EXPECT_EQ(r.loads, c.loads) << c.align << c.hold << c.frames.size();
    const Img want = reloaded_fusion(c.frames, ref, s);
    ASSERT_EQ(r.outcome->image.data.size(), want.data.size());
    EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), r.outcome->image.data.begin(),
                           [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }))
        << c.align << c.hold << c.frames.size();
  }
}

TEST(MergeEntry, FailuresOfTheWholeMerge) {
  const Img a = test::frame(64, 48, 1.0);
  const Img flat(64, 48, 3, std::vector<float>(64 * 48 * 3, 0.5f));
  const Result<Img> unreadable = std::unexpected(Error::codec("bad"));
  struct Case { std::vector<Result<Img>> frames; std::size_t ref; merge::Mode mode; std::size_t cancel; std::string want; double budget = 1.0; };
  const Case cases[] = {
      {{a}, 0, merge::Mode::Mean, SIZE_MAX, "a merge needs at least two photos"},
      {{a, unreadable}, 0, merge::Mode::Mean, SIZE_MAX, "none of the other photos lined up with the first one"},
      {{unreadable, a}, 0, merge::Mode::Mean, SIZE_MAX, "image error: bad"},
      {{a, a, a}, 1, merge::Mode::Mean, 2, "cancelled"},
      {{a, unreadable}, 0, merge::Mode::Hdr, SIZE_MAX, "none of the other photos lined up with the first one"},
      {{flat, flat}, 0, merge::Mode::Panorama, SIZE_MAX, "none of the photos overlap enough to be stitched"},
      {{flat, flat}, 0, merge::Mode::Mosaic, SIZE_MAX, "none of the photos overlap enough to be stitched"},
      {{a, unreadable}, 0, merge::Mode::Panorama, SIZE_MAX, "image error: bad"},
      // The modes that do not stitch never read the limit; the stitcher
      // refuses one that leaves no canvas before it loads anything.
      {{a, a}, 0, merge::Mode::Panorama, SIZE_MAX, "the canvas limit must be more than 0 megapixels", 0.0},
  };
  for (const Case& c : cases) {
    const MergeRun r = merge_set(c.frames, c.ref, c.mode, {}, c.cancel, c.budget);
    ASSERT_FALSE(r.outcome.has_value()) << c.want;
    EXPECT_EQ(r.outcome.error().to_string(), c.want);
  }
}

TEST(MergeEntry, AShiftedFrameIsLinedUpAndABlackOneIsLeftOut) {
  const Img ref = test::frame(400, 300, 1.0);
  const Img shifted = test::frame(400, 300, 1.4, [](double u, double v) { return std::pair{u + 6.5, v - 3.0}; });
  const Img black(400, 300, 3);
  // Lined up whole, and at half the size (as a preview lines its frames
  // up), the homography scaled back to the frame's.
  for (const std::size_t side : {kAlignSide, std::size_t{200}}) {
    SCOPED_TRACE("lined up at " + std::to_string(side));
    const MergeRun r = merge_set({shifted, ref, black}, 1, merge::Mode::Mean, {}, SIZE_MAX, 1.0, 1, side);
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(r.outcome->used, (std::vector<std::size_t>{1, 0}));
    ASSERT_EQ(r.outcome->left_out.size(), 1u);
    EXPECT_EQ(r.outcome->left_out[0], (std::pair<std::size_t, std::string>{2, "would not line up with the others"}));
    // Lined up, the mean of the two exposures is the scene at the mean
    // exposure, without double edges.
    const Img& out = r.outcome->image;
    double gap = 0;
    const Img expect = test::frame(400, 300, 1.2);
    for (std::size_t y = 20; y < 280; ++y)
      for (std::size_t x = 20; x < 380; ++x) gap += std::fabs(out.px(x, y)[1] - expect.px(x, y)[1]);
    EXPECT_LT(gap / (260.0 * 360.0), 0.01);
  }
}

TEST(MergeEntry, FramesLinedUpSeveralAtOnceMakeTheSameMerge) {
  // Shifted frames at several exposures, one of something black, one of
  // another size and one that cannot be read, in every aligned mode:
  // lined up one, two, three or eight at a time, the same frames are asked
  // for in the same order and the merge is the same to the bit.
  std::vector<Result<Img>> frames;
  for (int k = 0; k < 7; ++k)
    frames.push_back(test::frame(200, 150, 0.7 + 0.15 * k, [k](double u, double v) { return std::pair{u + 1.5 * k, v - 0.5 * k}; }));
  frames[2] = Img(200, 150, 3);
  frames[4] = Img(150, 200, 3);
  frames[5] = std::unexpected(Error::codec("truncated file"));
  for (const merge::Mode mode : {merge::Mode::Hdr, merge::Mode::Focus, merge::Mode::Noise, merge::Mode::Median}) {
    const MergeRun one = merge_set(frames, 3, mode);
    ASSERT_TRUE(one.outcome.has_value()) << one.outcome.error().to_string();
    EXPECT_EQ(one.outcome->left_out.size(), 3u) << static_cast<int>(mode);
    for (const std::size_t at_once : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + ", " + std::to_string(at_once) + " at once");
      const MergeRun many = merge_set(frames, 3, mode, {}, SIZE_MAX, 1.0, at_once);
      ASSERT_TRUE(many.outcome.has_value()) << many.outcome.error().to_string();
      EXPECT_EQ(many.loads, one.loads);
      EXPECT_EQ(many.progress, one.progress);
      EXPECT_EQ(many.outcome->used, one.outcome->used);
      EXPECT_EQ(many.outcome->left_out, one.outcome->left_out);
      EXPECT_TRUE(many.outcome->image == one.outcome->image);
    }
  }
}

TEST(MergeEntry, ReferenceIsTheMiddleOrTheMedianExposure) {
  using M = merge::Mode;
  using E = std::vector<std::optional<float>>;
  struct Case { M mode; E ev; std::size_t want; };
  for (const Case& c : {Case{M::Focus, {0.5f, -1.0f, 2.0f, 0.5f}, 2}, {M::Hdr, {0.5f, -1.0f, 2.0f, 0.5f}, 3},
                        {M::Hdr, {0.5f, std::nullopt, 2.0f, 0.5f}, 2}, {M::Hdr, {3.0f, -1.0f, 1.0f, 0.0f}, 2},
                        {M::Hdr, {1.0f, 1.0f}, 1}, {M::Noise, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 2},
                        {M::Hdr, {-0.0f, 0.0f, -0.0f}, 2}})
    EXPECT_EQ(reference_for(c.mode, c.ev), c.want);
}

TEST(MergeEntry, EvenlySpreadPicksFromFirstToLastWithThePositionToKeep) {
  using V = std::vector<std::size_t>;
  using K = std::optional<std::size_t>;
  struct Case { std::size_t count, limit; K keep; V want; };
  const Case cases[] = {
      {5, 5, 2, {0, 1, 2, 3, 4}},       // all when they fit
      {3, 10, std::nullopt, {0, 1, 2}},
      {0, 4, std::nullopt, {}},
      {10, 0, 3, {}},
      {11, 3, std::nullopt, {0, 5, 10}},
      {10, 4, std::nullopt, {0, 3, 6, 9}},
      {9, 3, std::nullopt, {0, 4, 8}},
      {100, 1, std::nullopt, {49}},     // the middle one
      {100, 1, 7, {7}},
      {11, 3, 5, {0, 5, 10}},           // the others from the ten that are not 5
      {11, 3, 1, {0, 1, 10}},
      {11, 4, 10, {0, 5, 9, 10}},       // kept at the very end: the last other is 9
      {11, 4, 0, {0, 1, 6, 10}},
      {7, 6, 3, {0, 1, 3, 4, 5, 6}},    // one fewer than all
      {7, 6, std::nullopt, {0, 1, 2, 4, 5, 6}},
      {8, 3, 99, {0, 4, 7}},            // a position past the end is none
  };
  for (const Case& c : cases)
    EXPECT_EQ(evenly_spread(c.count, c.limit, c.keep), c.want)
        << c.count << " " << c.limit << " " << (c.keep ? static_cast<long>(*c.keep) : -1L);

  // Large sets: the bound, the ends, no gap much wider than the even one,
  // and the kept position, wherever it is.
  for (const std::size_t count : {65u, 129u, 1000u, 48200u})
    for (const std::size_t keep : {std::size_t{0}, count / 2, count - 1, count / 3 + 1}) {
      const V got = evenly_spread(count, 64, keep);
      ASSERT_EQ(got.size(), 64u) << count << " " << keep;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a position twice";
      EXPECT_EQ(got.front(), 0u);
      EXPECT_EQ(got.back(), count - 1);
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), keep)) << count << " " << keep;
      const std::size_t even = (count - 2 + 61) / 62;  // the others' step, rounded up
      for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LE(got[k] - got[k - 1], even + 1) << count << " at " << k;
    }
}

}  // namespace
}  // namespace lx_image::stack
