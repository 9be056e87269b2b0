#include "quillmere_lib/commands/selection.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "photo_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::jobs::JobEvent;
using lx_core::jobs::JobPhase;
using lx_ml::segment::Engine;
using lx_ml::segment::LabelMap;
constexpr std::uint16_t U = lx_ml::segment::kUnclassified;

// A w x h map whose top `sky_rows` rows are sky.
LabelMap sky_map(std::uint32_t w, std::uint32_t h, std::uint32_t sky_rows, Engine e = Engine::SkyOnly) {
  LabelMap m{w, h, std::vector<std::uint16_t>(std::size_t{w} * h, U), 1, e};
  std::fill_n(m.labels.begin(), std::size_t{w} * sky_rows, std::uint16_t{2});
  return m;
}

class FakeSegmenter final : public lx_ml::segment::FrameSegmenter {
 public:
  std::function<std::expected<LabelMap, lx_ml::Error>(const lx_image::RgbImage&)> answer;
  std::expected<LabelMap, lx_ml::Error> segment(const lx_image::RgbImage& f) override { return answer(f); }
};

// One ingested photograph, selection models the test sets up, and the dispatcher.
struct Selecting : testing::Ingested {
  // What the fakes do; set before the call that uses them.
  std::function<std::optional<lx_ml::sky::Found>(const lx_image::RgbImage&)> sky;
  std::function<std::unique_ptr<lx_ml::segment::FrameSegmenter>()> segmenter;
  std::function<std::optional<lx_image::depth::Field>(const lx_image::RgbImage&)> depth;
  std::function<std::optional<lx_image::Mask>()> clothing;
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));

  Selecting()
      : testing::Ingested(8, testing::ramp_jpeg(960, 640), [this](state::AppStateOptions& o) {
          o.selection_models.find_sky = [this](const lx_image::RgbImage& f) {
            return sky ? sky(f) : std::nullopt;
          };
          o.selection_models.load_segmenter = [this](const lx_ml::models::ModelRoots&) {
            return segmenter ? segmenter() : nullptr;
          };
          o.selection_models.depth_field = [this](const fs::path&, std::int64_t, const lx_image::RgbImage& f) {
            return depth ? depth(f) : std::nullopt;
          };
          o.selection_models.clothing_map = [this](const fs::path&, std::int64_t) {
            return clothing ? clothing() : std::nullopt;
          };
        }) {
    dispatcher.manage(state);
  }
  std::string text(std::string_view name, std::string_view extra = "") {
    return testing::reply_text(dispatcher, name, fmt::format(R"({{"photoId":{}{}}})", id, extra));
  }
  fs::path labels() const { return lx_core::pipeline::labels_path(state->cache_dir(), id); }
  void put_map(const LabelMap& m) { testing::put_file(labels(), m.to_json().value()); }
  void install_model() { testing::put_file(dir.path() / "models" / "segmentation_ade20k.onnx", "graph"); }

  // Runs segment_photo and answers the job's events, started to terminal.
  std::vector<JobEvent> segment() {
    auto events = state->jobs().subscribe();
    const std::string reply = text("segment_photo");
    const std::uint64_t job = std::stoull(reply);
    std::vector<JobEvent> seen;
    for (;;) {
      auto e = events.recv();
      if (!e) break;
      if (e->id != job) continue;
      EXPECT_EQ(e->kind, "segmenting");
      seen.push_back(*e);
      if (e->phase != JobPhase::Started && e->phase != JobPhase::Progress) break;
    }
    return seen;
  }
};

std::vector<std::string> progress_messages(const std::vector<JobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.phase == JobPhase::Progress)
      out.push_back(fmt::format("{}/{} {}", e.done, e.total, e.message.value_or("-")));
  return out;
}

