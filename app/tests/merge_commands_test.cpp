#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "command_jobs.hpp"
#include "photo_fixture.hpp"
#include "panorama_scenes.hpp"
#include "state_fixture.hpp"
#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/stack.hpp"
#include "quillmere_lib/commands/merge.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_image::stack::merge::Mode;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::progress_messages;

// A textured frame: rings and stripes, with a little seeded noise.
std::string textured_jpeg(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  lx_image::RgbImage f(w, h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-4, 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double r = std::hypot(x - 70.0, y - 50.0);
      const double v = 120 + 60 * std::sin(r / 5.0) + 40 * std::sin(x / 7.0) * std::cos(y / 9.0);
      for (int c = 0; c < 3; ++c) f.at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(v + c * 10 + noise(rng), 0.0, 255.0));
    }
  auto bytes = lx_image::encode::encode_jpeg(f, 92, true, false);
  return std::string(bytes->begin(), bytes->end());
}

// A library of `count` ingested photos IMG_0001.JPG ... of 160 x 120 (the
// last one `odd_size` 120 x 160), or of the files `fill` puts on the card.
struct MergeFixture : Jobs {
  std::vector<std::int64_t> ids;  // in file order

  explicit MergeFixture(int count = 3, bool odd_size = false)
      : MergeFixture([&](const fs::path& card) {
          for (int i = 1; i <= count; ++i) {
            const bool odd = odd_size && i == count;
            testing::put_file(card / fmt::format("IMG_000{}.JPG", i),
                              textured_jpeg(odd ? 120 : 160, odd ? 160 : 120, static_cast<std::uint32_t>(i)));
          }
        }) {}
  explicit MergeFixture(const std::function<void(const fs::path&)>& fill) {
    fill(card.path());
    const std::uint64_t ingest = job("start_ingest", R"({"dir":)" + card_json() + "}");
    EXPECT_EQ(Emitted::text(emitted->until_end(ingest).back(), "phase"), "done");
    auto photos = state->catalog()->list_photos().value();
    std::sort(photos.begin(), photos.end(), [](const auto& a, const auto& b) { return a.pair_key < b.pair_key; });
    for (const auto& p : photos) ids.push_back(p.id);
  }
  std::string ids_json(const std::vector<std::int64_t>& which) const {
    std::string s = "[";
    for (std::size_t i = 0; i < which.size(); ++i) s += (i ? "," : "") + std::to_string(which[i]);
    return s + "]";
  }
  void set_exif(std::int64_t id, const std::function<void(lx_core::model::ExifMeta&)>& change) {
    auto p = state->catalog()->get_photo(id).value().value();
    change(p.exif);
    ASSERT_TRUE(state->catalog()->update_exif(id, p.exif));
  }
  fs::path stacks() const { return card.path() / "Quillmere-Stacks"; }
};

// The test panorama's six views (a turning camera over a textured world,
// rendered at kViewWidth x kViewHeight, f = 0.75 of the width) as JPEGs
// IMG_0001, IMG_0002, IMG_0004 ... IMG_0007, and between them IMG_0003, a
// frame of something else. `ids` in file order; the reference of a
// panorama is the middle one, IMG_0004.
constexpr std::size_t kViewWidth = 600, kViewHeight = 400;
struct PanoramaFixture : MergeFixture {
  PanoramaFixture()
      : MergeFixture([](const fs::path& card) {
          namespace scene = lx_image::stack::test;
          testing::put_file(card / "IMG_0003.JPG", textured_jpeg(kViewWidth, kViewHeight, 9));
          for (std::size_t k = 0; k < scene::kPanoramaViews; ++k) {
            const auto v = scene::view(scene::panorama_camera(k), kViewWidth, kViewHeight, 0.75 * kViewWidth);
            const auto bytes = lx_image::encode::encode_jpeg(lx_image::stack::to_rgb8(v), 92, true, false);
            testing::put_file(card / fmt::format("IMG_000{}.JPG", k < 2 ? k + 1 : k + 2),
                              std::string(bytes->begin(), bytes->end()));
          }
        }) {}
  // The ids of the six views, without the unrelated frame.
  std::vector<std::int64_t> views() const {
    std::vector<std::int64_t> v = ids;
    v.erase(v.begin() + 2);
    return v;
  }
};

