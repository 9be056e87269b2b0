// Guided patch filling: texture comes back from the window itself, the same
// bytes on every run and thread count, and a guide that fails or answers
// nonsense is logged and left out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lx_core/log.hpp"
#include "lx_image/inpaint.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image {
namespace {

struct Window {
  std::uint32_t w, h;
  std::vector<float> px;
  std::vector<std::uint8_t> hole;
};

// Vertical stripes 4 px wide (dark and light, with a faint tint), and a
// square hole of `side` px in the middle.
Window stripes(std::uint32_t w, std::uint32_t h, std::uint32_t side) {
  Window win{w, h, std::vector<float>(std::size_t{w} * h * 3), std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float v = (x / 4) % 2 == 0 ? 0.15f : 0.85f;
      float* p = win.px.data() + (std::size_t{y} * w + x) * 3;
      p[0] = v, p[1] = v * 0.9f, p[2] = v * 0.8f;
      const bool in = x >= (w - side) / 2 && x < (w + side) / 2 && y >= (h - side) / 2 && y < (h + side) / 2;
      win.hole[std::size_t{y} * w + x] = in ? 1 : 0;
    }
  return win;
}

// Blots out the hole so a fill cannot pass by keeping what was there.
std::vector<float> blotted(const Window& w) {
  std::vector<float> px = w.px;
  for (std::size_t i = 0; i < w.hole.size(); ++i)
    if (w.hole[i]) px[i * 3] = 1.0f, px[i * 3 + 1] = 0.0f, px[i * 3 + 2] = 1.0f;
  return px;
}

class ScriptedGuide final : public inpaint::Guide {
 public:
  std::expected<Guess, std::string> answer;
  int calls = 0;
  explicit ScriptedGuide(std::expected<Guess, std::string> a) : answer(std::move(a)) {}
  std::expected<Guess, std::string> guess(const std::vector<float>&, std::uint32_t, std::uint32_t,
                                          const std::vector<std::uint8_t>&) override {
    ++calls;
    return answer;
  }
};

TEST(Inpaint, StripesComeBackAcrossA20PixelHole) {
  const Window w = stripes(96, 96, 20);
  const std::vector<float> out = inpaint::fill_guided(blotted(w), w.w, w.h, w.hole, nullptr);
  double err = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < w.hole.size(); ++i) {
    if (!w.hole[i]) {
      for (int k = 0; k < 3; ++k) ASSERT_EQ(out[i * 3 + k], w.px[i * 3 + k]) << "known pixel " << i << " changed";
      continue;
    }
    for (int k = 0; k < 3; ++k) err += std::fabs(out[i * 3 + k] - w.px[i * 3 + k]);
    n += 3;
  }
  EXPECT_LT(err / static_cast<double>(n), 0.05);
}

TEST(Inpaint, SameValuesOnEveryRunAndAtOneAndSixteenThreads) {
  Window w = stripes(120, 90, 24);
  // Some texture across the stripes too, so matches are not all alike.
  for (std::size_t i = 0; i < w.px.size(); i += 3) w.px[i + 1] += static_cast<float>((i * 2654435761u) % 97) / 970.0f;
  std::vector<float> one, again, many;
  parallel::with_threads(1, [&] { one = inpaint::fill_guided(w.px, w.w, w.h, w.hole, nullptr); });
  parallel::with_threads(1, [&] { again = inpaint::fill_guided(w.px, w.w, w.h, w.hole, nullptr); });
  parallel::with_threads(16, [&] { many = inpaint::fill_guided(w.px, w.w, w.h, w.hole, nullptr); });
  EXPECT_EQ(one, again);
  EXPECT_EQ(one, many);
}

TEST(Inpaint, WindowsItCannotWorkOnComeBackUnchanged) {
  const Window narrow = stripes(6, 100, 4);
  EXPECT_EQ(inpaint::fill_guided(narrow.px, 6, 100, narrow.hole, nullptr), narrow.px);
  Window whole = stripes(40, 40, 0);
  EXPECT_EQ(inpaint::fill_guided(whole.px, 40, 40, whole.hole, nullptr), whole.px) << "no hole";
  const Window w = stripes(40, 40, 8);
  EXPECT_EQ(inpaint::fill_guided(w.px, 40, 41, w.hole, nullptr), w.px) << "sizes disagree";
}

TEST(Inpaint, AFailingGuideIsLoggedAndLeftOut) {
  const Window w = stripes(64, 64, 16);
  const std::vector<float> plain = inpaint::fill_guided(blotted(w), w.w, w.h, w.hole, nullptr);
  struct Case {
    const char* what;
    std::expected<inpaint::Guide::Guess, std::string> answer;
    const char* logged;
  };
  const Case cases[] = {
      {"error", std::unexpected(std::string("model missing")), "inpainting guide failed (model missing); filling unguided"},
      {"short answer", inpaint::Guide::Guess{std::vector<float>(30, 0.5f), 1.0f},
       "inpainting guide answered 10 pixels at detail 1 for a 64x64 window; filling unguided"},
      {"detail not finite", inpaint::Guide::Guess{std::vector<float>(64 * 64 * 3, 0.5f), NAN},
       "for a 64x64 window; filling unguided"},
  };
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture cap;
    ScriptedGuide guide(c.answer);
    EXPECT_EQ(inpaint::fill_guided(blotted(w), w.w, w.h, w.hole, &guide), plain) << c.what;
    EXPECT_EQ(guide.calls, 1);
    EXPECT_TRUE((*cap).contains(lx_core::log::Level::Warn, "lx_image::inpaint", c.logged)) << c.what;
  }
}

TEST(Inpaint, TheGuideTakesOverAtTheLevelItsDetailResolves) {
  // 200 px: levels of 200, 100, 50 and 25.
  const Window w = stripes(200, 200, 30);
  struct Case {
    float detail;
    int level;
  };
  const Case cases[] = {{0.5f, 0}, {1.0f, 0}, {1.5f, 1}, {3.0f, 2}, {4.0f, 2}, {1000.0f, 3}};
  const std::string took = "took over at pyramid level ";
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture cap;
    ScriptedGuide guide(inpaint::Guide::Guess{w.px, c.detail});
    inpaint::fill_guided(blotted(w), w.w, w.h, w.hole, &guide);
    bool found = false;
    for (const auto& e : (*cap).entries())
      if (const auto at = e.message.find(took); e.level == lx_core::log::Level::Debug && at != std::string::npos) {
        found = true;
        EXPECT_EQ(e.message.substr(at + took.size(), 7), std::to_string(c.level) + " of 4,") << "detail " << c.detail;
      }
    EXPECT_TRUE(found) << "detail " << c.detail;
  }
}

TEST(Inpaint, AGuideAnswerLaysOutTheHoleWhereNothingIsKnown) {
  // Every pixel a hole: no patch to copy at any level, so a detailed answer
  // comes back as it is, and without a guide a single level keeps its own.
  Window w = stripes(40, 40, 40);
  std::vector<float> answer(w.px.size());
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<float>(i % 7) / 7.0f;
  ScriptedGuide guide(inpaint::Guide::Guess{answer, 1.0f});
  EXPECT_EQ(inpaint::fill_guided(w.px, w.w, w.h, w.hole, &guide), answer);
  EXPECT_EQ(inpaint::fill_guided(w.px, w.w, w.h, w.hole, nullptr), w.px);
}

}  // namespace
}  // namespace lx_image
