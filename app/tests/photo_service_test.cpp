#include "quillmere_lib/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <iostream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lx_core/pipeline/cache.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "decode_support.hpp"
#include "lx_image/proxy.hpp"
#include "lx_image/resize.hpp"
#include "photo_fixture.hpp"
#include "state_fixture.hpp"
#include "test_frames.hpp"

namespace quillmere_lib::protocol {
namespace {

namespace fs = std::filesystem;
using testing::header;
using testing::Ingested;
using testing::ramp_jpeg;
using testing::size_of;
using testing::slurp;
using testing::Size;

TEST(PhotoService, ServesTheCachedPreviewsOfAnIngestedPhotoForAYear) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  const std::pair<std::string_view, Size> routes[] = {{"thumb", {320, 213}}, {"mid", {640, 427}}, {"proxy", {960, 640}}};
  for (const auto& [route, size] : routes) {
    for (std::string_view query : {"", "lib=default&v=3&retry=1"}) {
      const shell::SchemeResponse r = lib.get(route, query);
      EXPECT_EQ(r.status, 200) << route << ": " << r.body;
      EXPECT_EQ(r.content_type, "image/jpeg");
      EXPECT_EQ(header(r, "Cache-Control"), "max-age=31536000, immutable");
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
      const auto got = size_of(r.body);
      ASSERT_TRUE(got) << route;
      // Rounding may differ by one pixel on the short side.
      EXPECT_EQ(got->first, size.first) << route;
      EXPECT_LE(std::abs(int(got->second) - int(size.second)), 1) << route;
    }
  }
}

// A tile asks for its picture at the size it shows it: scaled down from
// the cached file (kept for a year like it), never enlarged, the file's own
// bytes when it is no larger; a rebuilt thumbnail is scaled the same way.
TEST(PhotoService, ServesAThumbnailOrMidSizePictureAtTheSizeAskedForAndNeverLarger) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  const std::string thumb = lib.get("thumb").body, mid = lib.get("mid").body;
  struct Case {
    std::string_view route, query;
    Size size;
    const std::string* same;  // the cached file's own bytes, or null
  };
  const Case cases[] = {
      {"thumb", "lib=default&px=172", {172, 115}, nullptr}, {"mid", "lib=default&px=336", {336, 224}, nullptr},
      {"thumb", "px=320", {320, 213}, &thumb},              {"thumb", "px=2000", {320, 213}, &thumb},
      {"mid", "px=", {640, 427}, &mid},                     {"thumb", "px=0&v=2", {320, 213}, &thumb},
  };
  for (const Case& c : cases) {
    const shell::SchemeResponse r = lib.get(c.route, c.query);
    ASSERT_EQ(r.status, 200) << c.route << "?" << c.query << ": " << r.body;
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(header(r, "Cache-Control"), "max-age=31536000, immutable");
    const auto got = size_of(r.body);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got->first, c.size.first) << c.route << "?" << c.query;
    EXPECT_LE(std::abs(int(got->second) - int(c.size.second)), 1) << c.route << "?" << c.query;
    if (c.same) {
      EXPECT_EQ(r.body, *c.same) << c.route << "?" << c.query;
    }
  }
  // The picture is the photograph's, not a blank of the right size: its
  // mean brightness is the full thumbnail's.
  auto mean = [](const std::string& jpeg) {
    auto frame = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
    EXPECT_TRUE(frame);
    const auto& rgb = std::get<lx_image::RgbImage>(*frame);
    double sum = 0;
    for (const auto v : rgb.data) sum += v;
    return sum / double(rgb.data.size());
  };
  EXPECT_NEAR(mean(lib.get("thumb", "px=100").body), mean(thumb), 2.0);

  // A thumbnail rebuilt on the way is scaled as well.
  fs::remove(lib.thumb());
  const shell::SchemeResponse r = lib.get("thumb", "px=100");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(size_of(r.body)->first, 100u);
  EXPECT_EQ(size_of(slurp(lib.thumb()))->first, 320u);  // the cached file keeps its own size
}