TEST(MergeCommands, StackSetOrdersByTimeThenPairKeyAndPicksTheReference) {
  MergeFixture f(3);
  ASSERT_EQ(f.ids.size(), 3u);
  const std::int64_t a = f.ids[0], b = f.ids[1], c = f.ids[2];
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a}, Mode::Hdr, std::nullopt).error(),
            "Pick at least two photos to merge.");
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a, 987654}, Mode::Hdr, std::nullopt).error(), "no such photo");
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a, -1, b}, Mode::Hdr, std::nullopt).error(), "no such photo");

  // a has no time (first), c was taken before b.
  f.set_exif(b, [](auto& e) { e.captured_at = 200; });
  f.set_exif(c, [](auto& e) { e.captured_at = 100; });
  auto set = stack_set(*f.state, std::vector<std::int64_t>{b, c, a}, Mode::Focus, std::nullopt);
  ASSERT_TRUE(set.has_value()) << set.error();
  std::vector<std::int64_t> order;
  for (const auto& p : set->photos) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{a, c, b}));
  EXPECT_EQ(set->reference, 1u);
  // Each is the photograph's whole row; one given twice is there twice.
  for (const auto& p : set->photos) EXPECT_EQ(p, f.state->catalog()->get_photo(p.id).value());
  set = stack_set(*f.state, std::vector<std::int64_t>{b, c, b}, Mode::Focus, std::nullopt);
  ASSERT_TRUE(set.has_value()) << set.error();
  order.clear();
  for (const auto& p : set->photos) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{c, b, b}));
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{b, c, a}, Mode::Noise, b)->reference, 2u);
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{b, c, a}, Mode::Noise, 987654)->reference, 1u);

  // hdr: exposure values -4 (a), -2 (c), -6 (b): the median is a's.
  f.set_exif(a, [](auto& e) { e.shutter = 0.01f, e.iso = 100, e.aperture = 4.0f; });
  f.set_exif(c, [](auto& e) { e.shutter = 0.04f, e.iso = 100, e.aperture = 4.0f; });
  f.set_exif(b, [](auto& e) { e.shutter = 0.0025f, e.iso = 100, e.aperture = 4.0f; });
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a, b, c}, Mode::Hdr, std::nullopt)->reference, 0u);
  // An aperture of 0 falls back to the exposure bias; none at all: the middle.
  f.set_exif(b, [](auto& e) { e.aperture = 0.0f; });
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a, b, c}, Mode::Hdr, std::nullopt)->reference, 1u);
  f.set_exif(b, [](auto& e) { e.exposure_bias = -9.0f; });
  EXPECT_EQ(stack_set(*f.state, std::vector<std::int64_t>{a, b, c}, Mode::Hdr, std::nullopt)->reference, 0u);
}

// The bytes of the JPEG a preview's data URL carries.
std::vector<std::uint8_t> jpeg_of(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  gsize n = 0;
  guchar* raw = g_base64_decode(url.substr(prefix.size()).c_str(), &n);
  std::vector<std::uint8_t> out(raw, raw + n);
  g_free(raw);
  return out;
}

TEST(MergeCommands, PreviewAnswersAJfifJpegWithTheMergesFacts) {
  MergeFixture f(3, true);
  const std::string args = R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"noise","settings":null})";
  const std::string reply = f.text("merge_preview", args);
  auto v = json::parse(reply);
  ASSERT_TRUE(v.has_value()) << reply;
  const json::Value::Object& o = *v->if_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "width", "height", "crop", "reference", "left_out"}));
  EXPECT_EQ(json_text(*v->find("width")), "160");
  EXPECT_EQ(json_text(*v->find("height")), "120");
  EXPECT_TRUE(v->find("crop")->is_null());
  EXPECT_EQ(json_text(*v->find("reference")), std::to_string(f.ids[1]));
  EXPECT_EQ(json_text(*v->find("left_out")),
            "[[" + std::to_string(f.ids[2]) + ",\"is 120\u00d7160, not 160\u00d7120\"]]");

  const std::vector<std::uint8_t> jpeg = jpeg_of(*v->find("image")->if_string());
  ASSERT_GT(jpeg.size(), 20u);
  const std::uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  EXPECT_TRUE(std::equal(std::begin(jfif), std::end(jfif), jpeg.begin()));
  // The frame header: three components, each sampled 1 x 1.
  std::size_t at = 2;
  bool seen = false;
  while (at + 4 < jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t len = jpeg[at + 2] << 8 | jpeg[at + 3];
    if (marker == 0xC0) {
      EXPECT_EQ(jpeg[at + 9], 3);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(jpeg[at + 11 + 3 * k], 0x11) << k;
      seen = true;
      break;
    }
    at += 2 + len;
  }
  EXPECT_TRUE(seen);

  // No settings and the default settings are the same merge.
  const std::string defaults = R"({"photoIds":)" + f.ids_json(f.ids) +
                               R"(,"mode":{"noise":null},"settings":{"align":true,"hold_movement":true,"transitions":2,"projection":"auto","crop":true,"even_exposure":true}})";
  EXPECT_EQ(f.text("merge_preview", defaults), reply);
}

TEST(MergeCommands, PreviewFailuresReadAsSentences) {
  MergeFixture f(2);
  const std::string two = f.ids_json(f.ids);
  struct Case { std::string args; std::string want; };
  const Case cases[] = {
      {R"({"photoIds":[)" + std::to_string(f.ids[0]) + R"(],"mode":"hdr"})", "<failure: Pick at least two photos to merge.>"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.text("merge_preview", c.args), c.want);
  // Previews with nothing to find in them cannot be stitched.
  {
    lx_image::RgbImage grey(160, 120);
    std::fill(grey.data.begin(), grey.data.end(), std::uint8_t{128});
    const auto bytes = lx_image::encode::encode_jpeg(grey, 92, true, false);
    ASSERT_TRUE(bytes.has_value());
    for (const std::int64_t id : f.ids)
      testing::put_file(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, id),
                        std::string(bytes->begin(), bytes->end()));
    for (const char* mode : {"panorama", "mosaic"})
      EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + two + R"(,"mode":")" + mode + R"("})"),
                "<failure: None of the photos overlap enough to be stitched.>")
          << mode;
  }
  const std::string bad = f.text("merge_preview", R"({"photoIds":)" + two + R"(,"mode":"pano"})");
  EXPECT_NE(bad.find("unknown variant `pano`"), std::string::npos) << bad;
  const std::string dup = f.text("merge_preview", R"({"photoIds":)" + two + R"(,"mode":"hdr","settings":[1]})");
  EXPECT_NE(dup.find("invalid args `settings`"), std::string::npos) << dup;
  fs::remove(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, f.ids[1]));
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + two + R"(,"mode":"mean"})"),
            "<failure: The previews of these photos are not ready yet.>");
}

