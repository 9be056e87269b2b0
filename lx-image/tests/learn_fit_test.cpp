#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/learn/analyze.hpp"
#include "lx_image/learn/fit.hpp"
#include "lx_image/learn/geometry.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "test_frames.hpp"

namespace lx_image::learn {
namespace {

// How close registration must come: a quarter pixel of the finest level
// searched, as a fraction of a 600-pixel frame, and its last angle step.
constexpr float kPlaceTolerance = 0.01f;
constexpr float kAngleTolerance = 0.08f;
// The residual a fit may leave on a synthetic pair. Even the known edit on
// the true crop leaves about 1.0 of 255 on the pair of that test: the
// finished picture was rendered before it was resampled (twice) and the
// fit renders after, which differ on the softened edges.
constexpr float kSyntheticPairResidual = 1.5f;
// How near fitted element dials come to those the finished picture was made
// with: 2 % of a dial's span. The fit trades a little of them against
// exposure and contrast (about 1.5 off in that test).
constexpr float kElementTolerance = 4.0f;

RgbImage sized(const RgbImage& f, std::uint32_t w, std::uint32_t h) {
  return resize::resample(f, w, h, resize::Filter::Triangle);
}

TEST(Registration, CorrelationOfACopyIsOneAndOfAFlatPictureMinusOne) {
  const RgbImage frame = test::patches(300, 200);
  // The template's statistics are summed in 32-bit floats, the window's in
  // 64-bit ones: a copy correlates at 1 to about 1e-4.
  EXPECT_NEAR(geometry::correlate(frame, frame), 1.0f, 1e-4f);
  EXPECT_EQ(geometry::correlate(frame, test::constant(300, 200, {90, 90, 90})), -1.0f);
  EXPECT_EQ(geometry::correlate(RgbImage(), frame), -1.0f);
}

TEST(Registration, ACentreCropIsFound) {
  const RgbImage source = test::patches(600, 400);
  const lx_core::model::Crop centre{0.25f, 0.25f, 0.5f, 0.5f, 0.0f};
  const RgbImage finished = sized(engine::crop_rotated(source, centre), 240, 160);
  const geometry::Registration r = geometry::register_crop(source, finished, 300, 200);
  EXPECT_NEAR(r.x, 0.25f, kPlaceTolerance);
  EXPECT_NEAR(r.y, 0.25f, kPlaceTolerance);
  EXPECT_EQ(r.w, 0.5f);
  EXPECT_EQ(r.h, 0.5f);
  EXPECT_NEAR(r.angle_deg, 0.0f, kAngleTolerance);
  EXPECT_GT(r.peak, 0.9f);
}

TEST(Registration, AStraightenedCropIsFoundWithItsAngle) {
  const RgbImage source = test::patches(600, 400);
  const lx_core::model::Crop crop{0.2f, 0.3f, 0.5f, 0.5f, 2.0f};
  const RgbImage finished = engine::crop_rotated(source, crop);
  const geometry::Registration r = geometry::register_crop(source, finished, finished.width, finished.height);
  EXPECT_NEAR(r.angle_deg, 2.0f, kAngleTolerance);
  EXPECT_NEAR(r.x, 0.2f, kPlaceTolerance);
  EXPECT_NEAR(r.y, 0.3f, kPlaceTolerance);
  EXPECT_GT(r.peak, 0.8f);
}

TEST(Registration, TheBaselineOfARun) {
  struct Case {
    std::vector<std::array<float, 2>> ratios;
    float expected;
  };
  const Case cases[] = {
      {{{0.5f, 0.5f}, {0.5f, 0.4f}, {0.498f, 0.3f}, {0.3f, 0.3f}}, (0.5f + 0.5f + 0.498f) / 3.0f},
      {{{1.5f, 1.5f}, {1.03f, 1.0f}}, 1.0f},
      {{}, 1.0f},
      {{{0.5f, NAN}}, 0.5f},
      {{{1.01f, 1.0f}}, 1.0f},  // capped at 1
  };
  for (const Case& c : cases) EXPECT_NEAR(geometry::learn_baseline(c.ratios), c.expected, 1e-6f);
}

TEST(FitEngine, ResidualsOfTheirUnit) {
  const RgbImage a = test::constant(8, 8, {128, 128, 128});
  const RgbImage b = test::constant(8, 8, {129, 129, 129});
  EXPECT_EQ(fit::rmse(a, a), 0.0f);
  EXPECT_NEAR(fit::rmse(a, b), 0.948f, 0.002f);
  EXPECT_EQ(fit::rmse(a, test::constant(8, 9, {128, 128, 128})), std::numeric_limits<float>::infinity());
}

// A renderer that keeps its stages gives, edit after edit, the bytes and
// the scores of rendering each edit from scratch. The edits change one
// stage at a time and some go back, so every kept stage is both reused and
// made again; with and without the problem's prepared look and target. The
// frame's rows do not fill a whole number of the luma score's bands.
TEST(FitEngine, ARendererGivesTheRenderingAndScoresOfEachEditFromScratch) {
  using lx_core::model::EditParams;
  fit::Problem problem;
  problem.source = test::scene(96, 70);
  EditParams made;
  made.ev = 0.3f;
  made.contrast = 15.0f;
  problem.finished = engine::develop_cpu(problem.source, made, std::nullopt);
  for (std::size_t i = 0; i < problem.finished.pixel_count(); ++i) {
    const std::uint8_t* p = problem.finished.data.data() + 3 * i;
    problem.target_luma.push_back(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
  }
  camera_look::LookLut look;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i)
      look.curves[c][i] = static_cast<std::uint8_t>(i + (c + 1) * i * (255 - i) / 2000);  // lifted middles
  look.grid.emplace();
  look.grid->cells.resize(camera_look::kGridCells);
  for (std::size_t i = 0; i < camera_look::kGridCells; ++i)
    look.grid->cells[i] = {static_cast<std::int16_t>(lx_core::random::mix32(i) % 13 - 6),
                           static_cast<std::int16_t>(i % 9 - 4), static_cast<std::int16_t>(3 - i % 7)};
  problem.look = &look;
  problem.asshot_wb = std::pair{5200.0f, 4.0f};
  Mask low(96, 70), high(96, 70);
  for (std::uint32_t y = 0; y < 70; ++y)
    for (std::uint32_t x = 0; x < 96; ++x) {
      low.data[std::size_t{y} * 96 + x] = y > 40 ? 255 : 0;
      high.data[std::size_t{y} * 96 + x] = y < 20 ? 230 : 0;
    }
  problem.water = low;
  problem.air = high;

  struct Step {
    const char* name;
    std::function<void(EditParams&)> change;
  };
  const Step steps[] = {
      {"the start", [](EditParams&) {}},
      {"the same edit", [](EditParams&) {}},
      {"exposure", [](EditParams& e) { e.ev = 0.4f; }},
      {"dehaze", [](EditParams& e) { e.dehaze = 30.0f; }},
      {"negative dehaze", [](EditParams& e) { e.dehaze = -20.0f; }},
      {"clarity", [](EditParams& e) { e.clarity = 25.0f; }},
      {"negative clarity", [](EditParams& e) { e.clarity = -40.0f; }},
      {"blacks", [](EditParams& e) { e.blacks = 12.0f; }},
      {"whites too small to change a table", [](EditParams& e) { e.whites = -0.001f; }},
      {"midtones", [](EditParams& e) { e.midtones = 20.0f; }},
      {"colour", [](EditParams& e) { e.wb_temp = 4800.0f, e.wb_tint = 8.0f, e.vibrance = 15.0f, e.saturation = -10.0f; }},
      {"zones", [](EditParams& e) { e.highlights = -30.0f, e.shadows = 25.0f; }},
      {"dehaze off", [](EditParams& e) { e.dehaze = 0.0f; }},
      {"dehaze back", [](EditParams& e) { e.dehaze = 30.0f; }},
      {"exposure back", [](EditParams& e) { e.ev = 0.0f; }},
      {"half the look", [](EditParams& e) { e.camera_look = 50.0f; }},
      {"the whole look", [](EditParams& e) { e.camera_look = 100.0f; }},
      {"elements", [](EditParams& e) { e.elements.water = 40.0f, e.elements.air = -30.0f; }},
      {"details", [](EditParams& e) { e.details.midtones.detail = 30.0f; }},
      {"contrast not a number", [](EditParams& e) { e.contrast = std::nanf(""); }},
      {"contrast", [](EditParams& e) { e.contrast = 10.0f; }},
      {"clarity off, negative zero dehaze", [](EditParams& e) { e.clarity = 0.0f, e.dehaze = -0.0f; }},
  };
  for (const bool prepared : {false, true}) {
    fit::Problem p = problem;
    if (prepared) p.prepare(100.0f);
    fit::Renderer renderer(p);
    EditParams e;
    e.camera_look = 100.0f;
    for (const Step& step : steps) {
      step.change(e);
      const std::string where = std::string(step.name) + (prepared ? ", prepared" : "");
      EXPECT_EQ(renderer.render(e), fit::render(p, e)) << where;
      for (const bool luma : {true, false})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(renderer.cost(e, luma, {})),
                  std::bit_cast<std::uint32_t>(p.cost(e, luma, {})))
            << where << (luma ? ", luma score" : ", colour score");
    }
  }
}

// The search as plainly as it can be written: one score after another
// through Problem::cost, the pair grid in its order, coordinate descent
// with Brent's minimiser per knob.
float plain_descend(const fit::Problem& p, lx_core::model::EditParams& edit, std::span<const fit::Knob> knobs, bool luma,
                    std::uint8_t mode, unsigned passes, std::uint32_t& evals) {
  const auto score = [&](const lx_core::model::EditParams& e) {
    ++evals;
    return p.cost(e, luma, knobs);
  };
  const auto named = [&](std::string_view name) -> const fit::Knob* {
    for (const auto& k : knobs)
      if (k.name == name) return &k;
    return nullptr;
  };
  float best = score(edit);
  const std::pair<std::string_view, std::string_view> pairs[] = {{"ev", "contrast"}, {"wb_temp", "wb_tint"},
                                                                 {"vibrance", "saturation"}, {"dehaze", "clarity"},
                                                                 {"ev", "dehaze"}, {"ev", "elements.air"}};
  for (std::size_t row = 0; row < std::size(pairs) && p.options.pair_grid; ++row) {
    const fit::Knob *k1 = named(pairs[row].first), *k2 = named(pairs[row].second);
    if (!k1 || !k2 || !(mode == 0 || (mode == 1 && (row == 1 || row == 2 || row == 4)))) continue;
    const int G = p.options.fast ? 6 : 8;
    const auto value = [&](const fit::Knob* k, int i) { return k->lo + (k->hi - k->lo) * float(i) / float(G); };
    std::optional<std::pair<float, float>> found;
    lx_core::model::EditParams work = edit;
    for (int i = 0; i <= G; ++i)
      for (int j = 0; j <= G; ++j) {
        k1->set(work, value(k1, i));
        k2->set(work, value(k2, j));
        if (const float s = score(work); s < best) best = s, found = std::pair{value(k1, i), value(k2, j)};
      }
    if (found) k1->set(edit, found->first), k2->set(edit, found->second);
  }
  for (unsigned pass = 0; pass < passes; ++pass)
    for (const fit::Knob& k : knobs) {
      constexpr float g = 0.381966f;
      lx_core::model::EditParams work = edit;
      float a = k.lo, b = k.hi;
      const float tol = std::max(std::fabs(k.hi - k.lo) * 0.001f, 1e-6f);
      float x = k.lo + g * (k.hi - k.lo);
      k.set(work, x);
      float fx = score(work), w = x, v = x, fw = fx, fv = fx, d = 0.0f, e = 0.0f;
      int stall = 0;
      for (int it = 0; it < (p.options.fast ? 7 : 11); ++it) {
        if (std::fabs(b - a) <= tol || stall > 2) break;
        const float m = (a + b) / 2.0f;
        bool parabolic = false;
        if (std::fabs(e) > tol) {
          const float r = (x - w) * (fx - fv);
          float q = (x - v) * (fx - fw);
          float pp = (x - v) * q - (x - w) * r;
          q = 2.0f * (q - r);
          if (q > 0.0f) pp = -pp;
          q = std::fabs(q);
          if (std::fabs(pp) < std::fabs(0.5f * q * e) && pp > q * (a - x) && pp < q * (b - x)) {
            e = d;
            d = pp / q;
            if (x + d - a < tol || b - (x + d) < tol) d = m >= x ? tol : -tol;
            parabolic = true;
          }
        }
        if (!parabolic) e = x < m ? b - x : a - x, d = g * e;
        const float u = std::clamp(std::fabs(d) >= tol ? x + d : (d > 0.0f ? x + tol : x - tol), a, b);
        k.set(work, u);
        const float fu = score(work);
        if (parabolic) stall = fx - fu > 0.01f ? 0 : stall + 1;
        if (fu <= fx) {
          (u < x ? b : a) = x;
          v = w, fv = fw, w = x, fw = fx, x = u, fx = fu;
        } else {
          (u < x ? a : b) = u;
          if (fu <= fw || w == x) v = w, fv = fw, w = u, fw = fu;
          else if (fu <= fv || v == x || v == w) v = u, fv = fu;
        }
      }
      if (fx < best) k.set(edit, x), best = fx;
    }
  return best;
}

// The search scores two edits side by side where it can, keeps each stage
// of its renderings and scores grid candidates concurrently: it still
// reaches the plain search's edit, best score and count, on luma and colour
// scores, with and without the grid, in both pair modes.
TEST(FitEngine, ASearchGivesThePlainSearchsEditScoreAndCount) {
  using lx_core::model::EditParams;
  fit::Problem problem;
  problem.source = test::scene(72, 50);
  EditParams made;
  made.ev = 0.4f, made.contrast = -12.0f, made.dehaze = 25.0f, made.clarity = -20.0f, made.wb_temp = 5600.0f;
  problem.finished = fit::render(problem, made);
  for (std::size_t i = 0; i < problem.finished.pixel_count(); ++i) {
    const std::uint8_t* px = problem.finished.data.data() + 3 * i;
    problem.target_luma.push_back(0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2]);
  }
  problem.prepare(0.0f);
  std::vector<fit::Knob> knobs{
      {"ev", [] { return 0.0f; }, [](const EditParams& e) { return e.ev; }, [](EditParams& e, float v) { e.ev = v; },
       -1.0f, 1.0f, 6.0f},
      {"contrast", [] { return 0.0f; }, [](const EditParams& e) { return e.contrast; },
       [](EditParams& e, float v) { e.contrast = v; }, -100.0f, 100.0f, 200.0f},
      {"dehaze", [] { return 0.0f; }, [](const EditParams& e) { return e.dehaze; },
       [](EditParams& e, float v) { e.dehaze = v; }, -100.0f, 100.0f, 200.0f},
      {"clarity", [] { return 0.0f; }, [](const EditParams& e) { return e.clarity; },
       [](EditParams& e, float v) { e.clarity = v; }, -100.0f, 100.0f, 200.0f},
      {"wb_temp", [] { return 6500.0f; }, [](const EditParams& e) { return e.wb_temp.value_or(6500.0f); },
       [](EditParams& e, float v) { e.wb_temp = v; }, 2500.0f, 11000.0f, 8500.0f},
      {"fixed", [] { return 0.0f; }, [](const EditParams& e) { return e.saturation; },
       [](EditParams& e, float v) { e.saturation = v; }, 5.0f, 5.0f, 200.0f},  // lo = hi: one point only
  };
  struct Case {
    bool luma, grid;
    std::uint8_t mode;
  } cases[] = {{true, true, 0}, {false, true, 1}, {false, false, 0}};
  for (const Case& c : cases) {
    fit::Problem p = problem;
    p.options.pair_grid = c.grid;
    EditParams mine, plain;
    std::uint32_t mine_evals = 0, plain_evals = 0;
    const float mine_best = fit::descend(p, mine, knobs, c.luma, c.mode, 2, mine_evals, {});
    const float plain_best = plain_descend(p, plain, knobs, c.luma, c.mode, 2, plain_evals);
    const auto where = ::testing::Message() << (c.luma ? "luma" : "colour") << (c.grid ? ", grid" : "") << ", mode "
                                            << int{c.mode};
    EXPECT_EQ(mine, plain) << where;
    for (const auto& k : knobs)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(k.get(mine)), std::bit_cast<std::uint32_t>(k.get(plain))) << where << k.name;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mine_best), std::bit_cast<std::uint32_t>(plain_best)) << where;
    EXPECT_EQ(mine_evals, plain_evals) << where;
  }
}

