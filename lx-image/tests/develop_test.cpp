/*
 * Checks the develop chain from the outside: the size and levels of its output, equal bytes across
 * thread counts and source formats, the choice between the CPU and a GPU engine, the denoise
 * routes and the lens blur. Expected frames often come from a second route to the same result.
 * Where the route itself matters, the tests swap in a fake engine or blur, or capture the log.
 * device::MODE and device::LAST are shared by the whole process, so the device tests set both
 * before each render and put MODE back to 0 when done.
 */
#include "lx_image/engine/develop.hpp"

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/device.hpp"
#include "lx_image/gpu.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/parallel.hpp"
#include "develop_edits.hpp"
#include "engine/layer_pass.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using lx_core::log::Level;
using lx_core::model::EditParams;

// Decoding through the table and encoding back do not round-trip every
// level; one level is the most they miss by.
constexpr int kRoundTripSlack = 1;

// Three equal rows of levels 0 to 255; a test that reads row 1 has a neighbour row on either side
// of it.
RgbImage greys() {
  RgbImage f(256, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (int i = 0; i < 256; ++i) std::fill_n(f.at(i, y), 3, static_cast<std::uint8_t>(i));
  return f;
}

TEST(DevelopChain, NeutralEditKeepsEveryGreyLevelWithinOne) {
  const RgbImage out = develop(greys(), EditParams{}, std::nullopt);
  ASSERT_EQ(out.width, 256u);
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.at(i, 1)[c], i, kRoundTripSlack) << i;
}

// The edit joins a quarter turn, which swaps the sides of the 90 x 70 frame, with a crop that also
// straightens. developed_size has to foretell the size the render really gives.
TEST(DevelopChain, ResultHasTheDevelopedSize) {
  EditParams e;
  e.rotate90 = 1;
  e.crop = lx_core::model::Crop{0.1f, 0.2f, 0.5f, 0.6f, 3.0f};
  e.ev = 0.5f;
  const RgbImage out = develop(test::scene(90, 70), e, std::nullopt);
  EXPECT_EQ(std::pair(out.width, out.height), developed_size(90, 70, e));
}