// The preview as it was made with every frame decoded before the merge and
// the merge handed copies: the JPEG, size and reference of that path.
struct WholeSetPreview {
  std::vector<std::uint8_t> jpeg;
  std::size_t width = 0, height = 0, reference = 0;
};
WholeSetPreview whole_set_preview(const MergeFixture& f, const std::vector<std::int64_t>& ids, Mode mode,
                                  std::optional<std::int64_t> reference = std::nullopt,
                                  const lx_image::stack::Settings& settings = {}) {
  namespace stack = lx_image::stack;
  const MergeSet set = stack_set(*f.state, ids, mode, reference).value();
  std::vector<stack::pyramid::Img> frames;
  for (const auto& p : set.photos) {
    auto decoded = lx_image::decode::decode_file(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, p.id));
    const lx_image::RgbImage rgb = lx_image::to_rgb8(decoded.value());
    stack::pyramid::Img frame(rgb.width, rgb.height, 3);
    for (std::size_t i = 0; i < rgb.data.size(); ++i) frame.data[i] = static_cast<float>(rgb.data[i]) / 255.0f;
    frames.push_back(std::move(frame));
  }
  auto merged = stack::merge_frames([&](std::size_t i) { return lx_image::Result<stack::pyramid::Img>(frames[i]); },
                                    frames.size(), set.reference, mode, settings, 2.0,
                                    [](std::string_view, std::size_t, std::size_t) {}, [] { return false; });
  const lx_image::RgbImage rgb = stack::to_rgb8(merged.value().image);
  auto jpeg = lx_image::encode::encode_jpeg(rgb, 88, true, false, true);
  return {jpeg.value(), rgb.width, rgb.height, static_cast<std::size_t>(set.photos[set.reference].id)};
}

TEST(MergeCommands, PreviewDecodingEachFrameWhenAskedIsTheWholeSetsPreview) {
  MergeFixture f(5);
  for (const char* mode : {"hdr", "median", "focus", "mean"}) {
    const std::string reply =
        f.text("merge_preview", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":")" + mode + R"("})");
    auto v = json::parse(reply);
    ASSERT_TRUE(v.has_value()) << mode << ": " << reply;
    const WholeSetPreview want = whole_set_preview(f, f.ids, lx_image::stack::mode_from_arg(json::Value(mode)).value());
    EXPECT_EQ(jpeg_of(*v->find("image")->if_string()), want.jpeg) << mode;
    EXPECT_EQ(json_text(*v->find("width")), std::to_string(want.width)) << mode;
    EXPECT_EQ(json_text(*v->find("height")), std::to_string(want.height)) << mode;
    EXPECT_EQ(json_text(*v->find("reference")), std::to_string(want.reference)) << mode;
    EXPECT_EQ(json_text(*v->find("left_out")), "[]") << mode;
  }
}

TEST(MergeCommands, APreviewMissingOrUnreadableInTheMiddleOrAtTheEndIsNotReady) {
  MergeFixture f(5);
  const fs::path cache = f.state->active()->cache_dir;
  const std::string ready = "<failure: The previews of these photos are not ready yet.>";
  struct Case { std::size_t at; bool missing; };
  // The reference of five is the third: the second, the fourth and the
  // last come before, after and at the very end of the merge.
  const Case cases[] = {{1, true}, {3, true}, {3, false}, {4, false}, {2, false}};
  for (const Case& c : cases) {
    const fs::path proxy = lx_core::pipeline::proxy_path(cache, f.ids[c.at]);
    const std::string kept = lx_core::files::read_file(proxy).value();
    if (c.missing) fs::remove(proxy);
    else testing::put_file(proxy, "not a picture");
    for (const char* mode : {"mean", "hdr", "median", "panorama"})
      EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":")" + mode + R"("})"),
                ready)
          << mode << " " << c.at << (c.missing ? " missing" : " unreadable");
    testing::put_file(proxy, kept);
  }
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"mean"})").rfind("{", 0), 0u);
}

TEST(MergeCommands, APreviewWhoseFramesOutgrowTheMemoryBudgetIsRefused) {
  MergeFixture f(3);
  lx_core::settings::AppSettings s;
  s.memory_budget_mb = 1;
  const testing::ScopedSettings scoped(s);
  const auto preview = [&](std::string_view mode, std::string_view settings) {
    return f.text("merge_preview", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":")" + std::string(mode) +
                                       R"(","settings":)" + std::string(settings) + "}");
  };
  const std::string held = R"({"hold_movement":true})", loose = R"({"hold_movement":false})";
  // What keeps something of every frame is refused; what keeps running
  // sums is not, whatever the budget.
  struct Case { const char* mode; std::string settings; int need_mb; };
  for (const Case& c : {Case{"median", loose, 1}, Case{"hdr", held, 1}, Case{"panorama", loose, 2}})
    EXPECT_EQ(preview(c.mode, c.settings),
              fmt::format("<failure: Too many photos for this preview: 3 would need about {} MB, and the memory "
                          "budget has room for 0.>",
                          c.need_mb))
        << c.mode;
  for (const auto& [mode, settings] : {std::pair{"mean", loose}, {"hdr", loose}, {"focus", held}})
    EXPECT_EQ(preview(mode, settings).rfind("{", 0), 0u) << mode;
}

// More photos than a preview merges: each a frame of its own (its seed),
// those of `odd` a size of their own (120 x 160), which a merge leaves out.
// `ids` in file order, which is merge order (no capture times).
struct LargeSetFixture : MergeFixture {
  static constexpr std::size_t kCount = kPreviewFrames + 26;
  explicit LargeSetFixture(std::set<std::size_t> odd = {})
      : MergeFixture([&](const fs::path& card) {
          for (std::size_t i = 0; i < kCount; ++i)
            testing::put_file(card / fmt::format("IMG_{:04}.JPG", i + 1),
                              odd.contains(i) ? textured_jpeg(120, 160, static_cast<std::uint32_t>(i + 1))
                                              : textured_jpeg(160, 120, static_cast<std::uint32_t>(i + 1)));
        }) {}
};