// A source and the finished picture made from it with a known edit by the
// fit's own rendering, straightened, cropped and shrunk.
struct SyntheticPair {
  LoadedPair pair;
  lx_core::model::EditParams edit;
  lx_core::model::Crop crop;
};

// `width` x 3/4 of it, its patches' edges about `soft` pixels wide, shrunk
// by `shrink` after the crop.
SyntheticPair synthetic(float ev, float angle, std::uint32_t width = 200, float shrink = 0.8f,
                        std::uint32_t soft = 4) {
  SyntheticPair s;
  s.pair.source = "/synthetic/IMG_1.jpg";
  s.pair.finished = "/synthetic/IMG_1-edit.jpg";
  // Patches softened to edges a few pixels wide, as a lens draws them: a
  // fraction of a pixel of registration then costs little residual.
  const std::uint32_t height = width * 3 / 4;
  s.pair.source_frame = sized(test::patches(width / soft, height / soft), width, height);
  s.edit.ev = ev;
  fit::Problem whole;
  whole.source = s.pair.source_frame;
  const RgbImage rendered = fit::render(whole, s.edit);
  s.crop = {0.15f, 0.2f, 0.6f, 0.6f, angle};
  const RgbImage cut = engine::crop_rotated(rendered, s.crop);
  s.pair.finished_frame = sized(cut, static_cast<std::uint32_t>(std::lround(cut.width * shrink)),
                                static_cast<std::uint32_t>(std::lround(cut.height * shrink)));
  return s;
}

