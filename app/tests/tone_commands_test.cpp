#include "quillmere_lib/commands/tone.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "photo_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
using lx_image::RgbImage;
using testing::Ingested;

RgbImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage f(w, h);
  for (std::size_t i = 0; i < f.data.size(); i += 3) {
    f.data[i] = r;
    f.data[i + 1] = g;
    f.data[i + 2] = b;
  }
  return f;
}

float largest(const HistogramDto& h) {
  float m = 0;
  for (const auto* c : {&h.r, &h.g, &h.b})
    for (float v : *c) m = std::max(m, v);
  return m;
}

TEST(Histogram, SamplesEveryPixelUpTo600000AndThenEveryStep) {
  struct Case {
    std::uint32_t w, h, step;
  };
  const Case cases[] = {{1, 1, 1},         {999, 600, 1},       {1000, 600, 2},  {1500, 999, 2},
                        {1500, 1000, 3},   {2000, 1499, 3},     {3000, 999, 3},  {3000, 1000, 4},
                        {6000, 4000, 9},
                        {0, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(histogram_step(c.w, c.h), c.step) << c.w << "x" << c.h;

  // White where both coordinates are even, black elsewhere: sampling every
  // second pixel of every second row sees only white.
  auto checker = [](std::uint32_t w, std::uint32_t h) {
    RgbImage f(w, h);
    for (std::uint32_t y = 0; y < h; y += 2)
      for (std::uint32_t x = 0; x < w; x += 2) std::fill_n(f.at(x, y), 3, std::uint8_t{255});
    return f;
  };
  const HistogramDto two = histogram_of(checker(1000, 600));
  EXPECT_EQ(two.r[63], 1.0f);
  EXPECT_EQ(two.r[0], 0.0f);
  EXPECT_EQ(two.p01, 1.0f);
  const HistogramDto one = histogram_of(checker(998, 600));
  EXPECT_EQ(one.r[0], 1.0f);  // three black pixels to each white one
  EXPECT_NEAR(one.r[63], 1.0f / 3.0f, 1e-6);
}

TEST(Histogram, UniformLevelsGiveTheirOwnPercentiles) {
  for (int v = 0; v < 256; ++v) {
    const HistogramDto h = histogram_of(filled(20, 10, v, v, v));  // 200 samples
    EXPECT_EQ(h.p01, v / 255.0f) << v;
    EXPECT_EQ(h.p99, v / 255.0f) << v;
    ASSERT_EQ(h.r.size(), 64u);
    ASSERT_EQ(h.g.size(), 64u);
    ASSERT_EQ(h.b.size(), 64u);
    EXPECT_EQ(h.r[v / 4], 1.0f);
  }
  // Under 100 samples the 1 % target is 0, reached at once.
  const HistogramDto few = histogram_of(filled(9, 10, 200, 200, 200));
  EXPECT_EQ(few.p01, 0.0f);
  EXPECT_EQ(few.p99, 200 / 255.0f);
  // The fullest bin of all three channels is 1.
  const HistogramDto colour = histogram_of(filled(40, 40, 255, 8, 128));
  EXPECT_EQ(largest(colour), 1.0f);
  EXPECT_EQ(colour.r[63], 1.0f);
  EXPECT_EQ(colour.g[2], 1.0f);
  // An empty frame: all zero.
  const HistogramDto none = histogram_of(RgbImage());
  EXPECT_EQ(largest(none), 0.0f);
}

// A library of one photograph and the dispatcher over it.
struct Toned : Ingested {
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  explicit Toned(const std::string& jpeg = testing::ramp_jpeg(960, 640)) : Ingested(8, jpeg) {
    dispatcher.manage(state);
  }
  std::string text(std::string_view name, const std::string& args) {
    return testing::reply_text(dispatcher, name, args);
  }
  std::string of(std::string_view name, std::string_view extra = "") {
    return text(name, fmt::format(R"({{"photoId":{}{}}})", id, extra));
  }
};

TEST(AutoTone, RefusesInItsOrder) {
  Toned lib;
  ASSERT_TRUE(lib.state);
  // The mode is read before anything else is looked at.
  EXPECT_EQ(lib.text("auto_tone", R"({"photoId":999})"),
            "<failure: invalid args `mode` for command `auto_tone`: command auto_tone missing required key mode>");
  // A missing photograph comes before the mode.
  EXPECT_EQ(lib.text("auto_tone", R"({"photoId":999,"mode":"stretch"})"), "<failure: no such photo>");
  // A photograph whose proxy opens: the mode.
  EXPECT_EQ(lib.of("auto_tone", R"(,"mode":"stretch")"), "<failure: unknown auto-tone mode: stretch>");
  // A proxy that cannot be made comes before the mode.
  std::filesystem::remove(lib.proxy());
  std::filesystem::remove(lib.card.path() / "IMG_0001.JPG");
  const std::string failed = lib.of("auto_tone", R"(,"mode":"stretch")");
  EXPECT_TRUE(failed.starts_with("<failure: ")) << failed;
  EXPECT_EQ(failed.find("unknown auto-tone mode"), std::string::npos) << failed;
}

TEST(AutoTone, ProposesOrDeclinesWithTheFiveDialsAndTheCurve) {
  Toned ramp;
  ASSERT_TRUE(ramp.state);
  for (std::string_view mode : {"fit", "balance"}) {
    auto r = testing::call_command(ramp.dispatcher, "auto_tone",
                                   fmt::format(R"({{"photoId":{},"mode":"{}"}})", ramp.id, mode));
    ASSERT_TRUE(r) << r.error();
    auto dto = json::from_value<AutoToneDto>(std::get<json::Value>(*r));
    ASSERT_TRUE(dto) << mode;
    const std::string text = json_text(std::get<json::Value>(*r));
    EXPECT_TRUE(text.starts_with(R"({"ev":)")) << text;
    EXPECT_NE(text.find(R"("curve":)"), std::string::npos) << text;
  }
  // A flat grey frame has no range to stretch: the current edit comes back.
  Toned flat(testing::jpeg_of(filled(300, 200, 120, 120, 120)));
  ASSERT_TRUE(flat.state);
  lx_core::model::EditParams e;
  e.ev = 0.25f;
  e.shadows = 10.0f;
  ASSERT_TRUE(flat.state->catalog()->set_edit({flat.id, e, lx_core::model::EditSource::User, std::nullopt}));
  EXPECT_EQ(flat.of("auto_tone", R"(,"mode":"fit")"),
            R"({"ev":0.25,"blacks":0.0,"whites":0.0,"shadows":10.0,"highlights":0.0,"curve":[],"declined":"this )"
            R"(frame's tones are all within a few percent of each other, so there is no range to stretch"})");
}