TEST(MergeCommands, APreviewOfALargeSetMergesAnEvenSampleWithTheReferenceAndTheJobMergesEveryFrame) {
  namespace stack = lx_image::stack;
  const std::size_t n = LargeSetFixture::kCount, middle = n / 2;
  const std::vector<std::size_t> sample = stack::evenly_spread(n, kPreviewFrames, middle);
  ASSERT_EQ(sample.size(), kPreviewFrames);
  // Odd frames in the sample and outside it: only the first are left out.
  std::vector<std::size_t> outside;
  for (std::size_t k = 0; k < n; ++k)
    if (!std::binary_search(sample.begin(), sample.end(), k)) outside.push_back(k);
  ASSERT_EQ(outside.size(), n - kPreviewFrames);
  const std::size_t late = sample.size() * 3 / 4;
  LargeSetFixture f({sample[3], outside[0], sample[late]});
  ASSERT_EQ(f.ids.size(), n);
  std::vector<std::int64_t> sampled;
  for (const std::size_t k : sample) sampled.push_back(f.ids[k]);

  // The frames are not lined up, so that the merges are quick.
  stack::Settings loose;
  loose.align = false;
  const std::string all = f.ids_json(f.ids), unaligned = R"(,"settings":{"align":false})";
  const std::string odd = "is 120\u00d7160, not 160\u00d7120";
  for (const Mode mode : {Mode::Mean, Mode::Median, Mode::Noise}) {
    const std::string name(stack::mode_name(mode));
    const std::string reply =
        f.text("merge_preview", R"({"photoIds":)" + all + R"(,"mode":")" + name + "\"" + unaligned + "}");
    auto v = json::parse(reply);
    ASSERT_TRUE(v.has_value()) << name << ": " << reply;
    // The set's reference, and the picture of the sample merged onto it.
    EXPECT_EQ(json_text(*v->find("reference")), std::to_string(f.ids[middle])) << name;
    EXPECT_EQ(jpeg_of(*v->find("image")->if_string()), whole_set_preview(f, sampled, mode, f.ids[middle], loose).jpeg)
        << name;
    EXPECT_EQ(json_text(*v->find("left_out")),
              fmt::format(R"([[{},"{}"],[{},"{}"]])", f.ids[sample[3]], odd, f.ids[sample[late]], odd))
        << name;
  }
  // A reference the page chose goes into the sample wherever it is.
  const std::int64_t anchor = f.ids[outside[1]];
  const std::string chosen = f.text("merge_preview", R"({"photoIds":)" + all + R"(,"mode":"mean","reference":)" +
                                                         std::to_string(anchor) + unaligned + "}");
  auto c = json::parse(chosen);
  ASSERT_TRUE(c.has_value()) << chosen;
  EXPECT_EQ(json_text(*c->find("reference")), std::to_string(anchor));
  std::vector<std::int64_t> around;
  for (const std::size_t k : stack::evenly_spread(n, kPreviewFrames, outside[1])) around.push_back(f.ids[k]);
  EXPECT_EQ(jpeg_of(*c->find("image")->if_string()), whole_set_preview(f, around, Mode::Mean, anchor, loose).jpeg);

  // A preview holds only its sample: a median whose copies of the whole
  // set (0.13 MB a frame) would outgrow half the budget fits with the
  // sample's.
  {
    const double frame_mb = 7 * 160 * 120 / 1e6;
    const auto room = static_cast<std::uint64_t>(std::ceil(frame_mb * kPreviewFrames));
    ASSERT_GT(frame_mb * n, static_cast<double>(room));
    lx_core::settings::AppSettings s;
    s.memory_budget_mb = 2 * room;
    const testing::ScopedSettings scoped(s);
    const std::string median = f.text("merge_preview", R"({"photoIds":)" + all + R"(,"mode":"median")" + unaligned + "}");
    EXPECT_EQ(median.rfind("{", 0), 0u) << median;
  }

  // The job takes every frame: all but the three odd ones went in.
  const std::uint64_t job = f.job("merge_photos", R"({"photoIds":)" + all + R"(,"mode":"mean")" + unaligned + "}");
  const auto events = f.emitted->until_end(job);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(progress_messages(events).back(), fmt::format("Saved IMG_{:04}-mean.tif - 3 photos left out", middle + 1));
}

TEST(MergeCommands, APreviewsFramesFitTheSideWorkedOutFromTheStoredSize) {
  // Large previews are decoded at a fraction of their size first (2560 and
  // 2048 at half): the frames' size is still the one worked out from the
  // stored size, halves rounded up.
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  for (const Case c : {Case{2560, 1707, 1024, 683}, {2048, 1365, 1024, 683}, {1024, 768, 1024, 768}, {1200, 1, 1024, 1},
                       {4100, 2050, 1024, 512}}) {
    SCOPED_TRACE(fmt::format("{} x {}", c.w, c.h));
    MergeFixture f(3);
    const std::string jpeg = textured_jpeg(c.w, c.h, 3);
    for (const std::int64_t id : f.ids) testing::put_file(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, id), jpeg);
    const std::string reply = f.text("merge_preview", R"({"photoIds":)" + f.ids_json(f.ids) +
                                                          R"(,"mode":"mean","settings":{"align":false}})");
    auto v = json::parse(reply);
    ASSERT_TRUE(v.has_value()) << reply;
    ASSERT_NE(v->find("width"), nullptr) << reply;
    EXPECT_EQ(json_text(*v->find("width")), std::to_string(c.want_w));
    EXPECT_EQ(json_text(*v->find("height")), std::to_string(c.want_h));
    EXPECT_EQ(json_text(*v->find("left_out")), "[]");
  }
}