TEST(Fit, ASyntheticPairGivesBackItsCropAngleAndExposure) {
  // As with photographs, both the crop (384 x 288) and the finished picture
  // (346 x 259, the crop's size to the pixel once scaled back) are shrunk to
  // the fit size, and the edges stay a few pixels wide at that size (8 here).
  const SyntheticPair s = synthetic(0.5f, 1.5f, 640, 0.9f, 12);
  const PairRecord r = analyze(s.pair, 0.9f, nullptr, {}, FitOptions{});
  ASSERT_TRUE(r.fit.reliable) << r.fit.rejected.value_or("");
  EXPECT_EQ(r.geometry.verdict, geometry::CropVerdict::Cropped);
  ASSERT_TRUE(r.geometry.crop.has_value());
  EXPECT_NEAR(r.geometry.crop->x, s.crop.x, kPlaceTolerance * 2);
  EXPECT_NEAR(r.geometry.crop->y, s.crop.y, kPlaceTolerance * 2);
  EXPECT_NEAR(r.geometry.crop->angle_deg, s.crop.angle_deg, kAngleTolerance);
  EXPECT_NEAR(r.fitted_edit.ev, s.edit.ev, 0.1f);
  EXPECT_LT(r.fit.rmse, kSyntheticPairResidual);
  EXPECT_EQ(r.geometry.baseline, 0.9f);
}

