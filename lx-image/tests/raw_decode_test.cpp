// RAW development and the loading policies on tiny DNGs built by the tests.
#include <random>

#include <gtest/gtest.h>

#include "decode/raw_decoder.hpp"
#include "decode_support.hpp"
#include "dng_fixture.hpp"
#include "lx_core/log.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_image/decode.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using decode::LoadSource;
using lx_core::log::Level;
// Captured messages are matched on this target as well as on level and text, so renaming it in the
// decoder breaks the log checks below.
constexpr std::string_view kTarget = "lx_image::decode";

// A failed write is recorded but does not stop the test, and the path is returned anyway. Loops
// reuse one name, so each iteration replaces the file of the one before.
std::filesystem::path dng(const test::ScratchDir& dir, const std::string& name, const test::DngSpec& spec) {
  const auto p = dir / name;
  EXPECT_TRUE(test::write_dng(p, spec));
  return p;
}

// The monochrome sensor is the one kind that must fail; the other three have to come out as 16-bit
// RGB at the fixture's 64 x 48.
TEST(DevelopRaw, EachSensorKindDevelopsOrFailsAsItShould) {
  test::ScratchDir dir;
  struct Case {
    test::DngKind kind;
    bool ok;
  };
  const Case cases[] = {{test::DngKind::Bayer, true},
                        {test::DngKind::SixBySix, true},
                        {test::DngKind::Linear, true},
                        {test::DngKind::Mono, false}};
  for (const Case& c : cases) {
    test::DngSpec spec;
    spec.kind = c.kind;
    const auto path = dng(dir, "k.dng", spec);
    // A fresh capture per iteration keeps one sensor kind's messages from satisfying the checks of
    // the next.
    lx_core::log::ScopedCapture cap;
    auto r = decode::develop_raw_with(path, std::nullopt);
    ASSERT_EQ(r.has_value(), c.ok) << static_cast<int>(c.kind) << (r ? "" : r.error().to_string());
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(),
                "raw decode error: " + path.string() + ": this sensor's photometric interpretation cannot be scaled");
      continue;
    }
    EXPECT_EQ(r->source, LoadSource::Developed);
    ASSERT_TRUE(std::holds_alternative<Rgb16Image>(r->image)) << static_cast<int>(c.kind);
    EXPECT_EQ(width_of(r->image), 64u);
    EXPECT_EQ(height_of(r->image), 48u);
    // Our colour path ran: as-shot neutral (0.5, 1, 0.7) gives the multipliers.
    EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "multipliers Some([2, 1, 1.4285"));
    // The decoder's own pipeline announces itself with this text, as the next test shows, so its
    // absence proves that the fallback was not taken.
    EXPECT_FALSE(cap->contains(Level::Info, kTarget, "own colour pipeline"));
    ASSERT_TRUE(r->asshot_wb);
    // Only a plausible range is asked for, not an exact temperature.
    EXPECT_GE(r->asshot_wb->temperature, 1800.0f);
    EXPECT_LE(r->asshot_wb->temperature, 20000.0f);
  }
}