// A tile's picture comes from the coarsest scaled decode of the cached file
// that still leaves twice the tile's size (a grid tile's own, below that,
// from the whole decode as before), resampled as the whole decode's frame
// would be, and keeps its look: against the whole decode's unencoded
// picture it loses at most a quarter more SSIM than the whole decode's own
// encoding does, and at most 1 dB of PSNR. Previews made of real
// photographs.
TEST(PhotoService, ATilePictureFromAScaledDecodeKeepsTheLookOfTheWholeDecode) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  const fs::path fixtures = lx_image::test::fixtures_dir();
  std::vector<fs::path> photos;
  for (const fs::path& p : {fixtures / "large" / "Kleiber_by_Lukas_Baubkus.jpg",
                            fixtures / "photos" / "cameras" / "Reconyx_HC500_Hyperfire.jpg",
                            fs::path("/usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg")}) {
    if (fs::exists(p))
      photos.push_back(p);
    else
      std::cout << "[ SKIPPED  ] the real photograph " << p << " is absent\n";
  }
  if (photos.empty()) GTEST_SKIP() << "no real photograph at hand";
  struct Case {
    std::string_view route;
    std::uint32_t px, reduction;
  };
  const Case cases[] = {{"thumb", 116, 1}, {"thumb", 80, 2}, {"mid", 160, 2}, {"thumb", 40, 4}, {"mid", 80, 4}};
  const auto psnr = [](const lx_image::RgbImage& a, const lx_image::RgbImage& b) {
    return 20.0 * std::log10(255.0 / lx_image::test::rmse(a, b));
  };
  for (const fs::path& photo : photos) {
    auto made = lx_image::proxy::make_previews(lib.id, std::nullopt, photo, lib.state->cache_dir(), {960, 90});
    ASSERT_TRUE(made) << made.error().to_string();
    ASSERT_TRUE(lib.state->catalog()->update_proxy(lib.id, *made));
    for (const Case& c : cases) {
      SCOPED_TRACE(photo.filename().string() + " " + std::string(c.route) + " " + std::to_string(c.px));
      const fs::path cached = c.route == "thumb" ? lib.thumb() : lx_core::pipeline::mid_path(lib.state->cache_dir(), lib.id);
      const std::vector<std::uint8_t> file = lx_image::test::read_bytes(cached);
      const lx_image::RgbImage whole = lx_image::test::libjpeg_decoded(file);
      ASSERT_EQ(lx_image::decode::reduction_for(whole.width, whole.height, c.px, lx_image::decode::kReducedMargin),
                c.reduction);
      const lx_image::resize::Size size = lx_image::resize::long_edge_size(whole.width, whole.height, c.px);
      const shell::SchemeResponse r = lib.get(c.route, "px=" + std::to_string(c.px));
      ASSERT_EQ(r.status, 200) << r.body;
      const std::vector<std::uint8_t> body(r.body.begin(), r.body.end());
      const lx_image::RgbImage reduced =
          lx_image::resize::rgb(lx_image::test::libjpeg_decoded(file, c.reduction), size.width, size.height);
      EXPECT_TRUE(body == lx_image::test::jpeg_of(reduced, 90));

      const lx_image::RgbImage reference = lx_image::resize::rgb(whole, size.width, size.height);
      const lx_image::RgbImage ours = lx_image::test::libjpeg_decoded(body);
      const lx_image::RgbImage from_whole = lx_image::test::libjpeg_decoded(lx_image::test::jpeg_of(reference, 90));
      const double ssim_whole = lx_image::test::ssim_luma(from_whole, reference);
      EXPECT_GE(lx_image::test::ssim_luma(ours, reference), ssim_whole - 0.25 * (1.0 - ssim_whole));
      EXPECT_GE(psnr(ours, reference), psnr(from_whole, reference) - 1.0);
    }
  }
}

