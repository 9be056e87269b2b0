// The look of a photograph from camera-rendered files on disk.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "look_pairs.hpp"
#include "lx_core/log.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/decode.hpp"

namespace lx_image::camera_look {
namespace {

using lx_core::log::Level;
// The log target that the message checks below must match along with the level and text.
constexpr std::string_view kTarget = "lx_image::camera_look";

// Counts log entries, not occurrences: a message holding the text twice still adds 1. Level and
// target are ignored, so the text alone has to tell messages apart.
std::size_t count_of(const lx_core::log::Capture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : log.entries()) n += e.message.find(text) != std::string::npos;
  return n;
}

// Largest gap in levels between any channel's curve and the one `lut` all three are held to: a
// curve at 131 where `lut` has 128 gives 3. Levels below 16 and above 240 are not judged.
int worst_against(const LookLut& look, const std::array<int, 256>& lut) {
  int worst = 0;
  for (int c = 0; c < 3; ++c)
    for (int i = 16; i <= 240; ++i) worst = std::max(worst, std::abs(look.curves[c][i] - lut[i]));
  return worst;
}

TEST(ForSource, APortraitCameraJpegIsTurnedUprightBeforeTheFit) {
  test::ScratchDir dir;
  const RgbImage ours = test::patches(400, 600);
  const auto lut = test::known_lut();
  const RgbImage camera = test::camera_of(ours, lut, 0.0f);
  // Stored on its side, with orientation 6 saying "turn me a quarter clockwise".
  const RgbImage stored = decode::apply_orientation(camera, 8);
  // The upright frame is 400 wide and 600 high, so a width of 600 proves the pixels really lie on
  // their side before the tag is added.
  ASSERT_EQ(stored.width, 600u);
  test::write_bytes(dir / "cam.jpg", test::with_exif_orientation(test::jpeg_of(stored, 95), 6));

  const Solved s = for_source(false, ours, {dir / "cam.jpg"});
  EXPECT_EQ(s.how, LookHow::Fitted);  // a frame left on its side would not read as a pair
  ASSERT_TRUE(s.look);
  // JPEG coding at quality 95 shifts levels a little, so the bound is 3 here against 2 for the
  // TIFF in the next test.
  EXPECT_LE(worst_against(*s.look, lut), 3);
}

TEST(ForSource, AMissingFirstTargetFallsThroughToTheSecond) {
  test::ScratchDir dir;
  const RgbImage ours = test::patches(480, 320);
  const auto lut = test::known_lut();
  test::write_tiff(dir / "cam.tif", test::camera_of(ours, lut, 0.0f));
  lx_core::log::ScopedCapture log;
  const Solved s = for_source(false, ours, {dir / "missing.jpg", dir / "cam.tif"});
  EXPECT_TRUE((*log).contains(Level::Debug, kTarget, "no camera look from " + (dir / "missing.jpg").string() + ": "));
  EXPECT_TRUE((*log).contains(Level::Info, kTarget, "camera look fitted against " + (dir / "cam.tif").string()));
  EXPECT_EQ(s.how, LookHow::Fitted);
  ASSERT_TRUE(s.look);
  EXPECT_LE(worst_against(*s.look, lut), 2);
}

// Both targets hold our own frame, so each fit comes out plain. That still counts as Fitted, with
// a look present, and not as NoTarget.
TEST(ForSource, TwoPlainTargetsGiveTheFirstPlainLookAndSaySoOnce) {
  test::ScratchDir dir;
  const RgbImage ours = test::patches(480, 320);
  test::write_tiff(dir / "a.tif", ours);
  test::write_tiff(dir / "b.tif", ours);
  lx_core::log::ScopedCapture log;
  const Solved s = for_source(false, ours, {dir / "a.tif", dir / "b.tif"});
  EXPECT_EQ(count_of(*log, "no camera look: every target renders this frame as we develop it"), 1u);
  // One entry for each target: a plain first target does not end the search.
  EXPECT_EQ(count_of(*log, "renders this frame as we develop it, so it carries no look"), 2u);
  EXPECT_EQ(s.how, LookHow::Fitted);
  ASSERT_TRUE(s.look);
  EXPECT_TRUE(s.look->is_plain());
  EXPECT_FALSE(s.lens);  // a plain look is never measured for the lens
}

TEST(ForSource, SmallSourcesAndEmptyListsFindNoTarget) {
  struct Case {
    std::uint32_t w, h;
    const char* message;
  };
  // The longer side decides: 63 is refused whichever way the frame lies, while 64x40 passes the
  // size check and fails only for want of targets.
  const Case cases[] = {{63, 40, "no camera look from a 63x40 source: too small to measure"},
                        {40, 63, "no camera look from a 40x63 source: too small to measure"},
                        {64, 40, "no camera look: nothing to match toward"}};
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture log;
    const Solved s = for_source(false, test::scene(c.w, c.h), {});
    EXPECT_EQ(s.how, LookHow::NoTarget);
    EXPECT_FALSE(s.look);
    EXPECT_EQ(count_of(*log, c.message), 1u) << c.w << "x" << c.h;
  }
  // Unreadable targets only: the same as none.
  test::ScratchDir dir;
  // The JPEG start marker and one stray byte: the file exists and opens like a JPEG but holds no
  // image.
  test::write_bytes(dir / "junk.jpg", {0xFF, 0xD8, 0x00});
  lx_core::log::ScopedCapture log;
  const Solved s = for_source(false, test::scene(100, 80), {dir / "junk.jpg", dir / "gone.jpg"});
  EXPECT_EQ(s.how, LookHow::NoTarget);
  // One entry for each unreadable file. The closing message has a colon after "look", so this text
  // does not count it.
  EXPECT_EQ(count_of(*log, "no camera look from "), 2u);
  EXPECT_EQ(count_of(*log, "nothing to match toward"), 1u);
}

