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