TEST(Segmentation, WithoutTheModelTheSkyPassWritesASkyOnlyMap) {
  Selecting s;
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.text("photo_segmentation"),
            fmt::format(R"({{"status":{{"available":true,"engine":"sky_only","reason":"{}","model_downloaded":false,)"
                        R"("downloadable":false,"onnx_support":true}},"map_engine":null,"analysed":false,)"
                        R"("regions":[],"presets":[],"map_size":null}})",
                        kObjectModelMissing));
  s.sky = [](const lx_image::RgbImage& f) {
    EXPECT_EQ(f.width, 960u);  // the proxy itself
    return lx_ml::sky::Found{sky_map(8, 4, 2), 0.5f, 0.9f};
  };
  const auto events = s.segment();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, JobPhase::Done);
  EXPECT_EQ(progress_messages(events), (std::vector<std::string>{"0/1 looking for sky", "1/1 -"}));
  const auto map = load_label_map(s.state->cache_dir(), s.id);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, sky_map(8, 4, 2));
  const std::string after = s.text("photo_segmentation");
  EXPECT_NE(after.find(R"("map_engine":"sky_only","analysed":true,"regions":[{"class_id":2,"label":"sky",)"
                       R"("coverage":0.5}],"presets":[{"id":"sky","label":"Sky","class_ids":[2],"coverage":0.5}],)"
                       R"("map_size":[8,4]})"),
            std::string::npos)
      << after;
}

TEST(Segmentation, FailuresLeaveTheEarlierMapAlone) {
  Selecting s;
  ASSERT_TRUE(s.state);
  const LabelMap earlier = sky_map(4, 4, 1);
  s.put_map(earlier);
  // No sky found.
  auto events = s.segment();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, JobPhase::Error);
  EXPECT_EQ(events.back().message,
            "no sky found in this photograph. The built-in pass looks for a smooth, bright region connected to the top "
            "of the frame; export the segmentation model to select anything else.");
  EXPECT_EQ(load_label_map(s.state->cache_dir(), s.id), earlier);
  // No proxy: the decoder's text, and nothing written.
  fs::remove(s.proxy());
  s.sky = [](const lx_image::RgbImage&) { return lx_ml::sky::Found{sky_map(8, 4, 2), 0.5f, 0.9f}; };
  events = s.segment();
  EXPECT_EQ(events.back().phase, JobPhase::Error);
  EXPECT_TRUE(events.back().message->starts_with("no proxy for this photo: ")) << *events.back().message;
  EXPECT_EQ(load_label_map(s.state->cache_dir(), s.id), earlier);
  // A photo id that names nothing fails the same way, inside the job.
  EXPECT_EQ(s.text("clear_photo_segmentation"), "null");
  EXPECT_EQ(s.text("clear_photo_segmentation"), "null");  // twice: both succeed
  EXPECT_FALSE(fs::exists(s.labels()));
}

TEST(Segmentation, TheModelRunsWhenItsFileIsThereWithItsCancellationPoints) {
  Selecting s;
  ASSERT_TRUE(s.state);
  s.install_model();
  EXPECT_NE(s.text("photo_segmentation").find(R"("engine":"model","reason":null,"model_downloaded":true)"),
            std::string::npos);
  // A model that cannot be loaded.
  auto events = s.segment();
  EXPECT_EQ(events.back().phase, JobPhase::Error);
  EXPECT_EQ(events.back().message,
            "the segmentation model could not be loaded \u2014 see the log for what the graph looked like");
  // One that labels the whole frame; cancelled while it runs, it still ends done.
  s.segmenter = [&] {
    auto f = std::make_unique<FakeSegmenter>();
    f->answer = [&](const lx_image::RgbImage&) -> std::expected<LabelMap, lx_ml::Error> {
      s.state->jobs().cancel_all();
      return sky_map(6, 6, 3, Engine::Model);
    };
    return std::unique_ptr<lx_ml::segment::FrameSegmenter>(std::move(f));
  };
  events = s.segment();
  EXPECT_EQ(events.back().phase, JobPhase::Done);
  EXPECT_EQ(progress_messages(events),
            (std::vector<std::string>{"0/1 loading the segmentation model", "0/1 finding objects", "1/1 -"}));
  EXPECT_EQ(load_label_map(s.state->cache_dir(), s.id)->engine, Engine::Model);
  // Cancelled while the model loads: no file.
  fs::remove(s.labels());
  s.segmenter = [&] {
    s.state->jobs().cancel_all();
    auto f = std::make_unique<FakeSegmenter>();
    f->answer = [](const lx_image::RgbImage&) -> std::expected<LabelMap, lx_ml::Error> { return sky_map(2, 2, 1); };
    return std::unique_ptr<lx_ml::segment::FrameSegmenter>(std::move(f));
  };
  events = s.segment();
  EXPECT_EQ(events.back().phase, JobPhase::Cancelled);
  EXPECT_FALSE(fs::exists(s.labels()));
  // The model's own error.
  s.segmenter = [&] {
    auto f = std::make_unique<FakeSegmenter>();
    f->answer = [](const lx_image::RgbImage&) -> std::expected<LabelMap, lx_ml::Error> {
      return std::unexpected(lx_ml::Error::message("segmenter mutex poisoned"));
    };
    return std::unique_ptr<lx_ml::segment::FrameSegmenter>(std::move(f));
  };
  events = s.segment();
  EXPECT_EQ(events.back().message, "segmenter mutex poisoned");
}

