// Retouch spots: the key chain that decides when a cached fill may be
// reused, the cache flow behind a counting filler, and the clone and heal
// fills on synthetic frames.
#include <gtest/gtest.h>

#include <atomic>

#include "lx_image/retouch.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using lx_core::model::RetouchKind;
using lx_core::model::Spot;

// Positions are fractions of the frame's width and height, and the radius is a fraction of its
// short side: on a 200x160 frame, (0.5, 0.5) with radius 0.125 is 20 px around (100, 80). Feather
// 0 and opacity 1 give a plain spot; source keeps its default, so tests that need an offset set it
// themselves.
Spot spot(std::uint32_t id, RetouchKind kind, float x, float y, float radius = 0.05f) {
  Spot s;
  s.id = id;
  s.kind = kind;
  s.points = {{x, y}};
  s.radius = radius;
  s.feather = 0.0f;
  s.opacity = 1.0f;
  return s;
}

// Keys form a chain: a spot's key depends on the frame, the guide setting, the spot itself and the
// active spots before it, while an inactive spot gets no key and leaves the later ones as they
// were.
TEST(Retouch, KeyChain) {
  const Spot a = spot(1, RetouchKind::Remove, 0.3f, 0.3f), b = spot(2, RetouchKind::Heal, 0.6f, 0.6f);
  const auto base = retouch::spot_keys(7, std::nullopt, {a, b});
  // Both base keys must hold a value, or the equality checks below could pass by comparing two
  // empty optionals.
  ASSERT_TRUE(base[0] && base[1]);
  Spot off = spot(9, RetouchKind::Clone, 0.1f, 0.1f);
  off.off = true;
  // The variants below derive from this one, which counts as active despite its opacity. A variant
  // that turns inactive therefore does so through the single field it changes.
  Spot negative = off;
  negative.off = false;
  negative.opacity = -0.5f;
  Spot faint = negative;
  faint.opacity = 0.004f;
  Spot no_radius = negative;
  no_radius.radius = 0.0f;
  Spot no_points = negative;
  no_points.points.clear();
  Spot nan_radius = negative;
  nan_radius.radius = NAN;
  Spot moved_a = a;
  moved_a.points[0][0] += 0.01f;
  Spot moved_b = b;
  moved_b.source = {0.1f, 0.0f};
  // A null guide is enough here: giving a setting at all must change the keys, so no working guide
  // is needed.
  inpaint::Guide* none = nullptr;
  struct Case {
    const char* what;
    std::uint64_t frame;
    retouch::GuideSetting guide;
    std::vector<Spot> spots;
    // Ignored in the rows with two spots, which put nothing in front of a.
    bool first_active;  // of the spot put in front, if any
    bool a_same, b_same;
  };
  const Case cases[] = {
      {"switched-off spot in front", 7, std::nullopt, {off, a, b}, false, true, true},
      {"negative opacity is active", 7, std::nullopt, {negative, a, b}, true, false, false},
      {"opacity under 0.005", 7, std::nullopt, {faint, a, b}, false, true, true},
      {"radius 0", 7, std::nullopt, {no_radius, a, b}, false, true, true},
      {"no points", 7, std::nullopt, {no_points, a, b}, false, true, true},
      {"radius not a number", 7, std::nullopt, {nan_radius, a, b}, true, false, false},
      {"first spot moved", 7, std::nullopt, {moved_a, b}, true, false, false},
      {"second spot's source moved", 7, std::nullopt, {a, moved_b}, true, true, false},
      {"another frame", 8, std::nullopt, {a, b}, true, false, false},
      {"a guide from 5 %", 7, std::pair{none, 0.05f}, {a, b}, true, false, false},
  };
  for (const Case& c : cases) {
    const auto keys = retouch::spot_keys(c.frame, c.guide, c.spots);
    // Spots a and b, or their moved forms, are the last two of each list, so a sits at index 1
    // when a spot is put in front and at 0 otherwise.
    const std::size_t first = c.spots.size() - 2;
    if (first == 1) {
      EXPECT_EQ(keys[0].has_value(), c.first_active) << c.what;
    }
    EXPECT_EQ(keys[first] == base[0], c.a_same) << c.what;
    EXPECT_EQ(keys[first + 1] == base[1], c.b_same) << c.what;
  }
  // Either guide threshold makes its own keys.
  EXPECT_NE(retouch::spot_keys(7, std::pair{none, 0.05f}, {a}), retouch::spot_keys(7, std::pair{none, 0.0f}, {a}));
}