// A missing matrix is no error: the frame is still rendered, and the log line is the only sign
// that another colour path was used.
TEST(DevelopRaw, WithoutAColourMatrixTheDecodersOwnPipelineRendersAndSaysWhy) {
  test::ScratchDir dir;
  test::DngSpec spec;
  spec.color_matrix = false;
  lx_core::log::ScopedCapture cap;
  auto r = decode::develop_raw_with(dng(dir, "nomatrix.dng", spec), std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(cap->contains(Level::Info, kTarget, "own colour pipeline (no colour matrix; )"));
  EXPECT_EQ(width_of(r->image), 64u);
}

TEST(DevelopRaw, ActiveAreaAndDefaultCropGiveTheShownSize) {
  test::ScratchDir dir;
  test::DngSpec spec;
  // The order is top, left, bottom, right, which leaves an area 56 wide and 44 high. The crop
  // below is an origin and a size: 2 + 50 and 2 + 40 both fit inside it.
  spec.active_area = std::array<std::uint32_t, 4>{2, 4, 46, 60};
  spec.default_crop = std::array<float, 4>{2, 2, 50, 40};
  spec.orientation = 8;
  const auto path = dng(dir, "crop.dng", spec);
  auto r = decode::develop_raw_with(path, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(width_of(r->image), 50u);
  EXPECT_EQ(height_of(r->image), 40u);
  EXPECT_EQ(r->orientation, 8);
  // Development leaves the pixels unturned at 50 x 40 and only reports orientation 8, while
  // upright_dims applies the quarter turn and so swaps the sides.
  EXPECT_EQ(decode::upright_dims(path), (std::pair<std::uint32_t, std::uint32_t>{40, 50}));
}

// Each case is developed three times from the same file: with LibRaw's loops, with ours, and with
// ours on baseline instructions. The images must match exactly, so a rewritten loop may not differ
// even in rounding.
TEST(DevelopRaw, OurDecoderLoopsGiveTheBytesOfLibRawsOwn) {
  test::ScratchDir dir;
  struct Case {
    const char* what;
    test::DngSpec spec;
  };
  // Starts from the noisy scene and applies one change, so a case differs from that scene only in
  // what its name says.
  const auto with = [](auto change) {
    test::DngSpec spec = test::noisy_scene(true);
    change(spec);
    return spec;
  };
  // Hard edges of one and three pixels at far-apart levels, with grain:
  // every direction test and clamp of the interpolation is met.
  const auto edges = [](test::DngSpec& s) {
    // The generator sits behind a shared pointer because the lambda is not mutable and could not
    // advance a captured copy. Copies of the spec share its state too. The file is written once
    // per case, so all three developments still read the same grain.
    auto rng = std::make_shared<std::mt19937>(11);
    s.scene = [rng](std::uint32_t x, std::uint32_t y) {
      // Runs of three columns alternate and every seventh column is flipped. In row 0, columns 6
      // and 8 are lit while column 7 is dark, which gives the one-pixel edge.
      const bool lit = ((x / 3 + y) % 2 == 0) != (x % 7 == 0);
      const float grain = std::uniform_real_distribution<float>(-0.01f, 0.01f)(*rng);
      return std::array<float, 3>{lit ? 0.9f + grain : 0.02f, lit ? 0.05f : 0.8f + grain, lit ? 0.4f : 0.01f};
    };
  };
  const Case cases[] = {
      {"a smooth scene", test::DngSpec{}},
      {"a noisy scene with a disc", test::noisy_scene(true)},
      {"hard edges", with(edges)},
      {"highlights beyond the white level", with([](test::DngSpec& s) {
         // Red climbs to 1.6 * 39 / 40 = 1.56 and green to about 1.26 before each ramp restarts,
         // so both cross the white level gradually and then drop sharply.
         s.scene = [](std::uint32_t x, std::uint32_t y) {
           return std::array<float, 3>{1.6f * (x % 40) / 40.0f, 1.3f * (y % 30) / 30.0f, 0.9f};
         };
       })},
      {"the green-red phase", with([](test::DngSpec& s) { s.active_area = std::array<std::uint32_t, 4>{0, 1, 192, 256}; })},
      {"the green-blue phase", with([](test::DngSpec& s) { s.active_area = std::array<std::uint32_t, 4>{1, 0, 192, 256}; })},
      {"the blue phase", with([](test::DngSpec& s) { s.active_area = std::array<std::uint32_t, 4>{1, 1, 191, 255}; })},
      {"a default crop at an odd origin", with([](test::DngSpec& s) { s.default_crop = std::array<float, 4>{3, 1, 200, 150}; })},
      {"12-bit levels with black at 0", with([](test::DngSpec& s) {
         s.black = 0.0f;
         s.white = 4095;
       })},
      {"the smallest frame LibRaw opens", with([](test::DngSpec& s) {
         s.width = 22;
         s.height = 22;
       })},
      {"odd sizes", with([](test::DngSpec& s) {
         s.width = 37;
         s.height = 29;
       })},
      {"the decoder's own colours", with([](test::DngSpec& s) { s.color_matrix = false; })},
      {"a frame whose image is prepared on the pool", [] {
         test::DngSpec s;  // the smooth scene: cheap to write at this size
         s.width = 1200;
         s.height = 900;
         return s;
       }()},
      {"a 6 x 6 mosaic (LibRaw's alone)", with([](test::DngSpec& s) { s.kind = test::DngKind::SixBySix; })},
      {"three colours per site, no mosaic", with([](test::DngSpec& s) { s.kind = test::DngKind::Linear; })},
  };
  // Both switches outlive a single call, and a failed ASSERT returns from the test at once. The
  // destructor puts them back on every way out, so later tests do not inherit them.
  struct Restore {
    ~Restore() {
      decode::detail::Decoder::use_own_loops(true);
      simd::force_baseline(false);
    }
  } restore;
  for (const Case& c : cases) {
    const auto path = dng(dir, "loops.dng", c.spec);
    decode::detail::Decoder::use_own_loops(false);
    const auto plain = decode::develop_raw_with(path, std::nullopt);
    decode::detail::Decoder::use_own_loops(true);
    const auto ours = decode::develop_raw_with(path, std::nullopt);
    ASSERT_TRUE(plain) << c.what << ": " << plain.error().to_string();
    ASSERT_TRUE(ours) << c.what << ": " << ours.error().to_string();
    EXPECT_TRUE(plain->image == ours->image) << c.what;
    // Our loops are still switched on here, so this run differs from the previous one in the
    // instruction set alone.
    simd::force_baseline(true);
    const auto baseline = decode::develop_raw_with(path, std::nullopt);
    simd::force_baseline(false);
    ASSERT_TRUE(baseline) << c.what;
    EXPECT_TRUE(baseline->image == ours->image) << c.what << " (baseline instructions)";
  }
}

// Covers all eight EXIF values, the mirrored ones included, because a value lost on reading would
// show the photograph turned or flipped.
TEST(DevelopRaw, ReadsEveryOrientationOfTheFile) {
  test::ScratchDir dir;
  for (std::uint16_t o = 1; o <= 8; ++o) {
    test::DngSpec spec;
    spec.orientation = o;
    const auto path = dng(dir, "o.dng", spec);
    EXPECT_EQ(decode::raw_orientation(path), std::optional<std::uint16_t>(o));
  }
}

TEST(DevelopRaw, JpegXlRawDataIsRefusedSoAnotherSourceIsUsed) {
  test::ScratchDir dir;
  const auto path = dng(dir, "jxl.dng", test::DngSpec{});
  // Re-label the raw directory's Compression (1) as JPEG XL (52546).
  auto bytes = test::read_bytes(path);
  // The start of a little-endian TIFF entry: tag 0x0103 (Compression), type 3 (SHORT), count 1,
  // value 1. The search takes the first match in the file.
  const std::uint8_t plain[10] = {0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(plain), std::end(plain));
  ASSERT_NE(at, bytes.end());
  // 52546 is 0xCD42, stored low byte first. Overwriting the value in place keeps the file's
  // length, so every offset in it stays valid.
  at[8] = 0x42;
  at[9] = 0xCD;
  test::write_bytes(path, bytes);
  auto r = decode::develop_raw_with(path, std::nullopt);
  ASSERT_FALSE(r);
  // The caller can tell the refusal by its kind, and the text has to name the format.
  EXPECT_EQ(r.error().kind(), Error::Kind::RawDecode);
  EXPECT_NE(r.error().to_string().find("JPEG XL"), std::string::npos);
}

// A denoise that does not fit the sensor or the method must not cost the user the photograph.
// Development succeeds, mosaic_denoised stays false, and the reason goes to the debug log.
TEST(DevelopRaw, MosaicDenoiseThatCannotRunIsLoggedNotFailed) {
  test::ScratchDir dir;
  struct Case {
    test::DngKind kind;
    lx_core::model::DenoiseMethod method;
    const char* reason;
  };
  // The first two cases fail on the sensor's layout. The last has a suitable Bayer mosaic and is
  // turned down for its method alone.
  const Case cases[] = {
      {test::DngKind::SixBySix, lx_core::model::DenoiseMethod::Yond, "the pattern is GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG and not Bayer"},
      {test::DngKind::Linear, lx_core::model::DenoiseMethod::Yond, "not a colour filter array"},
      {test::DngKind::Bayer, lx_core::model::DenoiseMethod::Wavelet, "Wavelet does not work on the mosaic"},
  };
  for (const Case& c : cases) {
    test::DngSpec spec;
    spec.kind = c.kind;
    lx_core::log::ScopedCapture cap;
    auto r = decode::develop_raw_with(dng(dir, "d.dng", spec), decode::RawDenoise{nullptr, 30.0f, 10.0f, c.method});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->mosaic_denoised);
    EXPECT_TRUE(cap->contains(Level::Debug, kTarget,
                              std::string("no mosaic denoise (") + c.reason + "); the rendered frame will be used instead"))
        << c.reason;
  }
}

// Root mean square difference in 16-bit units. Both images must hold an Rgb16Image, or std::get
// throws, and b needs at least as many samples as a, since the loop runs over a's length.
// Differences of 3 and 4 give sqrt(25 / 2), about 3.54.
double rmse16(const DynamicImage& a, const DynamicImage& b) {
  const auto& x = std::get<Rgb16Image>(a).data;
  const auto& y = std::get<Rgb16Image>(b).data;
  double s = 0;
  // The subtraction is done in double because a squared 16-bit difference can reach about 4.29e9,
  // beyond a 32-bit int.
  for (std::size_t i = 0; i < x.size(); ++i) s += (double(x[i]) - double(y[i])) * (double(x[i]) - double(y[i]));
  return std::sqrt(s / static_cast<double>(x.size()));
}

TEST(DevelopRaw, MosaicDenoiseLogsItsFitAndEndsCloserToTheCleanDevelopment) {
  test::ScratchDir dir;
  // Runs once on the full frame and once on an active area starting at row 2, column 4. Both
  // offsets are even, so the pattern is still RGGB, as the log text below expects.
  for (const auto& area : {std::optional<std::array<std::uint32_t, 4>>{},
                           std::optional<std::array<std::uint32_t, 4>>{{2, 4, 190, 252}}}) {
    test::DngSpec clean_spec = test::noisy_scene(false), noisy_spec = test::noisy_scene(true);
    // The clean reference gets the same area, since rmse16 compares sample by sample and needs
    // frames of equal size.
    clean_spec.active_area = noisy_spec.active_area = area;
    const auto clean = decode::develop_raw_with(dng(dir, "clean.dng", clean_spec), std::nullopt);
    const auto noisy_path = dng(dir, "noisy.dng", noisy_spec);
    const auto plain = decode::develop_raw_with(noisy_path, std::nullopt);
    // The capture opens after the plain development, so the messages checked below come from the
    // denoised run.
    lx_core::log::ScopedCapture cap;
    const auto denoised =
        decode::develop_raw_with(noisy_path, decode::RawDenoise{nullptr, 60.0f, 0.0f, lx_core::model::DenoiseMethod::Yond});
    ASSERT_TRUE(clean && plain && denoised);
    EXPECT_TRUE(denoised->mosaic_denoised);
    EXPECT_FALSE(plain->mosaic_denoised);
    // The area 2, 4, 190, 252 is 252 - 4 = 248 wide and 190 - 2 = 188 high.
    const std::string size = area ? "248x188 of 256x192" : "256x192 of 256x192";
    // The message is matched in two pieces because the elapsed time between them varies from run
    // to run.
    EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "mosaic denoise (Yond, 60, classical stage) on " + size + " RGGB in "));
    EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "ms: Nlf { alpha: "));
    // The error against the clean frame must fall by more than 30 percent, so a denoise that
    // merely runs, or only blurs a little, does not pass.
    EXPECT_LT(rmse16(denoised->image, clean->image), 0.7 * rmse16(plain->image, clean->image)) << size;
  }
}

