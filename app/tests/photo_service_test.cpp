#include "quillmere_lib/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lx_core/pipeline/cache.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/proxy.hpp"
#include "photo_fixture.hpp"
#include "state_fixture.hpp"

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