TEST(Segmentation, MapsAreReadByTheirRules) {
  Selecting s;
  ASSERT_TRUE(s.state);
  // Without "engine": a model map. Another model_version: no map.
  testing::put_file(s.labels(), R"({"width":1,"height":1,"labels":[2],"model_version":1})");
  EXPECT_NE(s.text("photo_segmentation").find(R"("map_engine":"model","analysed":true)"), std::string::npos);
  testing::put_file(s.labels(), R"({"width":1,"height":1,"labels":[2],"model_version":2})");
  EXPECT_NE(s.text("photo_segmentation").find(R"("analysed":false)"), std::string::npos);
  testing::put_file(s.labels(), R"({"width":1,"height":1,"labels":[2],"model_ver)");
  EXPECT_NE(s.text("photo_segmentation").find(R"("analysed":false)"), std::string::npos);

  // 1000 pixels: sky 0.4 %, trees (vegetation) and sea (water) 10 % each.
  LabelMap m{100, 10, std::vector<std::uint16_t>(1000, 0), 1, Engine::Model};
  std::fill_n(m.labels.begin(), 4, std::uint16_t{2});
  std::fill_n(m.labels.begin() + 4, 100, std::uint16_t{4});
  std::fill_n(m.labels.begin() + 104, 100, std::uint16_t{26});
  const auto presets = presets_of(m);
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].id, "architecture");  // walls, 79.6 %
  EXPECT_EQ(presets[0].label, "Buildings");
  EXPECT_EQ(presets[1].id, "vegetation");  // equal coverages keep the table's order
  EXPECT_EQ(presets[2].id, "water");
  m.labels[104] = 2;  // sky at 0.5 %
  EXPECT_EQ(presets_of(m).back().id, "sky");
}