// Finding no noise is a finished denoise, not a refused one: mosaic_denoised is true here, whereas
// the refusals tested above leave it false.
TEST(DevelopRaw, ACleanMosaicHasNothingWorthRemovingButCountsAsDenoised) {
  test::ScratchDir dir;
  lx_core::log::ScopedCapture cap;
  const auto r = decode::develop_raw_with(dng(dir, "c.dng", test::noisy_scene(false)),
                                          decode::RawDenoise{nullptr, 40.0f, 0.0f, lx_core::model::DenoiseMethod::Yond});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->mosaic_denoised);
  EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "mosaic denoise (Yond, 40) found nothing worth removing"));
}

TEST(RawDenoiseSetting, OnlyAPositiveYondDenoiseAsksForIt) {
  lx_core::model::EditParams edit;
  edit.denoise = 30.0f;
  edit.denoise_detail = 12.0f;
  edit.denoise_method = lx_core::model::DenoiseMethod::Yond;
  const auto d = decode::RawDenoise::from_params(edit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->strength, 30.0f);
  EXPECT_EQ(d->detail, 12.0f);
  // Each variant copies the accepted settings and changes one thing, so the refusal can only come
  // from that change.
  auto off = edit;
  off.denoise = 0.0f;
  EXPECT_FALSE(decode::RawDenoise::from_params(off));
  auto wavelet = edit;
  wavelet.denoise_method = lx_core::model::DenoiseMethod::Wavelet;
  EXPECT_FALSE(decode::RawDenoise::from_params(wavelet));
  auto disabled = edit;
  // The strength is still 30 here; listing the step by name among the disabled ones is enough to
  // switch it off.
  disabled.disabled = {"denoise"};
  EXPECT_FALSE(decode::RawDenoise::from_params(disabled));
}