// A library whose previews are large enough that a merge of them takes a
// while: `count` photos, each cached preview a 1024 x 683 textured frame.
struct SlowPreviewFixture : MergeFixture {
  explicit SlowPreviewFixture(int count) : MergeFixture(count) {
    const std::string big = textured_jpeg(1024, 683, 5);
    for (const std::int64_t id : ids) testing::put_file(lx_core::pipeline::proxy_path(state->active()->cache_dir, id), big);
  }
  // merge_preview started and not waited for.
  std::future<std::string> start(const std::string& args) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    dispatcher.call("merge_preview", json::parse(args).value(), [promise](Reply r) {
      promise->set_value(r ? json_text(std::get<json::Value>(*r)) : "<failure: " + r.error() + ">");
    });
    return answer;
  }
};

// Waits (at most a minute, a guard against a hang, not a measure) until
// `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(MergeCommands, APreviewStoppedMidwayAnswersAndLeavesNothingRunning) {
  SlowPreviewFixture f(40);
  const std::string ids = f.ids_json(f.ids);
  const std::string stopped = "<failure: " + std::string(kPreviewStopped) + ">";
  ASSERT_EQ(previews_running(), 0u);

  auto running = f.start(R"({"photoIds":)" + ids + R"(,"mode":"mean","previewId":7})");
  ASSERT_TRUE(eventually([] { return previews_running() == 1; }));
  EXPECT_EQ(f.text("cancel_merge_preview", R"({"previewId":7})"), "null");
  ASSERT_EQ(running.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(running.get(), stopped);
  EXPECT_EQ(previews_running(), 0u);

  // The stop was for that run only: the same id runs to its end, and its
  // answer is the one of a preview without an id.
  const std::string small = f.ids_json({f.ids[0], f.ids[1]});
  const std::string plain = f.text("merge_preview", R"({"photoIds":)" + small + R"(,"mode":"mean"})");
  ASSERT_EQ(plain.rfind("{", 0), 0u) << plain;
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + small + R"(,"mode":"mean","previewId":7})"), plain);

  // A stop that comes before its preview (they run side by side) stops it
  // as it begins, and only it.
  EXPECT_EQ(f.text("cancel_merge_preview", R"({"previewId":9})"), "null");
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + small + R"(,"mode":"mean","previewId":9})"), stopped);
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + small + R"(,"mode":"mean","previewId":9})"), plain);

  // The spread the dialog asks as it opens stops the same way.
  const std::string spread_args = R"({"photoIds":)" + ids + R"(,"previewId":13})";
  const std::string spread = f.text("stack_spread", R"({"photoIds":)" + ids + "}");
  EXPECT_EQ(f.text("stack_spread", spread_args), spread);
  f.text("cancel_merge_preview", R"({"previewId":14})");
  EXPECT_EQ(f.text("stack_spread", R"({"photoIds":)" + ids + R"(,"previewId":14})"), stopped);
  EXPECT_EQ(previews_running(), 0u);

  // Two previews at once, one stopped: the other answers in full and the
  // pool's both threads are free again.
  auto kept = f.start(R"({"photoIds":)" + small + R"(,"mode":"mean","previewId":11})");
  auto dropped = f.start(R"({"photoIds":)" + ids + R"(,"mode":"mean","previewId":12})");
  EXPECT_TRUE(eventually([] { return previews_running() >= 1; }));
  f.text("cancel_merge_preview", R"({"previewId":12})");
  ASSERT_EQ(dropped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(dropped.get(), stopped);
  EXPECT_EQ(kept.get(), plain);
  EXPECT_EQ(previews_running(), 0u);
  EXPECT_EQ(f.text("merge_preview", R"({"photoIds":)" + small + R"(,"mode":"mean"})"), plain);
}

TEST(MergeCommands, APreviewsIdIsAnUnsignedNumber) {
  MergeFixture f(2);
  const std::string two = f.ids_json(f.ids);
  struct Case { std::string command, args, want; };
  const Case cases[] = {
      {"cancel_merge_preview", "{}",
       "command cancel_merge_preview missing required key previewId"},
      {"cancel_merge_preview", R"({"previewId":-1})", "invalid args `previewId` for command `cancel_merge_preview`"},
      {"cancel_merge_preview", R"({"previewId":"7"})", "invalid args `previewId` for command `cancel_merge_preview`"},
      {"merge_preview", R"({"photoIds":)" + two + R"(,"mode":"mean","previewId":1.5})",
       "invalid args `previewId` for command `merge_preview`"},
  };
  for (const Case& c : cases) {
    const std::string got = f.text(c.command, c.args);
    EXPECT_EQ(got.rfind("<failure: ", 0), 0u) << c.args << ": " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.args << ": " << got;
  }
  // Nothing runs under an id nobody used: stopping it is no failure.
  EXPECT_EQ(f.text("cancel_merge_preview", R"({"previewId":123456})"), "null");
}