TEST(Retouch, SpotsThatPaintNothingLeaveTheFrameAlone) {
  const RgbImage noise = test::noise(160, 120, 4);
  // The offset is 40 px on this 160 px wide noise, so the spot would visibly change pixels if it
  // were painted.
  Spot off = spot(1, RetouchKind::Clone, 0.5f, 0.5f, 0.1f);
  off.source = {0.25f, 0.0f};
  off.off = true;
  Spot negative = off;
  negative.off = false;
  // Such a spot still gets a key, as KeyChain expects, yet painting it must not alter a byte.
  negative.opacity = -0.5f;
  Spot clone_home = spot(3, RetouchKind::Clone, 0.5f, 0.5f, 0.1f);
  Spot heal_home = spot(4, RetouchKind::Heal, 0.5f, 0.5f, 0.1f);
  // A soft edge blends the result with the frame, and healing a place from itself must come out
  // exact there too.
  heal_home.feather = 0.5f;
  struct Case {
    const char* what;
    RgbImage frame;
    std::vector<Spot> spots;
  };
  // Switched on, so in the last case it is the narrow frame and not the switch that keeps the
  // pixels unchanged.
  Spot on = off;
  on.off = false;
  const Case cases[] = {
      {"switched off", noise, {off}},
      {"negative opacity", noise, {negative}},
      {"clone from its own place", noise, {clone_home}},
      {"heal from its own place", noise, {heal_home}},
      {"frame 3 px wide", test::noise(3, 100, 4), {on}},
  };
  for (const Case& c : cases) {
    RgbImage f = c.frame;
    retouch::apply_cached(f, c.spots, std::nullopt, std::nullopt);
    EXPECT_EQ(f, c.frame) << c.what;
  }
}

TEST(Retouch, WholePixelCloneCopiesBytes) {
  const RgbImage before = test::noise(200, 160, 9);
  RgbImage f = before;
  Spot s = spot(1, RetouchKind::Clone, 0.5f, 0.5f, 0.125f);  // 20 px around (100, 80)
  s.source = {0.125f, -0.0625f};                             // 25 px right, 10 px up
  retouch::apply_cached(f, {s}, std::nullopt, std::nullopt);
  for (std::uint32_t y = 0; y < 160; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      // Distance is taken from the pixel's centre. The ring from 19 to 20 px is left unchecked,
      // since pixels on the rim may be partly covered.
      const double d = std::hypot(x + 0.5 - 100.0, y + 0.5 - 80.0);
      if (d < 19.0) {
        // Compared with the untouched copy because the two circles overlap: their centres are
        // about 27 px apart and each has a radius of 20 px. A clone that read pixels it had
        // already written would fail here.
        ASSERT_TRUE(std::equal(f.at(x, y), f.at(x, y) + 3, before.at(x + 25, y - 10))) << x << "," << y;
      } else if (d >= 20.0) {
        ASSERT_TRUE(std::equal(f.at(x, y), f.at(x, y) + 3, before.at(x, y))) << x << "," << y;
      }
    }
  // A source beyond the frame repeats the edge pixels.
  RgbImage edge = before;
  Spot out = spot(2, RetouchKind::Clone, 0.9f, 0.5f, 0.0625f);  // around (180, 80)
  out.source = {0.25f, 0.0f};                                   // 50 px right: past the edge
  retouch::apply_cached(edge, {out}, std::nullopt, std::nullopt);
  // The centre would read column 230 of a 200 px wide frame, so it gets column 199 of the same
  // row.
  EXPECT_TRUE(std::equal(edge.at(180, 80), edge.at(180, 80) + 3, before.at(199, 80)));
}