TEST(PhotoService, RefusesWithPlainUncachedTexts) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  struct Case {
    std::string_view route, id, query, body;
  };
  const Case cases[] = {
      {"thumb", "999", "", "no photo 999"},
      {"mid", "999", "", "no photo 999"},
      {"thumb", "12a", "", "'12a' is not a photo id"},
      {"thumb", "-1", "", "'-1' is not a photo id"},
      {"thumb", "", "", "'' is not a photo id"},
      {"thumb", "1", "lib=trip", "library 'trip' is not open"},
      {"proxy", "1", "v=1&lib=Default", "library 'Default' is not open"},
      {"thumbs", "1", "", "no route 'thumbs'"},
      {"mask", "1", "classes=2", "photo 1 has not been segmented"},
      {"render", "999", "px=0&viewer=show", "no photo 999"},
      {"preview", "999", "", "no photo 999"},
      {"thumb", "1", "px=big", "'big' is not a size in pixels"},
      {"mid", "1", "px=-5", "'-5' is not a size in pixels"},
  };
  for (const Case& c : cases) {
    const shell::SchemeResponse r = answer(*lib.state, c.route, c.id, c.query);
    EXPECT_EQ(r.status, 404) << c.route << "/" << c.id;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.body, c.body);
  }

  // A refusal quotes what the request held only in part: a hostile
  // megabyte (or a text that is no UTF-8) gives a short, readable text.
  const std::string hostile(1 << 20, '9');
  const std::string quoted = "'" + std::string(lx_core::text::kExcerptBytes, '9') + "\u2026'";
  struct Hostile {
    std::string route, id, query, body;
  };
  const Hostile hostiles[] = {
      {"thumb", "1", "px=" + hostile, quoted + " is not a size in pixels"},
      {"mid", "1", "px=" + hostile, quoted + " is not a size in pixels"},
      {"thumb", "1" + hostile, "", "'1" + std::string(lx_core::text::kExcerptBytes - 1, '9') + "\u2026' is not a photo id"},
      {"proxy", "1", "lib=" + hostile, "library " + quoted + " is not open"},
      {"thumb" + hostile, "1", "", "no route 'thumb" + std::string(lx_core::text::kExcerptBytes - 5, '9') + "\u2026'"},
      {"mask", "1", "classes=1," + hostile,
       "'1," + std::string(lx_core::text::kExcerptBytes - 2, '9') + "\u2026' is not a list of numbers for classes"},
      {"thumb", "1", "px=%FF%FE", "'\uFFFD\uFFFD' is not a size in pixels"},
  };
  for (const Hostile& c : hostiles) {
    const shell::SchemeResponse r = answer(*lib.state, c.route, c.id, c.query);
    EXPECT_EQ(r.status, 404) << c.route.substr(0, 10) << "?" << c.query.substr(0, 10);
    EXPECT_EQ(r.body, c.body) << c.route.substr(0, 10) << "?" << c.query.substr(0, 10);
  }
}

TEST(PhotoService, RebuildsAThumbnailOfTheWrongShapeOrAMissingOneFromTheProxy) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  // A portrait thumbnail left from before the photograph was turned.
  testing::put_file(lib.thumb(), ramp_jpeg(213, 320));
  shell::SchemeResponse r = lib.get("thumb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(size_of(r.body)->first, 320u);
  EXPECT_EQ(size_of(slurp(lib.thumb()))->first, 320u);  // and the file was replaced

  // Thumbnail and proxy gone: the proxy comes back from the source first.
  fs::remove(lib.thumb());
  fs::remove(lib.proxy());
  r = lib.get("thumb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(lib.proxy()));
  EXPECT_EQ(size_of(r.body)->first, 320u);

  // Without its source either, the failure says why.
  fs::remove(lib.thumb());
  fs::remove(lib.proxy());
  fs::remove(lib.card.path() / "IMG_0001.JPG");
  r = lib.get("thumb");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.body.empty());
}