TEST(MergeCommands, AMergeJobWhoseFramesOutgrowTheBudgetIsRefused) {
  const lx_image::stack::Settings held;  // holds movement
  lx_image::stack::Settings loose;
  loose.hold_movement = false;
  struct Case {
    Mode mode;
    const lx_image::stack::Settings* settings;
    std::uint32_t width, height;
    std::size_t count;
    std::uint64_t budget;
    std::optional<std::string> want;
  };
  const auto too_many = [](std::size_t n, std::uint64_t mb, std::size_t fits) {
    return fmt::format("Too many photos for this merge: {} would need about {} MB, and the memory budget has room for {}.",
                       n, mb, fits);
  };
  const Case cases[] = {
      // Median keeps 7 bytes a pixel of every 24-megapixel frame: 168 MB each.
      {Mode::Median, &held, 6000, 4000, 48200, 4096, too_many(48200, 8097600, 24)},
      {Mode::Median, &held, 6000, 4000, 24, 4096, std::nullopt},
      {Mode::Median, &held, 6000, 4000, 25, 4096, too_many(25, 4200, 24)},
      // The hold on movement a float per 16 pixels: 6 MB a frame.
      {Mode::Hdr, &held, 6000, 4000, 1000, 4096, too_many(1000, 6000, 682)},
      {Mode::Hdr, &loose, 6000, 4000, 48200, 4096, std::nullopt},
      // The layout: 8 MB a frame of a megapixel and a quarter of a MB a
      // pair, in half the budget.
      {Mode::Panorama, &held, 1000, 1000, 100, 2048, too_many(100, 2038, 64)},
      {Mode::Mosaic, &held, 1000, 1000, 64, 2048, std::nullopt},
      // Running sums keep nothing of each frame.
      {Mode::Mean, &held, 6000, 4000, 48200, 64, std::nullopt},
      {Mode::Focus, &held, 6000, 4000, 48200, 64, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(merge_over_budget(c.mode, *c.settings, c.width, c.height, c.count, c.budget), c.want)
        << static_cast<int>(c.mode) << " " << c.count;

  // The command refuses before any job starts.
  MergeFixture f(3);
  lx_core::settings::AppSettings s;
  s.memory_budget_mb = 0;
  const testing::ScopedSettings scoped(s);
  EXPECT_EQ(f.text("merge_photos", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"median"})"),
            "<failure: " + too_many(3, 1, 0) + ">");
}

// Where each view's centre lies in the next over the width, median of the
// steps: what the spread of the test panorama must come to.
double true_spread() {
  namespace scene = lx_image::stack::test;
  std::vector<double> steps;
  for (std::size_t k = 0; k + 1 < scene::kPanoramaViews; ++k) {
    const auto m = lx_image::stack::geometry::multiply(lx_image::stack::geometry::transpose(scene::panorama_camera(k + 1)),
                                                       scene::panorama_camera(k));
    steps.push_back(0.75 * std::hypot(m[2] / m[8], m[5] / m[8]));
  }
  std::sort(steps.begin(), steps.end());
  return steps[steps.size() / 2];
}

TEST(MergeCommands, StackSpreadIsTheStepOfThePreviewsInMergeOrder) {
  PanoramaFixture f;
  ASSERT_EQ(f.ids.size(), 7u);
  std::vector<std::int64_t> views = f.views();
  const auto spread_of = [&](const std::vector<std::int64_t>& ids) {
    const std::string reply = f.text("stack_spread", R"({"photoIds":)" + f.ids_json(ids) + "}");
    auto v = json::from_text<double>(reply);
    EXPECT_TRUE(v.has_value()) << reply;
    return v.value_or(-1);
  };
  const double forward = spread_of(views);
  EXPECT_NEAR(forward, true_spread(), 0.01);
  EXPECT_GT(forward, 0.15);  // the dialog proposes a panorama
  // The ids are put in merge order first, so the order they come in does not count.
  std::reverse(views.begin(), views.end());
  EXPECT_EQ(spread_of(views), forward);

  const std::string one = std::to_string(f.ids[0]);
  struct Case { std::string args, want; };
  const Case cases[] = {
      {R"({"photoIds":[]})", "null"},
      {R"({"photoIds":[)" + one + "]}", "null"},
      {R"({"photoIds":[)" + one + ",987654]}", "<failure: no such photo>"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.text("stack_spread", c.args), c.want) << c.args;
  const std::string missing = f.text("stack_spread", "{}");
  EXPECT_NE(missing.find("invalid args `photoIds`"), std::string::npos) << missing;
  // A preview not built yet: no spread, and no error either.
  fs::remove(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, f.ids[4]));
  EXPECT_EQ(f.text("stack_spread", R"({"photoIds":)" + f.ids_json(f.ids) + "}"), "null");
}

TEST(MergeCommands, MergeErrorsBecomeSentences) {
  struct Case { const char* raw; const char* want; };
  for (const Case c : {Case{"none of the other photos lined up with the first one",
                            "None of the other photos lined up with the first one."},
                       {"  error: error: cancelled ", "Cancelled."},
                       {"already a sentence.", "Already a sentence."},
                       {"   ", ""},
                       {"ßtraße", "SStraße."},
                       {"élan", "Élan."}})
    EXPECT_EQ(merge_sentence(c.raw), c.want) << c.raw;
}

TEST(MergeCommands, MemoryPlanFollowsTheModeAndTheBudget) {
  struct Case { Mode mode; double mp; std::size_t n; double total; std::uint64_t budget; std::uint64_t want; double canvas; };
  for (const Case c : {Case{Mode::Hdr, 24, 3, 72, 16000, 2496, 0}, {Mode::Median, 24, 5, 120, 16000, 864 + 1416, 0},
                       {Mode::Noise, 0.01, 2, 0.02, 4096, 201, 0}, {Mode::Panorama, 24, 6, 144, 16000, 864 + 864, 144},
                       // The default budget: the sources' full 144 megapixels, every frame kept.
                       {Mode::Panorama, 24, 6, 144, 4096, 864 + 864, 144},
                       // Room for 136 MB of kept frames: the canvas halves until 4 times it is
                       // below the sources, and on to its least, 8.
                       {Mode::Mosaic, 24, 6, 144, 2000, 864 + 192, 8},
                       // Small frames: a band's work outweighs a frame's load.
                       {Mode::Panorama, 2, 3, 6, 64000, 640 + 36, 8},
                       // Thirty 45-megapixel frames: capped at 250, then halved while the kept
                       // frames do not fit, 6 x 4 x 62.5 = 1500 MB beside 1620 of work.
                       {Mode::Panorama, 45, 30, 1350, 8000, 1620 + 1500, 62.5}}) {
    const MergePlan p = merge_plan(c.mode, c.mp, c.n, c.total, c.budget);
    EXPECT_EQ(p.want_mb, c.want) << static_cast<int>(c.mode) << " " << c.mp;
    EXPECT_DOUBLE_EQ(p.canvas_mp, c.canvas) << static_cast<int>(c.mode) << " " << c.mp;
  }
}

TEST(MergeCommands, FreeBaseNamesSkipEveryPictureExtension) {
  testing::TempDir dir;
  struct Case { std::vector<std::string> present; std::string want; };
  const Case cases[] = {
      {{}, "IMG_0042-clean"},
      {{"IMG_0042-clean.jpg"}, "IMG_0042-clean-2"},
      {{"IMG_0042-clean.TIF", "IMG_0042-clean-2.tiff"}, "IMG_0042-clean-3"},
      {{"IMG_0042-clean.Tif"}, "IMG_0042-clean"},
  };
  for (const Case& c : cases) {
    const fs::path folder = dir.path() / std::to_string(&c - cases);
    fs::create_directories(folder);
    for (const auto& name : c.present) testing::put_file(folder / name, "x");
    std::uint64_t n = 1;
    EXPECT_EQ(free_base_name(folder, "IMG_0042", "clean", n), c.want);
  }
}

TEST(MergeCommands, OnlyACropThatCutsSomethingBecomesAnEdit) {
  using lx_image::stack::Crop;
  EXPECT_FALSE(crop_edit(7, std::nullopt).has_value());
  EXPECT_FALSE(crop_edit(7, Crop{0, 0, 0.9995f, 1}).has_value());
  const auto edit = crop_edit(7, Crop{0.01f, 0.02f, 0.98f, 0.96f});
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->photo_id, 7);
  EXPECT_EQ(edit->source, lx_core::model::EditSource::User);
  EXPECT_FALSE(edit->source_key_photo_id.has_value());
  lx_core::model::EditParams want;
  want.crop = lx_core::model::Crop{0.01f, 0.02f, 0.98f, 0.96f, 0.0f};
  EXPECT_EQ(edit->params, want);
  EXPECT_TRUE(crop_edit(7, Crop{0, 0, 1, 0.5f}).has_value());
}