TEST(Fit, StagesRunInTheirOrder) {
  const SyntheticPair s = synthetic(0.4f, 0.0f);
  const RgbImage whole = s.pair.source_frame;
  const RgbImage finished = sized(s.pair.finished_frame, whole.width, whole.height);
  auto names = [](const fit::FitResult& r) {
    std::vector<std::string> out;
    for (const auto& [name, count] : r.trace) {
      EXPECT_GT(count, 0u) << name;
      out.push_back(name);
    }
    return out;
  };
  FitOptions fast;
  fast.fast = true;
  const fit::FitResult quick = fit::fit_traced(whole, finished, std::nullopt, nullptr, nullptr, {}, fast);
  EXPECT_EQ(names(quick), (std::vector<std::string>{"coarse", "veil", "endpoints", "zones", "shaping",
                                                    "endpoints-again", "colour", "polish", "tones"}));
  std::uint32_t total = 0;
  for (const auto& [name, count] : quick.trace) total += count;
  EXPECT_EQ(total, quick.evals);

  FitOptions bare = fast;
  bare.veil = false;
  bare.polish = false;
  bare.fixed_dehaze = 12.0f;
  const fit::FitResult fixed = fit::fit_traced(whole, finished, std::nullopt, nullptr, nullptr, {}, bare);
  EXPECT_EQ(names(fixed), (std::vector<std::string>{"coarse", "endpoints", "zones", "shaping", "endpoints-again",
                                                    "colour", "tones"}));
  EXPECT_EQ(fixed.edit.dehaze, 12.0f);
}