TEST(RegionAt, MapsTheClickThroughTheEditIntoTheSourceFrame) {
  Selecting s;
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.text("region_at", R"(,"x":0.5,"y":0.2)"), "null");  // never segmented
  // The top half of the frame is sky, cut by a column of class 151 at x 0.75.
  LabelMap m = sky_map(8, 4, 2);
  m.labels[6] = 151;
  m.labels[14] = 151;
  s.put_map(m);
  auto hit = [&](std::string_view xy) {
    const std::string t = s.text("region_at", xy);
    if (t == "null") return std::optional<RegionHit>();
    auto parsed = json::from_text<RegionHit>(t);
    EXPECT_TRUE(parsed) << t;
    return parsed ? std::optional<RegionHit>(*parsed) : std::nullopt;
  };
  auto plain = hit(R"(,"x":0.25,"y":0.25)");
  ASSERT_TRUE(plain);
  EXPECT_NEAR(plain->seed[0], 0.25f, 1e-4);
  EXPECT_NEAR(plain->seed[1], 0.25f, 1e-4);
  EXPECT_EQ(plain->class_id, 2);
  EXPECT_EQ(plain->label, "sky");
  EXPECT_EQ(plain->coverage, 12.0f / 32.0f);  // the left patch only, not column 7
  EXPECT_FALSE(hit(R"(,"x":0.25,"y":0.75)"));  // unclassified
  EXPECT_FALSE(hit(R"(,"x":1.0,"y":0.25)"));   // the right edge maps to 1
  const auto odd = hit(R"(,"x":0.8,"y":0.1)");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->label, "unknown");
  EXPECT_EQ(odd->class_id, 151);

  // A quarter turn: the axes trade places.
  lx_core::model::EditParams turned;
  turned.rotate90 = 1;
  ASSERT_TRUE(s.state->catalog()->set_edit({s.id, turned, lx_core::model::EditSource::User, std::nullopt}));
  const auto t = hit(R"(,"x":0.9,"y":0.25)");
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->seed[0], 0.25f, 0.01f);
  EXPECT_NEAR(t->seed[1], 0.1f, 0.01f);
  // A crop of the right half: the left edge is the source's middle.
  lx_core::model::EditParams cropped;
  cropped.crop = lx_core::model::Crop{0.5f, 0.0f, 0.5f, 1.0f, 0.0f};
  ASSERT_TRUE(s.state->catalog()->set_edit({s.id, cropped, lx_core::model::EditSource::User, std::nullopt}));
  const auto c = hit(R"(,"x":0.0,"y":0.25)");
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->seed[0], 0.5f, 0.002f);
}

TEST(DepthSubject, RoundsTheSubjectPlaneOntoTheDistanceScale) {
  Selecting s;
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.text("depth_subject"), "null");  // no depth add-on
  struct Case {
    float nearness;
    std::string_view answer;
  };
  const Case cases[] = {{1.0f, "0"}, {0.0f, "100"}, {0.375f, "63"}, {0.625f, "38"}, {1.3f, "0"}, {-0.2f, "100"}};
  for (const Case& c : cases) {
    s.depth = [&](const lx_image::RgbImage& f) {
      EXPECT_EQ(f.width, 960u);
      return lx_image::depth::Field{4, 4, std::vector<float>(16, c.nearness)};
    };
    EXPECT_EQ(s.text("depth_subject"), c.answer) << c.nearness;
  }
  // The photograph's faces lead: a near face on a far field.
  lx_image::depth::Field field{10, 10, std::vector<float>(100, 0.1f)};
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) field.values[y * 10 + x] = 0.83f;
  s.depth = [&](const lx_image::RgbImage&) { return field; };
  lx_core::model::FaceRect face;
  face.x = 0.2f;
  face.y = 0.2f;
  face.w = 0.4f;
  face.h = 0.4f;
  face.score = 0.9f;
  ASSERT_TRUE(s.state->catalog()->set_faces(s.id, {face}, 0));
  EXPECT_EQ(s.text("depth_subject"), "20");
  // Without a preview: null, not an error.
  fs::remove(s.proxy());
  EXPECT_EQ(s.text("depth_subject"), "null");
}

}  // namespace
}  // namespace quillmere_lib::commands