// The sensor is 64 x 48, so a landscape preview still needs the file's orientation, while a
// portrait one has already been turned by the camera and must not be turned again.
TEST(EmbeddedPreview, NeedsALongEdgeOf1024AndKnowsWhenTheCameraTurnedIt) {
  test::ScratchDir dir;
  struct Case {
    std::uint32_t w, h;
    bool found;
    bool needs_orientation;
  };
  const Case cases[] = {{1023, 700, false, false}, {1024, 700, true, true}, {700, 1024, true, false}};
  for (const Case& c : cases) {
    test::DngSpec spec;
    spec.preview = test::ramp(c.w, c.h);
    const auto path = dng(dir, "p.dng", spec);
    lx_core::log::ScopedCapture cap;
    auto p = decode::embedded_preview(path);
    // Two layers are checked: the outer result says that the file could be read, the inner
    // optional whether a usable preview was found. A long edge of 1023 is therefore an absence,
    // not an error.
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_EQ(p->has_value(), c.found) << c.w << "x" << c.h;
    if (!c.found) continue;
    EXPECT_EQ(width_of((*p)->frame), c.w);
    EXPECT_EQ((*p)->needs_orientation, c.needs_orientation);
    EXPECT_EQ(cap->contains(Level::Debug, kTarget, "is already rotated relative to the 64x48 sensor"),
              !c.needs_orientation);
  }
}