// With the job's options some stages run beside others: the two orders of
// the end points and tone zones, and the clarity recheck begun beside the
// polish before it is known to be wanted. The fit is still that of one
// thread, stage after stage: the same edit, residual, counts, trace and
// trace records in the same order, whether the recheck is taken up (a
// softened finish) or dropped (a crisper one).
TEST(Fit, StagesRunSideBySideGiveTheFitOfOneThread) {
  struct Case {
    const char* name;
    float clarity;
    bool rechecked;
  };
  const Case cases[] = {{"softened", -80.0f, true}, {"crisper", 60.0f, false}};
  for (const Case& c : cases) {
    fit::Problem whole;
    whole.source = sized(test::patches(24, 18), 96, 72);
    lx_core::model::EditParams made;
    made.ev = 0.3f;
    made.clarity = c.clarity;
    const RgbImage finished = fit::render(whole, made);
    struct Run {
      fit::FitResult result;
      std::vector<std::string> records;
    };
    auto run = [&](unsigned threads) {
      Run r;
      lx_core::log::ScopedCapture capture(lx_core::log::Filter(lx_core::log::Level::Trace));
      parallel::with_threads(threads, [&] {
        r.result = fit::fit_traced(whole.source, finished, std::nullopt, nullptr, nullptr, {}, FitOptions{});
      });
      for (const auto& e : (*capture).entries())
        if (e.level == lx_core::log::Level::Trace) r.records.push_back(e.message);
      return r;
    };
    const Run one = run(1), many = run(16);
    std::vector<std::string> names;
    std::uint32_t total = 0;
    for (const auto& [name, count] : many.result.trace) names.push_back(name), total += count;
    std::vector<std::string> expected{"coarse", "veil", "endpoints", "zones", "zones-swapped", "endpoints-swapped",
                                      "shaping", "endpoints-again", "colour", "polish"};
    if (c.rechecked) expected.push_back("clarity-recheck");
    expected.push_back("tones");
    EXPECT_EQ(names, expected) << c.name;
    EXPECT_EQ(total, many.result.evals) << c.name;
    EXPECT_EQ(one.result.trace, many.result.trace) << c.name;
    EXPECT_EQ(one.result.evals, many.result.evals) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one.result.rmse), std::bit_cast<std::uint32_t>(many.result.rmse)) << c.name;
    EXPECT_EQ(one.result.edit, many.result.edit) << c.name;
    EXPECT_FALSE(many.records.empty()) << c.name;
    EXPECT_EQ(one.records, many.records) << c.name;
  }
}