namespace quillmere_lib::commands {
namespace {

lx_image::RgbaImage rgba_of(const shell::SchemeResponse& r) {
  auto d = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
  EXPECT_TRUE(d);
  const auto* f = d ? std::get_if<lx_image::RgbaImage>(&*d) : nullptr;
  EXPECT_TRUE(f) << "not RGBA";
  return f ? *f : lx_image::RgbaImage();
}

std::uint8_t alpha_at(const lx_image::RgbaImage& f, std::uint32_t x, std::uint32_t y) { return f.at(x, y)[3]; }

TEST(SelectionRoutes, LabelsAreTheMapAsGreyLevels) {
  Selecting s;
  ASSERT_TRUE(s.state);
  const auto none = s.get("labels", "v=1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, fmt::format("photo {} has not been segmented", s.id));
  LabelMap m = sky_map(4, 2, 1);
  m.labels[1] = 151;
  s.put_map(m);
  const auto r = s.get("labels", "v=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_EQ(testing::header(r, "Cache-Control"), "no-store");
  auto d = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
  ASSERT_TRUE(d);
  const auto* grey = std::get_if<lx_image::GrayImage>(&*d);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->data, (std::vector<std::uint8_t>{2, 151, 2, 2, 255, 255, 255, 255}));
}

TEST(SelectionRoutes, MasksCoverTheirSelectionAtThePreviewsSize) {
  Selecting s;
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.get("mask", "classes=2").status, 404);  // not segmented
  s.put_map(sky_map(8, 4, 2, Engine::Model));
  const auto sky = s.get("mask", "classes=2,12&v=1");
  ASSERT_EQ(sky.status, 200) << sky.body;
  EXPECT_EQ(sky.content_type, "image/png");
  EXPECT_EQ(testing::header(sky, "Cache-Control"), "no-store");
  auto f = rgba_of(sky);
  ASSERT_EQ(f.width, 960u);
  ASSERT_EQ(f.height, 640u);
  EXPECT_EQ(alpha_at(f, 480, 100), 255);
  EXPECT_EQ(alpha_at(f, 480, 540), 0);
  EXPECT_EQ(s.get("mask", "classes=two").status, 404);

  // A painted mask made of a region pick, on a turned frame; and a layer of
  // it, inverted.
  lx_core::model::EditParams e;
  e.rotate90 = 1;
  lx_core::model::PaintedMask pm;
  pm.id = 7;
  pm.regions.push_back({{0.5f, 0.1f}, 2, false});
  e.painted.push_back(pm);
  lx_core::model::MaskLayer layer;
  layer.id = 3;
  layer.mask_ids = {7};
  layer.invert = true;
  e.layers.push_back(layer);
  ASSERT_TRUE(s.state->catalog()->set_edit({s.id, e, lx_core::model::EditSource::User, std::nullopt}));
  f = rgba_of(s.get("mask", "painted=7"));
  ASSERT_EQ(f.width, 640u);  // turned
  ASSERT_EQ(f.height, 960u);
  EXPECT_EQ(alpha_at(f, 600, 480), 255);  // the source's top is the turned frame's right
  EXPECT_EQ(alpha_at(f, 40, 480), 0);
  f = rgba_of(s.get("mask", "layer=3"));
  EXPECT_EQ(alpha_at(f, 600, 480), 0);
  EXPECT_EQ(alpha_at(f, 40, 480), 255);
  EXPECT_EQ(s.get("mask", "layer=4").body, fmt::format("photo {} has no layer 4", s.id));

  // A depth range needs the depth field.
  EXPECT_EQ(s.get("mask", "depth=0,50").body, fmt::format("photo {} has no depth map", s.id));
  s.depth = [](const lx_image::RgbImage&) {
    lx_image::depth::Field near_left{2, 1, {0.9f, 0.1f}};  // the left half near
    return near_left;
  };
  f = rgba_of(s.get("mask", "depth=0,50"));
  EXPECT_EQ(alpha_at(f, 320, 100), 255);  // turned: the source's left is the frame's top
  EXPECT_EQ(alpha_at(f, 320, 860), 0);
}

TEST(SelectionRoutes, GarmentsNeedTheClothingMapAndAreKeptForAYear) {
  Selecting s;
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.get("garment", "kind=2").body, fmt::format("photo {} has no clothing map", s.id));
  EXPECT_EQ(s.get("garment", "kind=12").body, "a garment kind is a number from 1 to 9");
  s.clothing = [] {
    lx_image::Mask kinds(2, 2, {0, 2, 2, 5});  // tops... of kind 2 on the right and bottom left
    return kinds;
  };
  const auto r = s.get("garment", "kind=2&v=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_EQ(testing::header(r, "Cache-Control"), "max-age=31536000, immutable");
  const auto f = rgba_of(r);
  ASSERT_EQ(f.width, 960u);
  EXPECT_EQ(alpha_at(f, 100, 100), 0);
  EXPECT_EQ(alpha_at(f, 860, 100), 255);
  EXPECT_EQ(alpha_at(f, 100, 540), 255);
  EXPECT_EQ(alpha_at(f, 860, 540), 0);
}

}  // namespace
}  // namespace quillmere_lib::commands