TEST(Retouch, HealKeepsTheToneOfThePlaceAndTheTextureOfTheSource) {
  // Left half: flat mid grey; right half: a brighter checker. Healing a
  // spot on the left from the right brings the checker's texture at the
  // left's level.
  RgbImage f = test::constant(200, 100, {100, 100, 100});
  // Cells are 2 px wide with values 220 and 140, a mean of 180 against the flat 100 on the left.
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 100; x < 200; ++x) std::fill_n(f.at(x, y), 3, ((x / 2 + y / 2) % 2) ? 220 : 140);
  Spot s = spot(1, RetouchKind::Heal, 0.25f, 0.5f, 0.1f);  // 10 px around (50, 50)
  s.source = {0.5f, 0.0f};
  retouch::apply_cached(f, {s}, std::nullopt, std::nullopt);
  double sum = 0, lo = 255, hi = 0;
  // The 10x10 window lies wholly inside the spot: its corner pixels are about 6.4 px from the
  // centre, and the radius is 10.
  for (std::uint32_t y = 45; y < 55; ++y)
    for (std::uint32_t x = 45; x < 55; ++x) {
      const double v = f.at(x, y)[0];
      sum += v, lo = std::min(lo, v), hi = std::max(hi, v);
    }
  // A plain copy of the source would average about 180 and fail this, while an untouched place
  // would have no spread and fail the next check.
  EXPECT_NEAR(sum / 100.0, 100.0, 6.0) << "the tone of the place";
  EXPECT_GT(hi - lo, 60.0) << "the texture of the source";
}

std::atomic<int> g_fills{0};
std::atomic<int> g_guided{0};
// Stands in for the real fill and counts its calls, and separately those given a guide. The result
// has three floats for each pixel of the box.
std::vector<float> counting_fill(const RgbImage&, const retouch::Box& box, const std::vector<float>&,
                                 inpaint::Guide* guide, float) {
  ++g_fills;
  if (guide) ++g_guided;
  return std::vector<float>(std::size_t{box.width()} * box.height() * 3, 0.5f);
}

TEST(Retouch, RemoveFillsAreComputedOnceAndReusedWhileTheirKeyHolds) {
  retouch::testing::RemoveFillOverride fake(counting_fill);
  const RgbImage frame = test::noise(300, 200, 1);
  const auto shared = std::make_shared<retouch::SharedFills>();
  const retouch::FillsKey cache{shared, 42};
  const Spot a = spot(1, RetouchKind::Remove, 0.3f, 0.3f), b = spot(2, RetouchKind::Remove, 0.7f, 0.7f);
  // Each render starts from a fresh copy of the same frame, so only the spots and the cache key
  // differ between calls.
  auto render = [&](const std::vector<Spot>& spots, std::optional<retouch::FillsKey> c) {
    RgbImage f = frame;
    retouch::apply_cached(f, spots, c, std::nullopt);
    return f;
  };
  // The counters are shared with the other tests and add up from here on, so each expected value
  // below is a running total.
  g_fills = 0;
  const RgbImage first = render({a, b}, cache);
  EXPECT_EQ(g_fills, 2);
  EXPECT_EQ(render({a, b}, cache), first);
  EXPECT_EQ(g_fills, 2) << "an equal render computes nothing";
  Spot moved_b = b;
  moved_b.points[0][1] = 0.72f;
  render({a, moved_b}, cache);
  EXPECT_EQ(g_fills, 3) << "moving the second recomputes only the second";
  Spot moved_a = a;
  moved_a.points[0][0] = 0.32f;
  render({moved_a, moved_b}, cache);
  // The second spot is unchanged, but its key includes the first, whose fill alters the pixels it
  // may draw on.
  EXPECT_EQ(g_fills, 5) << "moving the first recomputes both";
  render({moved_a, moved_b}, retouch::FillsKey{shared, 43});
  EXPECT_EQ(g_fills, 7) << "another frame";
  render({moved_a, moved_b}, std::nullopt);
  render({moved_a, moved_b}, std::nullopt);
  EXPECT_EQ(g_fills, 11) << "without a cache every render computes";
}