TEST(PhotoHistogram, MeasuresTheDevelopedProxy) {
  Toned flat(testing::jpeg_of(filled(300, 200, 90, 90, 90)));
  ASSERT_TRUE(flat.state);
  auto read = [&] {
    auto r = testing::call_command(flat.dispatcher, "photo_histogram", fmt::format(R"({{"photoId":{}}})", flat.id));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return json::from_value<HistogramDto>(std::get<json::Value>(*r)).value();
  };
  const HistogramDto plain = read();
  EXPECT_EQ(largest(plain), 1.0f);
  EXPECT_NEAR(plain.p01 * 255, 90, 2);
  EXPECT_EQ(plain.p01, plain.p99);
  // The stored edit is what gets measured.
  lx_core::model::EditParams brighter;
  brighter.ev = 1.0f;
  ASSERT_TRUE(flat.state->catalog()->set_edit({flat.id, brighter, lx_core::model::EditSource::User, std::nullopt}));
  EXPECT_GT(read().p01, plain.p01 + 0.1f);
  EXPECT_EQ(flat.text("photo_histogram", R"({"photoId":999})"), "<failure: no such photo>");
}

TEST(CameraLookStatus, FollowsTheLastFitAndForgetsItWithTheLibrary) {
  Toned lib;
  ASSERT_TRUE(lib.state);
  auto& images = lib.state->images();
  int fits = 0;
  lx_image::camera_look::LookHow next = lx_image::camera_look::LookHow::NoTarget;
  std::vector<std::filesystem::path> seen_targets;
  bool seen_rendered = false;
  images.set_look_fitter([&](bool already_rendered, const RgbImage& ours, const std::vector<std::filesystem::path>& t) {
    ++fits;
    seen_targets = t;
    seen_rendered = already_rendered;
    EXPECT_EQ(ours.width == 0, already_rendered);  // a rendered source is not copied for nothing
    lx_image::camera_look::Solved s;
    s.how = next;
    if (next == lx_image::camera_look::LookHow::Matched) s.look = lx_image::camera_look::LookLut{};
    return s;
  });

  EXPECT_EQ(lib.of("camera_look_status"), "null");
  // Neither the look nor the lens asked for: no fit, still null.
  lx_core::model::EditParams off;
  ASSERT_TRUE(lib.state->catalog()->set_edit({lib.id, off, lx_core::model::EditSource::User, std::nullopt}));
  ASSERT_EQ(lib.get("render", "px=200").status, 200);
  EXPECT_EQ(fits, 0);
  EXPECT_EQ(lib.of("camera_look_status"), "null");

  // The starting edit carries the look: the first render fits.
  ASSERT_TRUE(lib.state->catalog()->delete_edit(lib.id));
  ASSERT_EQ(lib.get("render", "px=200").status, 200);
  EXPECT_EQ(fits, 1);
  EXPECT_TRUE(seen_rendered);  // a JPEG is a rendered picture already
  EXPECT_EQ(seen_targets,
            (std::vector<std::filesystem::path>{lib.proxy(), lib.card.path() / "IMG_0001.JPG"}));
  EXPECT_EQ(lib.of("camera_look_status"), R"("no-target")");
  // Without a look cached, the next render fits again; one that finds a
  // look is remembered and not fitted again.
  next = lx_image::camera_look::LookHow::Matched;
  ASSERT_EQ(lib.get("render", "px=300").status, 200);
  EXPECT_EQ(lib.of("camera_look_status"), R"("matched")");
  ASSERT_EQ(lib.get("render", "px=400").status, 200);
  EXPECT_EQ(fits, 2);
  EXPECT_EQ(lib.of("camera_look_status"), R"("matched")");

  ASSERT_TRUE(lib.state->add_library("Elsewhere", false));
  EXPECT_EQ(lib.of("camera_look_status"), "null");
}

}  // namespace
}  // namespace quillmere_lib::commands