// Finds water in the bottom quarter and air in the top quarter of whatever
// frame it is shown (or nothing at all), and keeps the size of each frame.
class BandFinder final : public ElementFinder {
 public:
  explicit BandFinder(bool finds) : finds_(finds) {}
  Found find(const RgbImage& frame) const override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({frame.width, frame.height});
    }
    Found found;
    if (finds_) {
      found.water = band(frame, 3.0f / 4.0f, 1.0f);
      found.air = band(frame, 0.0f, 1.0f / 4.0f);
    }
    return found;
  }
  // Full between the two fractions of the frame's height, empty elsewhere.
  static Mask band(const RgbImage& frame, float top, float bottom) {
    Mask m(frame.width, frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      const float at = (static_cast<float>(y) + 0.5f) / static_cast<float>(frame.height);
      if (at >= top && at < bottom) std::fill_n(m.data.begin() + std::size_t{y} * frame.width, frame.width, 255);
    }
    return m;
  }
  std::vector<std::array<std::uint32_t, 2>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  bool finds_;
  mutable std::mutex mutex_;
  mutable std::vector<std::array<std::uint32_t, 2>> shown_;
};

// With a finder that finds water and air, the fit learns their dials: the
// "elements" stage runs after the veil and the polish searches the element
// dials too. Every dial's search first asks the cancellation check, so the
// elements add 4 questions per pass in their stage and 4 in the polish.
// The finder is asked once, about the fit-size source. A finder that finds
// nothing, like none at all, skips the stage and leaves every element dial
// at 0; earth, which is never found, stays at 0 in every case.
TEST(Fit, TheElementDialsAreLearnedWhereTheFinderFindsElements) {
  // A 512 x 128 source, fitted at 256 x 64; the finished picture is made
  // at that size, with the finder's masks.
  const RgbImage source = sized(test::patches(64, 16), 512, 128);
  fit::Problem small;
  small.source = sized(source, 256, 64);
  small.water = BandFinder::band(small.source, 3.0f / 4.0f, 1.0f);
  small.air = BandFinder::band(small.source, 0.0f, 1.0f / 4.0f);
  lx_core::model::EditParams made;
  made.ev = 0.3f;
  made.elements.water = 40.0f;
  made.elements.air = -35.0f;
  const RgbImage finished = fit::render(small, made);

  struct Case {
    const char* name;
    std::optional<bool> finds;  // absent: no finder at all
  };
  const Case cases[] = {{"water and air", true}, {"nothing found", false}, {"no finder", std::nullopt}};
  for (const Case& c : cases) {
    const BandFinder finder(c.finds.value_or(false));
    std::atomic<int> asked{0};
    // The job's options; without the clarity recheck, which may ask the
    // check a varying number of times before it is dropped.
    FitOptions options;
    options.clarity_recheck = false;
    const fit::FitResult r = fit::fit_traced(source, finished, std::nullopt, nullptr, c.finds ? &finder : nullptr,
                                             [&] { return ++asked, false; }, options);
    std::vector<std::string> names;
    for (const auto& [name, count] : r.trace) names.push_back(name);
    std::vector<std::string> expected{"coarse", "veil", "endpoints", "zones", "zones-swapped", "endpoints-swapped",
                                      "shaping", "endpoints-again", "colour", "polish"};
    const bool found = c.finds.value_or(false);
    expected.push_back("tones");
    if (found) expected.insert(expected.begin() + 2, "elements");
    EXPECT_EQ(names, expected) << c.name;
    // Two passes over coarse 4, veil 2, endpoints 3, zones 3, both swapped
    // 3 + 3, shaping 2, endpoints-again 3 and polish 11, three over colour
    // 4, and once before the tone samples; the elements add 4 in their
    // stage and 4 in the polish, twice.
    EXPECT_EQ(asked.load(), found ? 97 : 81) << c.name;
    if (c.finds) {
      EXPECT_EQ(finder.shown(), (std::vector<std::array<std::uint32_t, 2>>{{256, 64}})) << c.name;
    }
    EXPECT_EQ(r.edit.elements.earth, 0.0f) << c.name;
    if (found) {
      EXPECT_NEAR(r.edit.elements.water, made.elements.water, kElementTolerance) << c.name;
      EXPECT_NEAR(r.edit.elements.air, made.elements.air, kElementTolerance) << c.name;
      EXPECT_NEAR(r.edit.ev, made.ev, 0.1f) << c.name;
    } else {
      EXPECT_EQ(r.edit.elements.water, 0.0f) << c.name;
      EXPECT_EQ(r.edit.elements.air, 0.0f) << c.name;
    }
  }
}