TEST(Retouch, TheGuideLeadsStrokesAsLargeAsItsThreshold) {
  retouch::testing::RemoveFillOverride fake(counting_fill);
  const RgbImage frame = test::noise(400, 200, 2);  // short side 200
  // Only the pointer matters: the counting filler checks that it was given a guide and does not
  // call guess.
  struct Guide final : inpaint::Guide {
    std::expected<Guess, std::string> guess(const std::vector<float>&, std::uint32_t, std::uint32_t,
                                            const std::vector<std::uint8_t>&) override {
      return std::unexpected(std::string("unused"));
    }
  } guide;
  // Extents: 2r over the short side, 3 % and 10 %.
  const Spot small = spot(1, RetouchKind::Remove, 0.25f, 0.5f, 0.015f), large = spot(2, RetouchKind::Remove, 0.75f, 0.5f, 0.05f);
  struct Case {
    const char* mode;
    retouch::GuideSetting setting;
    int guided;
  };
  // With threshold 0.05 only the 10 % spot is guided, with 0 both are, and without a setting
  // neither is. Both spots are filled in every mode.
  const Case cases[] = {{"auto", std::pair{&guide, 0.05f}, 1}, {"ai", std::pair{&guide, 0.0f}, 2}, {"patches", std::nullopt, 0}};
  for (const Case& c : cases) {
    g_fills = 0, g_guided = 0;
    RgbImage f = frame;
    retouch::apply_cached(f, {small, large}, std::nullopt, c.setting);
    EXPECT_EQ(g_fills, 2) << c.mode;
    EXPECT_EQ(g_guided, c.guided) << c.mode;
  }
}

TEST(Retouch, TheLeastRecentlyUsedFillLeavesFirst) {
  retouch::Fills fills;
  for (std::uint64_t k = 0; k < 256; ++k) fills.store(k, {float(k)});
  // Taking an entry marks it as used but leaves it in the store, as the later check for key 0
  // shows.
  ASSERT_TRUE(fills.take(0));  // 0 is now the most recent; 1 the least
  fills.store(5, {55.0f});     // a known key keeps its place
  fills.store(1000, {1.0f});   // the 257th
  EXPECT_EQ(fills.size(), 256u);
  EXPECT_FALSE(fills.contains(1));
  EXPECT_TRUE(fills.contains(0));
  EXPECT_EQ(fills.take(5), std::vector<float>{55.0f});
  fills.store(1001, {1.0f});
  // With 0 refreshed and 1 gone, key 2 was the least recently used when 1001 came in.
  EXPECT_FALSE(fills.contains(2));
  fills.clear();
  EXPECT_EQ(fills.size(), 0u);
  EXPECT_FALSE(fills.take(0));
}

TEST(Retouch, RemoveFillsTheSpotFromItsSurroundings) {
  // Horizontal bands 4 px high; a dark blot on them is removed and the
  // bands come back.
  RgbImage truth(240, 160);
  for (std::uint32_t y = 0; y < 160; ++y)
    for (std::uint32_t x = 0; x < 240; ++x) std::fill_n(truth.at(x, y), 3, (y / 4) % 2 ? 200 : 60);
  RgbImage f = truth;
  // The blot is 16x16 px around (120, 80). Its corners are about 11.3 px from the centre, so the
  // 12 px spot set below covers it whole.
  for (std::uint32_t y = 72; y < 88; ++y)
    for (std::uint32_t x = 112; x < 128; ++x) std::fill_n(f.at(x, y), 3, 0);
  retouch::apply_cached(f, {spot(1, RetouchKind::Remove, 0.5f, 0.5f, 0.075f)}, std::nullopt, std::nullopt);
  double err = 0;
  for (std::uint32_t y = 72; y < 88; ++y)
    for (std::uint32_t x = 112; x < 128; ++x) err += std::abs(f.at(x, y)[0] - truth.at(x, y)[0]);
  // The mean error over the 256 blot pixels must stay under 12.75 levels. Leaving the blot black
  // would score 130, the mean of the 60 and 200 bands.
  EXPECT_LT(err / 256.0, 0.05 * 255);
}

}  // namespace
}  // namespace lx_image