TEST(ForSource, AnAlreadyRenderedSourceOpensNoFile) {
  test::ScratchDir dir;
  const RgbImage ours = test::patches(320, 240);
  test::write_tiff(dir / "cam.tif", test::camera_of(ours, test::known_lut(), 0.0f));
  const int fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The watch is added after the file is written, or the test's own writing would register as an
  // open.
  ASSERT_GE(inotify_add_watch(fd, (dir / "cam.tif").c_str(), IN_OPEN | IN_ACCESS), 0);
  auto opened = [&] {
    // The kernel writes inotify_event records into this buffer, so it needs their alignment. With
    // no event waiting, the non-blocking read returns -1 and the lambda gives false.
    alignas(inotify_event) char buf[4096];
    return read(fd, buf, sizeof buf) > 0;
  };
  lx_core::log::ScopedCapture log;
  const Solved s = for_source(true, ours, {dir / "cam.tif"});
  EXPECT_EQ(s.how, LookHow::AlreadyRendered);
  EXPECT_FALSE(s.look);
  EXPECT_FALSE(opened());
  EXPECT_TRUE((*log).entries().empty());
  // The probe sees an open when there is one.
  for_source(false, ours, {dir / "cam.tif"});
  // Without this check, a watch that never reported anything would let the expectation of no open
  // pass unnoticed.
  EXPECT_TRUE(opened());
  close(fd);
}

TEST(WithLens, AHistogramMatchWhenThePairCannotBeRead) {
  // The camera's frame cropped: the aspect ratios differ by far more than 2 %.
  const RgbImage ours = test::patches(480, 320);
  const auto lut = test::known_lut();
  const RgbImage cam = test::camera_of(ours, lut, 0.0f);
  RgbImage cropped(360, 320);
  // Keeps columns 60 to 419 of 480 at full height, three bytes a pixel. The ratio drops from 1.5
  // to 1.125, a quarter less.
  for (std::uint32_t y = 0; y < 320; ++y) std::copy_n(cam.at(60, y), 360 * 3, cropped.at(0, y));
  lx_core::log::ScopedCapture log;
  const WithLens got = with_lens(ours, cropped, "the crop", false);
  EXPECT_TRUE((*log).contains(Level::Info, kTarget,
                              "camera look: the crop could not be read as a pair, matching histograms instead"));
  EXPECT_TRUE((*log).contains(Level::Info, kTarget, "camera look matched against the crop"));
  EXPECT_EQ(got.solved.how, LookHow::Matched);
  EXPECT_FALSE(got.plain);
  EXPECT_FALSE(got.solved.lens);  // not asked for
  ASSERT_TRUE(got.solved.look);
  // Histograms say nothing about which pixel matches which, so this path yields curves but no
  // colour grid.
  EXPECT_FALSE(got.solved.look->grid);
}

}  // namespace
}  // namespace lx_image::camera_look