TEST(PhotoService, AHundredConcurrentRequestsRunAtMostEightAtOnce) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  const std::string expected = lib.get("thumb").body;
  constexpr int kRequests = 100;
  constexpr int kLimit = 8;
  std::atomic<int> in_flight{0}, most{0}, arrivals{0};
  std::latch all_eight(kLimit);  // the first eight wait for one another: eight do run together
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::promise<shell::SchemeResponse>> promises(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    shell::SchemeRequest request{"photo://thumb/" + std::to_string(lib.id), "/" + std::to_string(lib.id), "thumb",
                                 "v=" + std::to_string(i)};
    handle_async(lib.state, std::move(request), [&, i](shell::SchemeResponse r) {
      const int now = ++in_flight;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      if (arrivals++ < kLimit) all_eight.arrive_and_wait();
      --in_flight;
      promises[i].set_value(std::move(r));
    });
  }
  for (int i = 0; i < kRequests; ++i) {
    const shell::SchemeResponse r = promises[i].get_future().get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
  EXPECT_EQ(most.load(), kLimit);
  EXPECT_LE(threads.size(), std::size_t{kLimit});
}

TEST(JpegSize, ReadsTheFrameHeaderAndRefusesWhatIsNotAJpeg) {
  const std::string jpeg = ramp_jpeg(33, 17);
  EXPECT_EQ(size_of(jpeg), (Size{33, 17}));
  EXPECT_FALSE(size_of(""));
  EXPECT_FALSE(size_of("\xFF\xD8"));
  EXPECT_FALSE(size_of("GIF89a"));
  // Every truncation before the frame header is refused, none read past the end.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t n = 0; n < sof + 9; ++n) EXPECT_FALSE(size_of(std::string_view(jpeg).substr(0, n))) << n;
}

TEST(SameShape, AllowsRoundingButNotATurn) {
  struct Case {
    Size thumb, photo;
    bool same;
  };
  const Case cases[] = {
      {{320, 213}, {6000, 4000}, true},  {{320, 214}, {6000, 4000}, true},  {{213, 320}, {6000, 4000}, false},
      {{320, 320}, {6000, 4000}, false}, {{320, 240}, {6000, 4000}, false}, {{64, 48}, {64, 48}, true},
      {{320, 1}, {8000, 10}, true},      {{320, 213}, {0, 0}, true},        {{0, 0}, {6000, 4000}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_shape(c.thumb, c.photo), c.same)
        << c.thumb.first << "x" << c.thumb.second << " of " << c.photo.first << "x" << c.photo.second;
}

TEST(QueryValue, DecodesAndTakesTheFirst) {
  EXPECT_EQ(query_value("lib=trip&px=256", "lib"), "trip");
  EXPECT_EQ(query_value("px=256&lib=caf%C3%A9+2&lib=x", "lib"), "café 2");
  EXPECT_EQ(query_value("viewer", "viewer"), "");
  EXPECT_EQ(query_value("library=x", "lib"), std::nullopt);
  EXPECT_EQ(query_value("", "lib"), std::nullopt);
  EXPECT_EQ(query_value("lib=%4", "lib"), "%4");
}

TEST(QueryValue, ReadsAnEscapedTextBackAsItWas) {
  const std::string texts[] = {R"({"ev":1e+30,"name":"a&b=c d%"})", "caf\xC3\xA9 + 2", "", "-._~AZaz09"};
  for (const std::string& text : texts) {
    const std::string escaped = query_escaped(text);
    EXPECT_EQ(escaped.find_first_of("&=+% "), escaped.find('%')) << escaped;  // only its own escapes
    EXPECT_EQ(query_value("v=1&edit=" + escaped + "&lib=x", "edit"), text) << escaped;
  }
  EXPECT_EQ(query_escaped("-._~AZaz09"), "-._~AZaz09");
}

}  // namespace
}  // namespace quillmere_lib::protocol