TEST(DitheredConversion, SixteenBitSourcesConvertTheSameEveryRun) {
  Rgb16Image wide(33, 17);
  // 977 is odd, so the 1683 samples all differ, and they wrap about every 67 steps: the values
  // spread over the 16-bit range and fall between the 8-bit levels.
  for (std::size_t i = 0; i < wide.data.size(); ++i) wide.data[i] = static_cast<std::uint16_t>(i * 977 % 65536);
  const DynamicImage src(wide);
  const RgbImage a = to_rgb8_dithered(src);
  RgbImage b;
  // One thread against the default count: the dither must not depend on which worker reaches a
  // pixel, or when.
  parallel::with_threads(1, [&] { b = to_rgb8_dithered(src); });
  EXPECT_EQ(a, b);
  // The dither stays within a level of the plain value and really dithers a mid-step value.
  const RgbImage plain = to_rgb8(src);
  for (std::size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(a.data[i], plain.data[i], 1) << i;
  Rgb16Image half(64, 64);
  // 25828 / 257 is about 100.498, between the 8-bit levels 100 and 101, so a dithered frame has to
  // hold both.
  std::fill(half.data.begin(), half.data.end(), static_cast<std::uint16_t>(257 * 100 + 128));
  const RgbImage h = to_rgb8_dithered(DynamicImage(half));
  const auto ones = std::count(h.data.begin(), h.data.end(), 101);
  EXPECT_GT(ones, 0);
  EXPECT_LT(static_cast<std::size_t>(ones), h.data.size());
}

TEST(DitheredConversion, EightBitAndSixteenBitGreyConvertPlainly) {
  const RgbImage f = test::noise(9, 7);
  EXPECT_EQ(to_rgb8_dithered(DynamicImage(f)), f);
  // 2670 / 257 is about 10.39, which goes plainly to 10; each grey value fills three channels.
  Gray16Image g(2, 1, {257 * 10 + 100, 65535});
  EXPECT_EQ(to_rgb8_dithered(DynamicImage(g)).data, (std::vector<std::uint8_t>{10, 10, 10, 255, 255, 255}));
}

TEST(DevelopChain, SameBytesFromOneAndManyThreads) {
  // Tone, colour and vignette operators are on together, so a result that depends on how the work
  // is split shows here whichever of them causes it.
  EditParams e;
  e.ev = 0.4f;
  e.contrast = 30.0f;
  e.vibrance = 25.0f;
  e.curve = {{0.3f, 0.25f}, {0.7f, 0.78f}};
  e.colors.push_back(lx_core::model::ColorRange{.hue = 30.0f, .saturation = 40.0f});
  e.vignette.amount = -20.0f;
  const DynamicImage src(test::scene(301, 199));
  RgbImage one, many;
  parallel::with_threads(1, [&] { one = develop(src, e, std::pair{5200.0f, 4.0f}); });
  parallel::with_threads(8, [&] { many = develop(src, e, std::pair{5200.0f, 4.0f}); });
  EXPECT_EQ(one, many);
}

TEST(DevelopChain, AnRgbSourceIsReadWhereItIsWithTheBytesOfAConvertedOne) {
  // An 8-bit RGB source whose geometry stays is developed straight from
  // its frame, and one the caller gives up in its own buffer; the same
  // pixels as RGBA go through the conversion and the geometry step. Edits
  // that run only the tone step, others before it (denoise), after it
  // (clarity), layers, and geometry that changes the frame; a lens dial
  // switched off counts as at rest.
  const RgbImage rgb = test::scene(97, 61);
  // Alpha is opaque and the colours are copied, so the RGBA frame differs from the RGB one in the
  // route it takes and not in its picture.
  RgbaImage rgba(rgb.width, rgb.height);
  for (std::size_t p = 0; p < rgb.pixel_count(); ++p) {
    std::copy_n(rgb.data.data() + 3 * p, 3, rgba.data.data() + 4 * p);
    rgba.data[4 * p + 3] = 255;
  }
  struct Case {
    const char* name;
    // True where the frame's size and the places of its pixels stay as they are, which is what
    // lets the source be read in place.
    bool keeps;  // geometry_keeps_frame
    void (*set)(EditParams&, DevelopExtras&);
  };
  const Case cases[] = {
      {"no edit", true, [](EditParams&, DevelopExtras&) {}},
      {"tones and ranges", true,
       [](EditParams& e, DevelopExtras&) {
         e.ev = 0.3f;
         e.contrast = 20.0f;
         e.colors.push_back({.hue = 30.0f, .saturation = 40.0f});
       }},
      {"denoise before the tones", true, [](EditParams& e, DevelopExtras&) { e.denoise = 30.0f; }},
      {"clarity after them", true, [](EditParams& e, DevelopExtras&) { e.clarity = 25.0f; }},
      {"a layer", true,
       [](EditParams& e, DevelopExtras& x) {
         e.ev = 0.2f;
         lx_core::model::MaskLayer l;
         l.class_ids = {1};
         l.params.ev = 0.5f;
         e.layers.push_back(l);
         auto m = std::make_shared<Mask>(24, 15);
         // The first 120 of the 24 x 15 values are the top five rows, a third of the mask. The
         // mask is about a quarter of the frame on each side.
         std::fill(m->data.begin(), m->data.begin() + 120, std::uint8_t{255});
         x.layer_masks = {m};
       }},
      {"a quarter turn", false, [](EditParams& e, DevelopExtras&) { e.rotate90 = 1; }},
      {"a mirror", false, [](EditParams& e, DevelopExtras&) { e.flip_v = true; }},
      {"a crop", false, [](EditParams& e, DevelopExtras&) { e.crop = lx_core::model::Crop{0.1f, 0.1f, 0.5f, 0.5f}; }},
      {"lens distortion", false, [](EditParams& e, DevelopExtras&) { e.lens.distortion = 20.0f; }},
      {"lens correction switched off", true,
       [](EditParams& e, DevelopExtras&) {
         e.lens.ca_red = 30.0f;
         e.disabled = {"lens"};
       }},
  };
  for (const Case& c : cases) {
    EditParams e;
    DevelopExtras x;
    c.set(e, x);
    EXPECT_EQ(geometry_keeps_frame(e), c.keeps) << c.name;
    if (c.keeps) {
      // Where the predicate says the frame stays, running the geometry step anyway must change
      // nothing, or skipping it would alter the render.
      EXPECT_EQ(geometry_only(rgb, e), rgb) << c.name;
    }
    // The converted route is the reference for both RGB renders below.
    const RgbImage converted = develop_with(DynamicImage(rgba), e, std::nullopt, x);
    const DynamicImage kept(rgb);
    EXPECT_EQ(develop_with(kept, e, std::nullopt, x), converted) << c.name;
    // A fresh copy for each case, as moving it in lets the chain work in this buffer; rgb itself
    // is needed again.
    DynamicImage given_up(rgb);
    EXPECT_EQ(develop_with(std::move(given_up), e, std::nullopt, x), converted) << c.name;
  }
}

// Developing a reduced copy of a frame gives the whole frame's develop
// reduced only for edits whose operators measure in fractions of the frame
// and whose geometry only turns and mirrors; anything that looks at a
// neighbourhood in pixels, or cuts and remaps at the frame's own pixels,
// does not. Operators switched off or at rest do not count, for the
// photograph and for its layers.
TEST(DevelopsAlikeReduced, OnlyEditsWhoseOperatorsMeasureInFractionsOfTheFrame) {
  using lx_core::model::MaskLayer;
  // Builds a layer and lets the case set its dials; with enabled false a case can show that a
  // switched-off layer does not count.
  const auto layer = [](void (*set)(lx_core::model::LayerParams&), bool enabled = true) {
    MaskLayer l;
    l.class_ids = {2};
    l.enabled = enabled;
    set(l.params);
    return l;
  };
  struct Case {
    const char* name;
    bool alike;
    // A std::function and not a function pointer, as the layer cases capture the helper above.
    std::function<void(EditParams&)> set;
  };
  const Case cases[] = {
      {"no edit", true, [](EditParams&) {}},
      {"the global edit", true, [](EditParams& e) { e = test::global_edit(); }},
      {"tone zones, white balance and a vignette", true,
       [](EditParams& e) {
         e.highlights = -40.0f;
         e.shadows = 30.0f;
         e.wb_temp = 5200.0f;
         e.vignette.amount = -30.0f;
       }},
      {"turns and mirrors", true,
       [](EditParams& e) {
         e.rotate90 = 3;
         e.flip_h = true;
       }},
      {"a layer of tones", true, [&](EditParams& e) { e.layers = {layer([](auto& p) { p.ev = 0.5f; })}; }},
      {"a switched-off layer with clarity", true,
       [&](EditParams& e) { e.layers = {layer([](auto& p) { p.clarity = 40.0f; }, false)}; }},
      {"sharpening switched off", true,
       [](EditParams& e) {
         e.sharpen.amount = 40.0f;
         e.disabled = {"sharpen"};
       }},
      {"a crop", false, [](EditParams& e) { e.crop = lx_core::model::Crop{0.1f, 0.1f, 0.5f, 0.5f}; }},
      {"a straightening", false, [](EditParams& e) { e.crop = lx_core::model::Crop{0.0f, 0.0f, 1.0f, 1.0f, 2.0f}; }},
      {"lens distortion", false, [](EditParams& e) { e.lens.distortion = 20.0f; }},
      {"colour fringes", false, [](EditParams& e) { e.lens.ca_blue = 10.0f; }},
      {"sharpening", false, [](EditParams& e) { e.sharpen.amount = 40.0f; }},
      {"clarity", false, [](EditParams& e) { e.clarity = 20.0f; }},
      {"dehaze", false, [](EditParams& e) { e.dehaze = 20.0f; }},
      {"detail", false, [](EditParams& e) { e.details.midtones.detail = 20.0f; }},
      {"denoise", false, [](EditParams& e) { e.denoise = 20.0f; }},
      {"a retouch spot", false, [](EditParams& e) { e.retouch.push_back({}); }},
      {"skin smoothing", false, [](EditParams& e) { e.portrait.skin_smooth = 30.0f; }},
      {"depth blur", false, [](EditParams& e) { e.lens_blur.amount = 30.0f; }},
      {"a layer with clarity", false, [&](EditParams& e) { e.layers = {layer([](auto& p) { p.clarity = 40.0f; })}; }},
  };
  for (const Case& c : cases) {
    EditParams e;
    c.set(e);
    EXPECT_EQ(develops_alike_reduced(e), c.alike) << c.name;
  }
}

TEST(DeviceGate, EveryModeDevelopsOnTheCpuWithoutAnEngine) {
  // Whatever device this machine has, the process has no engine here.
  const gpu::testing::EngineOverride none(nullptr);
  const DynamicImage src(test::scene(20, 10));
  // 0 is automatic, 1 the CPU and 2 the GPU; with the override set to no engine, even 2 has to
  // fall back.
  for (std::uint8_t mode : {0, 1, 2}) {
    device::MODE = mode;
    // Cleared so that the 1 read below, which stands for the CPU, comes from this render and not
    // from the one before.
    device::LAST = 0;
    const RgbImage out = develop(src, EditParams{}, std::nullopt);
    EXPECT_EQ(device::LAST.load(), 1) << int(mode);
    EXPECT_EQ(out, develop_cpu(to_rgb8(src), EditParams{}, std::nullopt));
  }
  device::MODE = 0;
  // LAST is still 1 from the loop's final render, so the report must say that the GPU was not used
  // last.
  const auto report = device::report();
  EXPECT_EQ(report.mode, "auto");
  EXPECT_TRUE(report.compiled);
  EXPECT_FALSE(report.adapter);
  EXPECT_EQ(report.last_used_gpu, false);
}

// An engine that answers a frame of one colour of its own, or fails, and
// counts what it is given.
class RecordingEngine final : public gpu::GpuDevelop {
 public:
  // The flag sits in the base class, where the gate can read it to tell a software device from
  // hardware.
  explicit RecordingEngine(bool on_software_device = false) { software = on_software_device; }
  // mutable because develop is const; the count tells whether a frame was sent here at all.
  mutable std::atomic<int> calls{0};
  bool fails = false;
  std::expected<RgbImage, std::string> develop(const RgbImage& frame, const EditParams&,
                                               const AsShotWb&) const override {
    ++calls;
    // This text comes back at the end of the warning that develop logs when it falls back to the
    // CPU.
    if (fails) return std::unexpected(std::string("device lost"));
    // The colour is far from the flat frame the device test sends in, so the output alone shows
    // who rendered it.
    return test::constant(frame.width, frame.height, {1, 2, 3});
  }
};

TEST(DeviceGate, SendsLargeFramesToTheEngineAndKeepsSmallOnesAndColourRangesOnTheCpu) {
  RecordingEngine hardware;
  RecordingEngine software(true);
  EditParams with_range;
  lx_core::model::ColorRange range;
  range.saturation = 40.0f;
  with_range.colors.push_back(range);
  // Guards the colour-range case: were the range dropped as being at rest, that case would no
  // longer test what its name says.
  ASSERT_FALSE(op_values(with_range, std::nullopt).ranges.empty());
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::uint32_t width, height;
    bool colour_range;
    bool on_gpu;
    RecordingEngine* engine;
  };
  // 999 x 1001 is one pixel short of the automatic limit and 1000 x 1000 meets it exactly, so the
  // limit counts pixels and includes its own value. Mode 2 ignores the limit, but not the rule
  // that colour ranges stay on the CPU.
  const Case cases[] = {
      {"automatic, 999,999 pixels", 0, 999, 1001, false, false, &hardware},
      {"automatic, 1,000,000 pixels", 0, 1000, 1000, false, true, &hardware},
      {"cpu, 1,000,000 pixels", 1, 1000, 1000, false, false, &hardware},
      {"gpu, 200 pixels", 2, 20, 10, false, true, &hardware},
      {"gpu, 200 pixels with a colour range", 2, 20, 10, true, false, &hardware},
      // A software device is slower than the CPU step: only mode "gpu" uses it.
      {"automatic, 1,000,000 pixels, software device", 0, 1000, 1000, false, false, &software},
      {"gpu, 200 pixels, software device", 2, 20, 10, false, true, &software},
  };
  for (const Case& c : cases) {
    const gpu::testing::EngineOverride use(c.engine);
    device::MODE = c.mode;
    device::LAST = 0;
    // The engines are shared between cases, so the count starts again for each.
    c.engine->calls = 0;
    const RgbImage src = test::constant(c.width, c.height, {90, 120, 150});
    // One side is a temporary, so the choice yields a new object either way; the reference keeps
    // it alive to the end of the iteration.
    const EditParams& e = c.colour_range ? with_range : EditParams{};
    const RgbImage out = develop(DynamicImage(src), e, std::nullopt);
    EXPECT_EQ(c.engine->calls.load(), c.on_gpu ? 1 : 0) << c.name;
    EXPECT_EQ(device::LAST.load(), c.on_gpu ? 2 : 1) << c.name;
    EXPECT_EQ(out == test::constant(c.width, c.height, {1, 2, 3}), c.on_gpu) << c.name;
    // The predicate must agree with the route just taken. It is asked while the override and the
    // mode still hold, as its answer depends on both.
    EXPECT_EQ(tone_step_on_cpu(op_values(e, std::nullopt), c.width, c.height), !c.on_gpu) << c.name;
  }
  device::MODE = 0;
}