// The preview decision of loading for previews, by the stored sizes also
// when the preview comes reduced for a long edge.
TEST(LoadForProxy, PrefersTheEmbeddedPreviewUnlessTheSiblingIsLarger) {
  test::ScratchDir dir;
  struct Case {
    const char* what;
    std::uint32_t preview;  // long edge, 0 for none
    int sibling;            // long edge, 0 for none, -1 unreadable
    LoadSource want;
  };
  // Where both sizes are known, the sibling must be strictly larger to win. A broken sibling has
  // no size to compare, so the preview's own size decides: 3000 is good enough, 1600 is not.
  const Case cases[] = {
      {"preview alone", 1200, 0, LoadSource::EmbeddedPreview},
      {"larger sibling", 1200, 1600, LoadSource::Decoded},
      {"equal long edges: the preview wins", 1200, 1200, LoadSource::EmbeddedPreview},
      {"unreadable sibling, small preview: sibling tried, RAW developed", 1600, -1, LoadSource::Developed},
      {"unreadable sibling, large preview", 3000, -1, LoadSource::EmbeddedPreview},
      {"no preview, sibling", 0, 800, LoadSource::Decoded},
      {"nothing but the RAW", 0, 0, LoadSource::Developed},
  };
  // Every case runs at full size and reduced to 400. The chosen source must be the same, because
  // the decision rests on stored sizes and not on the reduced one.
  for (const std::uint32_t long_edge : {0u, 400u})
  for (const Case& c : cases) {
    SCOPED_TRACE(long_edge);
    test::DngSpec spec;
    // The RAW says 6 and the sibling below says 3, so the reported orientation reveals which file
    // it was taken from.
    spec.orientation = 6;
    if (c.preview) spec.preview = test::ramp(c.preview, c.preview * 2 / 3);
    const auto raw = dng(dir, "r.dng", spec);
    std::optional<std::filesystem::path> sibling;
    if (c.sibling > 0) {
      sibling = dir / "r.jpg";
      const auto s = static_cast<std::uint32_t>(c.sibling);
      test::write_bytes(*sibling, test::with_exif_orientation(test::jpeg_of(test::ramp(s, s * 2 / 3)), 3));
    } else if (c.sibling < 0) {
      sibling = dir / "broken.jpg";
      // This begins like a JPEG but breaks off before any frame size, so its header cannot be
      // measured.
      test::write_bytes(*sibling, {0xFF, 0xD8, 0xFF, 0x00, 0x01});
    }
    lx_core::log::ScopedCapture cap;
    auto r = decode::load_for_proxy(raw, sibling, {}, long_edge);
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r->source, c.want) << c.what;
    // When the preview or the sibling supplies the pixels, the as-shot white balance must still be
    // reported. For a developed RAW this line asks for nothing.
    EXPECT_TRUE(r->asshot_wb.has_value() || c.want == LoadSource::Developed) << c.what;
    if (c.want == LoadSource::EmbeddedPreview) {
      EXPECT_EQ(r->orientation, 6) << c.what;
      // Reduced, it keeps the preview's size as stored.
      const std::uint32_t h = c.preview * 2 / 3;
      if (long_edge > 0) {
        // A 1200 x 800 preview comes back with a long edge of 400, while stored_size still says
        // 1200 x 800.
        EXPECT_EQ(std::max(width_of(r->image), height_of(r->image)), long_edge) << c.what;
        EXPECT_EQ(r->stored_size, (std::pair{c.preview, h})) << c.what;
      } else {
        EXPECT_EQ(width_of(r->image), c.preview) << c.what;
        // Without a reduction stored_size stays empty, so callers have to take the size from the
        // image itself.
        EXPECT_FALSE(r->stored_size) << c.what;
      }
    }
    if (c.want == LoadSource::Decoded && c.sibling > 0) {
      EXPECT_EQ(r->orientation, 3) << c.what;
    }
    // Both broken-sibling cases log this, whichever source wins in the end.
    if (c.sibling < 0) {
      EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "cannot read the size from its header"));
    }
    // The warning belongs only to the case where the sibling was really tried and failed; with the
    // large preview it is never needed.
    if (c.sibling < 0 && c.want == LoadSource::Developed) {
      EXPECT_TRUE(cap->contains(Level::Warn, kTarget, "; developing the RAW instead")) << c.what;
    }
  }
  EXPECT_EQ(decode::load_for_proxy(std::nullopt, std::nullopt).error().to_string(), "photo has neither RAW nor JPEG");
}