TEST(MergeJob, WritesTheTiffBesideTheReferenceAndTakesItInWithItsRecord) {
  MergeFixture f(3, true);
  f.set_exif(f.ids[1], [](auto& e) { e.camera = "X-T5"; e.iso = 200; e.captured_at = 1000; });
  f.set_exif(f.ids[0], [](auto& e) { e.captured_at = 999; });
  f.set_exif(f.ids[2], [](auto& e) { e.captured_at = 1001; });
  testing::put_file(f.stacks() / "IMG_0002-clean.jpg", "taken");
  const std::uint64_t job = f.job("merge_photos", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"noise"})");
  const auto events = f.emitted->until_end(job);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.front(), "job_kind"), "merging");
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  const auto said = progress_messages(events);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), "Lined up 1 of 3");
  EXPECT_EQ(said.back(), "Saved IMG_0002-clean-2.tif - 1 photo left out: is 120\u00d7160, not 160\u00d7120");

  const fs::path tif = f.stacks() / "IMG_0002-clean-2.tif";
  ASSERT_TRUE(fs::exists(tif));
  auto photos = f.state->catalog()->list_photos().value();
  const auto made = std::find_if(photos.begin(), photos.end(), [&](const auto& p) {
    return (p.jpeg_path && fs::path(*p.jpeg_path) == tif) || (p.raw_path && fs::path(*p.raw_path) == tif);
  });
  ASSERT_NE(made, photos.end());
  EXPECT_EQ(made->exif.camera, std::optional<std::string>("X-T5"));
  EXPECT_EQ(made->exif.iso, std::optional<std::uint32_t>(200));
  EXPECT_EQ(made->exif.captured_at, std::optional<std::int64_t>(1000));
  // The aligned modes propose no crop, so no edit is stored.
  EXPECT_FALSE(f.state->catalog()->get_edit(made->id).value().has_value());
  const auto record = f.state->catalog()->get_setting(fmt::format("stack:{}", made->id)).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, fmt::format(R"({{"mode":"noise","reference":{1},"settings":{{"align":true,"crop":true,)"
                                 R"("even_exposure":true,"hold_movement":true,"projection":"auto","transitions":2}},)"
                                 R"("skipped":[[{2},"is 120×160, not 160×120"]],"sources":[{1},{0}]}})",
                                 f.ids[0], f.ids[1], f.ids[2]));
  // The TIFF carries the camera and the description.
  const std::string bytes = testing::slurp(tif);
  EXPECT_NE(bytes.find("Noise merge of 2 photos, made by Quillmere"), std::string::npos);
  EXPECT_NE(bytes.find("X-T5"), std::string::npos);
}