TEST(DeviceGate, AFailingEngineIsLoggedAndTheCpuDevelopsTheFrame) {
  RecordingEngine engine;
  engine.fails = true;
  const gpu::testing::EngineOverride use(&engine);
  // Mode 2 sends even these 200 pixels to the engine; in automatic mode so small a frame would go
  // to the CPU and the failure would not be met.
  device::MODE = 2;
  device::LAST = 0;
  const RgbImage src = test::scene(20, 10);
  lx_core::log::ScopedCapture cap;
  const RgbImage out = develop(DynamicImage(src), EditParams{}, std::nullopt);
  device::MODE = 0;
  // Exactly one call: the failed frame is not tried on the engine again.
  EXPECT_EQ(engine.calls.load(), 1);
  EXPECT_EQ(device::LAST.load(), 1);
  EXPECT_EQ(out, develop_cpu(src, EditParams{}, std::nullopt));
  EXPECT_TRUE(cap->contains(Level::Warn, "lx_image::engine", "GPU develop failed, using CPU: device lost"));
}

TEST(DenoiseStep, LogsTheRouteItTakes) {
  struct Case {
    const char* name;
    lx_core::model::DenoiseMethod method;
    float denoise;
    bool mosaic;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {"off", lx_core::model::DenoiseMethod::Ai, 0.0f, false, ""},
      {"wavelet", lx_core::model::DenoiseMethod::Wavelet, 40.0f, false, "denoise 40 via the wavelet pass, 40x40, detail 0"},
      {"ai without model", lx_core::model::DenoiseMethod::Ai, 40.0f, false,
       "denoise 40 via the wavelet pass - the model was asked for and is not loaded, 40x40, detail 0"},
      {"yond on the mosaic", lx_core::model::DenoiseMethod::Yond, 40.0f, true,
       "denoise 40 via YOND on the sensor's mosaic, 40x40, detail 0"},
  };
  // A new capture for each case, so that a line logged by the case before cannot satisfy this one.
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture cap;
    EditParams e;
    e.denoise = c.denoise;
    e.denoise_method = c.method;
    DevelopExtras x;
    x.mosaic_denoised = c.mosaic;
    // The rendered frame is dropped, as the log alone tells the route.
    develop_body(test::scene(40, 40), e, std::nullopt, x);
    // With denoising off the step must be silent: no entry of any level, not just no denoise line.
    if (c.line.empty())
      EXPECT_TRUE(cap->entries().empty()) << c.name;
    else
      EXPECT_TRUE(cap->contains(Level::Debug, "lx_image::engine", c.line)) << c.name;
  }
}