// The sibling stands in for a RAW that cannot be developed, and the result takes the JPEG's pixels
// and its orientation 8. The warning has to carry the development's error, so the cause is not
// lost.
TEST(LoadForRender, FallsBackToTheSiblingWhenTheRawCannotBeDeveloped) {
  test::ScratchDir dir;
  test::DngSpec mono;
  mono.kind = test::DngKind::Mono;
  const auto raw = dng(dir, "mono.dng", mono);
  const auto sibling = dir / "mono.jpg";
  test::write_bytes(sibling, test::with_exif_orientation(test::jpeg_of(test::ramp(40, 30)), 8));
  lx_core::log::ScopedCapture cap;
  auto r = decode::load_for_render_with(raw, sibling, std::nullopt);
  EXPECT_TRUE(cap->contains(Level::Warn, kTarget, "RAW develop failed for " + raw.string() + ", falling back to JPEG: raw decode error: "));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, LoadSource::Decoded);
  EXPECT_EQ(r->orientation, 8);
  // The fallback carries no as-shot white balance here, unlike the sibling cases of the proxy
  // test, so callers must handle its absence.
  EXPECT_FALSE(r->asshot_wb);
}

// Alone, a RAW that cannot be developed fails with the development's own
// cause, not as a photograph without files.
TEST(LoadForRender, ARawAloneThatCannotBeDevelopedFailsWithItsOwnCause) {
  test::ScratchDir dir;
  test::DngSpec mono;
  mono.kind = test::DngKind::Mono;
  const auto raw = dng(dir, "mono.dng", mono);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;  // empty: the mono DNG above
  };
  const std::vector<std::uint8_t> dng_bytes = test::read_bytes(raw);
  // Keeping the first third leaves a valid start with data missing behind it, a different failure
  // from bytes that were never a RAW.
  std::vector<std::uint8_t> cut(dng_bytes.begin(), dng_bytes.begin() + dng_bytes.size() / 3);
  const Case cases[] = {{"undevelopable mosaic", {}}, {"cut short", cut}, {"not a RAW at all", {'n', 'o', 'p', 'e'}}};
  for (const Case& c : cases) {
    const auto path = c.bytes.empty() ? raw : dir / "damaged.dng";
    if (!c.bytes.empty()) test::write_bytes(path, c.bytes);
    // Developing directly first gives the reference error; loading the same file alone must then
    // report exactly that text.
    const auto own = decode::develop_raw_with(path, std::nullopt);
    ASSERT_FALSE(own) << c.what;
    lx_core::log::ScopedCapture cap;
    auto alone = decode::load_for_render_with(path, std::nullopt, std::nullopt);
    ASSERT_FALSE(alone) << c.what;
    EXPECT_EQ(alone.error().to_string(), own.error().to_string()) << c.what;
    EXPECT_NE(alone.error().to_string(), "photo has neither RAW nor JPEG") << c.what;
    // There is no sibling to fall back to, so the log must not claim a fallback.
    EXPECT_FALSE(cap->contains(Level::Warn, kTarget, "falling back to JPEG")) << c.what;
  }
  EXPECT_TRUE(decode::develop_raw_with(raw, std::nullopt).error().to_string().starts_with("raw decode error: "));
}