TEST(Fit, ACancelledFitStillAnswersAnEdit) {
  const SyntheticPair s = synthetic(0.4f, 0.0f);
  FitOptions fast;
  fast.fast = true;
  const fit::FitResult r = fit::fit_traced(s.pair.source_frame, s.pair.finished_frame, std::nullopt, nullptr, nullptr,
                                           [] { return true; }, fast);
  EXPECT_TRUE(std::isfinite(r.rmse));
  EXPECT_FALSE(r.trace.empty());
}

TEST(Fit, TheResultIsTheSameOnOneThreadAndOnMany) {
  const SyntheticPair s = synthetic(0.6f, 1.0f);
  FitOptions options;
  options.fast = true;
  PairRecord one, many;
  parallel::with_threads(1, [&] { one = analyze(s.pair, 0.8f, nullptr, {}, options); });
  parallel::with_threads(16, [&] { many = analyze(s.pair, 0.8f, nullptr, {}, options); });
  EXPECT_EQ(one, many);
}

TEST(Analysis, SizesThatCannotBePlacedAreRejectedWithTheirText) {
  LoadedPair pair;
  pair.source = "/s.jpg";
  pair.finished = "/f.jpg";
  pair.source_frame = test::scene(90, 60);
  FitOptions fast;
  fast.fast = true;
  pair.finished_frame = test::scene(120, 90);
  PairRecord big = analyze(pair, 1.0f, nullptr, {}, fast);
  EXPECT_EQ(big.fit.rejected, "dimensions 120×90 do not fit inside 90×60");
  EXPECT_EQ(big.geometry.verdict, geometry::CropVerdict::Unresolved);
  EXPECT_FALSE(big.fit.reliable);

  pair.finished_frame = test::scene(45, 75);
  PairRecord turned = analyze(pair, 1.0f, nullptr, {}, fast);
  EXPECT_EQ(turned.fit.rejected, "finished file only fits the frame transposed - orientation mismatch");
  EXPECT_EQ(turned.geometry.verdict, geometry::CropVerdict::Cropped);
  EXPECT_FALSE(turned.geometry.crop.has_value());
  EXPECT_EQ(turned.geometry.peak_correlation, 0.0f);

  pair.finished_frame = test::constant(90, 60, {100, 100, 100});
  PairRecord flat = analyze(pair, 0.0f, nullptr, {}, fast);
  ASSERT_TRUE(flat.fit.rejected.has_value());
  EXPECT_TRUE(flat.fit.rejected->starts_with("the finished file does not look like this frame (gradient correlation"))
      << *flat.fit.rejected;
  EXPECT_EQ(flat.geometry.baseline, 0.0f);  // written as given, used as 1
  EXPECT_EQ(flat.geometry.verdict, geometry::CropVerdict::FullFrame);
}

// A source without pixels leaves the fit no rendering of the finished
// picture's size, so its residual is infinite: the record keeps the largest
// finite float instead, stays rejected, and writes and reads back.
TEST(Analysis, AnInfiniteResidualIsKeptAsTheLargestFiniteOne) {
  LoadedPair pair;
  pair.source = "/s.jpg";
  pair.finished = "/f.jpg";
  pair.finished_frame = test::scene(2, 2);
  FitOptions fast;
  fast.fast = true;
  ASSERT_EQ(fit::fit_traced(pair.source_frame, pair.finished_frame, std::nullopt, nullptr, nullptr, {}, fast).rmse,
            std::numeric_limits<float>::infinity());
  const PairRecord r = analyze(pair, 1.0f, nullptr, {}, fast);
  EXPECT_EQ(r.fit.rmse, std::numeric_limits<float>::max());
  EXPECT_FALSE(r.fit.reliable);
  ASSERT_TRUE(r.fit.rejected.has_value());
  EXPECT_TRUE(
      r.fit.rejected->starts_with("the finished file does not look like this frame (gradient correlation -1.00)"))
      << *r.fit.rejected;
  const auto text = r.to_json_bytes();
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  const auto back = PairRecord::from_json(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace lx_image::learn