TEST(DenoiseStep, YondOnASmallRenderedFrameFindsNothingAndKeepsItsLook) {
  lx_core::log::ScopedCapture cap;
  EditParams e;
  e.denoise = 50.0f;
  e.denoise_method = lx_core::model::DenoiseMethod::Yond;
  const RgbImage f = greys();  // 3 rows: under 32
  const RgbImage out = develop_body(f, e, std::nullopt, DevelopExtras{});
  EXPECT_TRUE(cap->contains(Level::Debug, "lx_image::engine", "rendered-frame fit found nothing worth removing"));
  // With nothing removed, what is left is the plain decoding and encoding, which may still cost a
  // level.
  for (std::size_t i = 0; i < f.data.size(); ++i) EXPECT_NEAR(out.data[i], f.data[i], kRoundTripSlack);
}

// A frame encoded from three linear planes, clean or with Poisson-Gaussian
// noise of known alpha and sigma^2.
RgbImage encoded_scene(bool noisy) {
  constexpr std::uint32_t w = 192, h = 144;
  RgbImage f(w, h);
  for (std::uint32_t c = 0; c < 3; ++c) {
    // The third argument falls from 0.9 through 0.75 to 0.6, so the three channels are not copies
    // of each other.
    auto p = test::linear_plane(w, h, 0.9f - 0.15f * static_cast<float>(c));
    // The variance at linear level x is alpha x + sigma^2: at 0.5 it is 0.004 x 0.5 + 0.0001 =
    // 0.0021, a deviation of about 0.046.
    if (noisy) p = test::poisson_gaussian(p, 0.004f, 0.0001f, 40 + c);
    // Noise is added in linear light and encoded afterwards, so in the finished frame its strength
    // also follows the encoding curve. Sample i of plane c goes to byte 3i + c.
    for (std::size_t i = 0; i < p.size(); ++i) f.data[3 * i + c] = encode_level(p[i]);
  }
  return f;
}