// A scene with a bright block in its top-left corner, so that turning it
// left or right is told apart by content.
std::array<float, 3> corner_scene(std::uint32_t x, std::uint32_t y) {
  // On the 64 x 48 frame this is a bright 24 x 16 corner, a mid-grey strip from column 41 on, and
  // dark elsewhere. No turn or flip maps the pattern onto itself.
  const float v = (x < 24 && y < 16) ? 0.9f : (x > 40 ? 0.4f : 0.05f);
  return {v, v, v};
}

TEST(LoadForRender, ReconcilesTheRawOrientationWithAPortraitCameraJpegByContent) {
  test::ScratchDir dir;
  struct Case {
    std::uint16_t raw_orientation;
    std::uint16_t sibling_turn;  // how the camera JPEG's pixels are turned
    std::uint16_t want;  // 0: 6 or 8, whichever matches better
  };
  // In the first four cases the JPEG is portrait and its turn wins, whether the RAW says 1, 3 or
  // 6. In the last the JPEG is landscape although the RAW says 6; its shape cannot settle left or
  // right, so either quarter turn is accepted.
  const Case cases[] = {{1, 6, 6}, {1, 8, 8}, {6, 6, 6}, {3, 8, 8}, {6, 1, 0}};
  for (const Case& c : cases) {
    test::DngSpec spec;
    spec.orientation = c.raw_orientation;
    spec.scene = corner_scene;
    const auto raw = dng(dir, "s.dng", spec);
    RgbImage scene(64, 48);
    for (std::uint32_t y = 0; y < 48; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        const auto v = static_cast<std::uint8_t>(255 * corner_scene(x, y)[0]);
        std::fill_n(scene.at(x, y), 3, v);
      }
    const auto sibling = dir / "s.jpg";
    // The turn is made in the pixels and no orientation tag is added, so the loader has to
    // recognise it by shape and content.
    test::write_bytes(sibling, test::jpeg_of(decode::apply_orientation(scene, c.sibling_turn)));
    lx_core::log::ScopedCapture cap;
    auto r = decode::load_for_render_with(raw, sibling, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, LoadSource::Developed);
    if (c.want == 0) {
      EXPECT_TRUE(r->orientation == 6 || r->orientation == 8) << r->orientation;
    } else {
      EXPECT_EQ(r->orientation, c.want) << c.raw_orientation << " " << c.sibling_turn;
    }
    // A turn of 1 means a landscape JPEG, and is_rotated means that the RAW would be shown as
    // portrait, so equal values are a conflict. RAW 3 with turn 8 gives false == false, a
    // disagreement; RAW 6 with turn 6 gives false == true, an agreement.
    const bool disagree = (c.sibling_turn == 1) == decode::is_rotated(c.raw_orientation);
    EXPECT_EQ(cap->contains(Level::Info, kTarget, "disagrees with the camera JPEG's shape"), disagree);
  }
}

}  // namespace
}  // namespace lx_image