TEST(MergeJob, TwoJobsOnOneReferenceNeverShareAFileAndAnOddCameraNameIsLeftOut) {
  MergeFixture f(2);
  f.set_exif(f.ids[1], [](auto& e) { e.camera = "Caméra"; });
  const std::string args = R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"mean","settings":[false]})";
  const std::uint64_t one = f.job("merge_photos", args), two = f.job("merge_photos", args);
  EXPECT_EQ(Emitted::text(f.emitted->until_end(one).back(), "phase"), "done");
  EXPECT_EQ(Emitted::text(f.emitted->until_end(two).back(), "phase"), "done");
  EXPECT_TRUE(fs::exists(f.stacks() / "IMG_0002-mean.tif"));
  EXPECT_TRUE(fs::exists(f.stacks() / "IMG_0002-mean-2.tif"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(f.stacks())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
  EXPECT_EQ(testing::slurp(f.stacks() / "IMG_0002-mean.tif").find("Cam"), std::string::npos);
}

TEST(MergeJob, StitchesAPanoramaAndLeavesOutTheFrameOfSomethingElse) {
  PanoramaFixture f;
  ASSERT_EQ(f.ids.size(), 7u);
  const std::uint64_t job = f.job("merge_photos", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"panorama"})");
  const auto events = f.emitted->until_end(job);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  const auto said = progress_messages(events);
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said.front(), "Finding shared points 1 of 7");
  std::vector<std::string> blends;
  for (const auto& m : said)
    if (m.starts_with("Blending")) blends.push_back(m);
  EXPECT_EQ(blends, (std::vector<std::string>{"Blending 1 of 7", "Blending 2 of 7", "Blending 3 of 7", "Blending 4 of 7",
                                              "Blending 5 of 7", "Blending 6 of 7"}));
  EXPECT_EQ(said.back(), "Saved IMG_0004-pano.tif - 1 photo left out: shares too little with the others");

  const fs::path tif = f.stacks() / "IMG_0004-pano.tif";
  ASSERT_TRUE(fs::exists(tif));
  EXPECT_NE(testing::slurp(tif).find("Panorama of 6 photos, made by Quillmere"), std::string::npos);
  auto photos = f.state->catalog()->list_photos().value();
  const auto made = std::find_if(photos.begin(), photos.end(), [&](const auto& p) {
    return (p.jpeg_path && fs::path(*p.jpeg_path) == tif) || (p.raw_path && fs::path(*p.raw_path) == tif);
  });
  ASSERT_NE(made, photos.end());
  // A cylinder through 5 x 48 degrees and one view's 67.4, at the views' own
  // scale (f = 450): about 2414 pixels across.
  EXPECT_NEAR(made->width, (240 + 67.38) * M_PI / 180 * 0.75 * kViewWidth, 0.03 * 2414);

  // The ragged top and bottom are cropped away in a stored edit.
  const auto edit = f.state->catalog()->get_edit(made->id).value();
  ASSERT_TRUE(edit.has_value());
  ASSERT_TRUE(edit->params.crop.has_value());
  const auto& c = *edit->params.crop;
  EXPECT_LT(c.h, 0.999f);
  EXPECT_GT(c.w * c.h, 0.5f);
  EXPECT_TRUE(c.fits(made->width, made->height));
  EXPECT_EQ(c.angle_deg, 0.0f);

  const auto record = f.state->catalog()->get_setting(fmt::format("stack:{}", made->id)).value();
  ASSERT_TRUE(record.has_value());
  const auto& v = f.ids;
  EXPECT_EQ(*record, fmt::format(R"({{"mode":"panorama","reference":{3},"settings":{{"align":true,"crop":true,)"
                                 R"("even_exposure":true,"hold_movement":true,"projection":"auto","transitions":2}},)"
                                 R"("skipped":[[{2},"shares too little with the others"]],)"
                                 R"("sources":[{0},{1},{3},{4},{5},{6}]}})",
                                 v[0], v[1], v[2], v[3], v[4], v[5], v[6]));
}

// The stitch's cancellation check stops the merge with "cancelled"; the job
// then ends as cancelled, not as an error.
TEST(MergeJob, APanoramaCancelledWhileBlendingWritesNothing) {
  PanoramaFixture f;
  ASSERT_EQ(f.ids.size(), 7u);
  const std::size_t before = f.state->catalog()->list_photos().value().size();
  const std::uint64_t job = f.job("merge_photos", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"panorama"})");
  const auto blending = f.emitted->wait_for(job, [](const json::Value& e) {
    return Emitted::text(e, "phase") == "progress" && Emitted::text(e, "message").starts_with("Blending");
  });
  ASSERT_TRUE(blending.has_value()) << "the job ended before it blended";
  EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", job)), "null");
  const auto events = f.emitted->until_end(job);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "cancelled");
  EXPECT_FALSE(fs::exists(f.stacks()));
  EXPECT_EQ(f.state->catalog()->list_photos().value().size(), before);
}

TEST(MergeJob, CancellingWhileWaitingForMemoryWritesNothing) {
  MergeFixture f(2);
  auto hog = f.state->reserve_working_mb(1u << 30, [] { return false; }, 1.0);
  ASSERT_TRUE(hog.has_value());
  const std::uint64_t job = f.job("merge_photos", R"({"photoIds":)" + f.ids_json(f.ids) + R"(,"mode":"median"})");
  EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", job)), "null");
  const auto events = f.emitted->until_end(job);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "cancelled");
  EXPECT_FALSE(fs::exists(f.stacks()));
}

}  // namespace
}  // namespace quillmere_lib::commands