TEST(DenoiseStep, WaveletAndYondLowerTheErrorOfAPoissonGaussianFrame) {
  const RgbImage clean = encoded_scene(false), noisy = encoded_scene(true);
  for (auto method : {lx_core::model::DenoiseMethod::Wavelet, lx_core::model::DenoiseMethod::Yond}) {
    lx_core::log::ScopedCapture cap;
    EditParams e;
    e.denoise = 60.0f;
    e.denoise_method = method;
    const RgbImage out = develop_body(noisy, e, std::nullopt, DevelopExtras{});
    // Both errors are measured against the clean frame. At least a fifth of the error has to go,
    // so a pass that does nothing fails.
    EXPECT_LT(test::rmse(out, clean), 0.8 * test::rmse(noisy, clean)) << static_cast<int>(method);
    if (method == lx_core::model::DenoiseMethod::Yond) {
      // The text stops before the fitted number, so the test pins the route and not the estimate.
      EXPECT_TRUE(cap->contains(Level::Debug, "lx_image::engine", "rendered-frame fit: Nlf { alpha: "));
    }
  }
}

TEST(DenoiseStep, YondOnTheRenderedFrameIsCachedUnderTheRendersKey) {
  auto shared = std::make_shared<denoise::SharedCache>();
  // About 16.8 million, against the 82,944 bytes of one 192 x 144 RGB frame, to leave ample room
  // for the entry looked up below.
  shared->cache.budget = std::size_t{1} << 24;
  EditParams e;
  e.denoise = 60.0f;
  e.denoise_method = lx_core::model::DenoiseMethod::Yond;
  DevelopExtras x;
  x.denoise_cache = denoise::CacheKey{shared, 42};
  const RgbImage noisy = encoded_scene(true);
  const RgbImage first = develop_body(noisy, e, std::nullopt, x);
  // The first render finds the cache empty and must leave its result under the key it was given.
  ASSERT_TRUE(shared->cache.get(42));
  // A stored frame of the render's size is used as it is.
  shared->cache.put(42, test::constant(noisy.width, noisy.height, {7, 7, 7}));
  // A flat frame that denoising this input would not give, so its return shows that the cache was
  // read.
  const RgbImage stored = test::constant(noisy.width, noisy.height, {7, 7, 7});
  // The right side develops the stored frame with no edit and no cache. Equality shows that
  // denoising was skipped while the rest of the chain still ran on the stored frame.
  EXPECT_EQ(develop_body(noisy, e, std::nullopt, x), develop_body(stored, EditParams{}, std::nullopt, DevelopExtras{}));
  EXPECT_NE(first, noisy);
}

// What the chain hands the lens blur, recorded by a blur that marks the
// frame it is given.
struct BlurCall {
  std::uint32_t frame_w = 0, frame_h = 0, depth_w = 0, depth_h = 0;
  float focus = -1.0f, amount = -1.0f;
};
// Global because the override takes a plain function, which has no state of its own to record
// into; each case clears it first.
std::vector<BlurCall> g_blur_calls;
void recording_blur(RgbImage& frame, const Mask& depth, float focus, float amount) {
  g_blur_calls.push_back({frame.width, frame.height, depth.width, depth.height, focus, amount});
  // The mark lets a test see in the output that the chain carried on with the blurred frame.
  frame.at(0, 0)[0] = 7;
}

TEST(LensBlur, RunsOnlyWithAnAmountAndADepthMapAndFocusesWhereTheDialSays) {
  const depth::testing::LensBlurOverride use(&recording_blur);
  const DynamicImage src(test::scene(30, 20));
  struct Case {
    const char* name;
    float amount, focus_dial;
    std::optional<std::uint32_t> depth_size;  // none: no depth map
    bool runs;
    float focus;  // the sharp depth handed on, from the subject's depth 0.4
  };
  const Case cases[] = {
      {"no depth map", 60, 0, std::nullopt, false, 0},
      {"an empty depth map", 60, 0, 0u, false, 0},
      {"amount 0", 0, 0, 20u, false, 0},
      {"focus on the subject", 60, 0, 20u, true, 0.4f},
      {"focus +50: halfway to the far end", 60, 50, 20u, true, 0.2f},
      {"focus +100: the far end", 60, 100, 20u, true, 0.0f},
      {"focus -50: halfway to the near end", 60, -50, 20u, true, 0.7f},
  };
  for (const Case& c : cases) {
    g_blur_calls.clear();
    EditParams e;
    e.lens_blur.amount = c.amount;
    e.lens_blur.focus = c.focus_dial;
    DevelopExtras x;
    // No value leaves the pointer null, 0 gives a 0 x 0 mask, and 20 gives a 30 x 20 one, the size
    // of the frame. The first two must both count as having no depth.
    if (c.depth_size) {
      x.depth_map = std::make_shared<Mask>(test::constant_mask(*c.depth_size ? 30 : 0, *c.depth_size, 100));
    }
    x.depth_focus = 0.4f;
    const RgbImage out = develop_with(src, e, std::nullopt, x);
    // This has to stop the test when it fails, as front() below needs a recorded call.
    ASSERT_EQ(g_blur_calls.size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(out.at(0, 0)[0] == 7, c.runs) << c.name;
    if (!c.runs) continue;
    const BlurCall& call = g_blur_calls.front();
    EXPECT_EQ(std::pair(call.depth_w, call.depth_h), std::pair(call.frame_w, call.frame_h)) << c.name;
    EXPECT_EQ(call.amount, c.amount) << c.name;
    // The dial moves the focus a share of the way from the subject to one end, 0 being far and 1
    // near: +50 gives 0.4 x 0.5 = 0.2, and -50 gives 0.4 + 0.6 x 0.5 = 0.7.
    EXPECT_NEAR(call.focus, c.focus, 1e-6) << c.name;
  }
}

}  // namespace
}  // namespace lx_image::engine
