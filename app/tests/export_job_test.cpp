#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/files.hpp"
#include "lx_image/decode.hpp"
#include "lx_ml/testing/https_server.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/export.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing_jobs::Emitted;
using testing_jobs::Jobs;

std::string quoted(const fs::path& p) { return json_text(json::Value(p.string())); }

std::vector<std::string> messages(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (Emitted::text(e, "phase") == "progress") out.push_back(Emitted::text(e, "message"));
  return out;
}

// An upscaler that repeats pixels and reports halfway.
class Repeating : public lx_image::upscale::Upscale {
 public:
  std::expected<lx_image::RgbImage, std::string> upscale(const lx_image::RgbImage& frame,
                                                         const lx_image::upscale::Progress& progress,
                                                         float factor) const override {
    if (!progress(0.5f)) return std::unexpected(std::string("cancelled"));
    const auto w = static_cast<std::uint32_t>(std::lround(frame.width * factor));
    const auto h = static_cast<std::uint32_t>(std::lround(frame.height * factor));
    lx_image::RgbImage out(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) std::copy_n(frame.at(x * frame.width / w, y * frame.height / h), 3, out.at(x, y));
    return out;
  }
};

// A library of three ingested card JPEGs and an export destination.
struct ExportFixture : Jobs {
  fs::path out = dir.path() / "exports";
  std::vector<std::int64_t> ids;

  explicit ExportFixture(const std::function<void(state::AppStateOptions&)>& adjust = {}, int photos = 3)
      : Jobs({}, adjust) {
    testing::fresh_settings();
    for (int i = 2; i <= photos; ++i)
      testing::put_file(card.path() / fmt::format("IMG_000{}.JPG", i), testing_jobs::tiny_jpeg());
    const std::uint64_t ingest = job("start_ingest", R"({"dir":)" + card_json() + "}");
    const auto events = emitted->until_end(ingest);
    EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
    const auto listed = state->catalog()->list_photos().value();
    for (const auto& p : listed) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
  }
  std::string ids_json(std::vector<std::int64_t> which) const {
    std::string s = "[";
    for (std::size_t i = 0; i < which.size(); ++i) s += (i ? "," : "") + std::to_string(which[i]);
    return s + "]";
  }
  std::uint64_t export_to(const fs::path& dest, const std::vector<std::int64_t>& which, const std::string& more = "") {
    return job("export_photos", R"({"req":{"photo_ids":)" + ids_json(which) + R"(,"dest_dir":)" + quoted(dest) + more + "}}");
  }
  std::vector<json::Value> run(const fs::path& dest, const std::vector<std::int64_t>& which, const std::string& more = "") {
    last_job = export_to(dest, which, more);
    return emitted->until_end(last_job);
  }
  std::string result(std::uint64_t job_id) { return text("export_result", fmt::format(R"({{"jobId":{}}})", job_id)); }
  state::LessonsInMemory& lessons() { return dynamic_cast<state::LessonsInMemory&>(*state->style_lessons()); }
  std::uint64_t last_job = 0;
};

TEST(ExportJob, ARealLibraryExportsEveryPhotoAndRemembersIt) {
  ExportFixture f;
  ASSERT_EQ(f.ids.size(), 3u);
  fs::create_directories(f.out);  // chosen in a dialog, so it is there
  const auto events = f.run(f.out, f.ids);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.front(), "phase"), "started");
  EXPECT_EQ(Emitted::text(events.front(), "job_kind"), "export");
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  const auto said = messages(events);
  for (const char* name : {"img_0001.jpg", "img_0002.jpg", "img_0003.jpg"}) {
    EXPECT_NE(std::find(said.begin(), said.end(), fmt::format("Developing {}", name)), said.end()) << name;
    EXPECT_NE(std::find(said.begin(), said.end(), fmt::format("Wrote {}", name)), said.end()) << name;
    auto dims = lx_image::decode::header_dims(f.out / name);
    ASSERT_TRUE(dims) << name;
    EXPECT_EQ(*dims, (std::pair{96u, 64u}));
  }
  // The done counter reaches the total.
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const json::Value& e) {
                           return Emitted::number(e, "done") == 3 && Emitted::number(e, "total") == 3;
                         }),
            events.end());
  EXPECT_EQ(f.result(f.last_job), R"({"files":[)" + quoted(f.out / "img_0001.jpg") + "," + quoted(f.out / "img_0002.jpg") +
                                       "," + quoted(f.out / "img_0003.jpg") + R"(],"folder":)" + quoted(f.out) + "}");
  // Each photo's export is on record, with the (absent) edit it went out with.
  EXPECT_EQ(f.state->catalog()->exported_current().value(), (std::set<std::int64_t>(f.ids.begin(), f.ids.end())));
  // The destination is remembered.
  EXPECT_EQ(lx_core::settings::AppSettings::load().last_export_dir, f.out.string());

  // The library's style session holds one sample per source, also after a
  // second export elsewhere, pointing at the newest file.
  const fs::path again = f.dir.path() / "again";
  EXPECT_EQ(Emitted::text(f.run(again, f.ids).back(), "phase"), "done");
  const auto sessions = f.lessons().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].source, "library:" + f.state->active_library().id);
  EXPECT_EQ(sessions[0].name, f.state->active_library().name);
  EXPECT_TRUE(sessions[0].elements && sessions[0].library);
  const auto samples = f.lessons().samples();
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) {
    EXPECT_TRUE(s.lesson.finished_path.starts_with(again.string())) << s.lesson.finished_path;
    EXPECT_TRUE(s.lesson.source_path.starts_with(f.card.path().string()));
    EXPECT_TRUE(s.lesson.reliable);
    EXPECT_GT(s.lesson.tone_p99, 0.0f);
    EXPECT_NE(s.lesson.record_json.find("\"sibling_jpeg\":null"), std::string::npos);
  }
}

TEST(ExportJob, OneFileInALabelFolderIsTheResultsFolder) {
  ExportFixture f({}, 1);
  const auto events = f.run(f.out, f.ids, fmt::format(R"(,"subdirs":{{"{}":["Family","Prints"]}})", f.ids[0]));
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(f.result(f.last_job),
            R"({"files":[)" + quoted(f.out / "Family" / "img_0001.jpg") + R"(],"folder":)" + quoted(f.out / "Family") + "}");
  // The copy in the second label folder is the same file.
  EXPECT_EQ(lx_core::files::read_file(f.out / "Prints" / "img_0001.jpg").value(),
            lx_core::files::read_file(f.out / "Family" / "img_0001.jpg").value());
}

TEST(ExportJob, MissingFilesAreSkippedAndSaidSo) {
  ExportFixture f;
  fs::remove(f.card.path() / "IMG_0002.JPG");
  auto events = f.run(f.out, f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(messages(events).back(),
            "1 skipped - their files have moved. Right-click the refresh button to point the library at them.");
  EXPECT_FALSE(fs::exists(f.out / "img_0002.jpg"));
  EXPECT_TRUE(fs::exists(f.out / "img_0003.jpg"));

  for (const char* name : {"IMG_0001.JPG", "IMG_0003.JPG"}) fs::remove(f.card.path() / name);
  events = f.run(f.dir.path() / "none", f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(messages(events).back(),
            "3 skipped - their files have moved. Right-click the refresh button to point the library at them.");
  EXPECT_EQ(f.result(f.last_job), "null");

  // An empty export ends done and has no result either.
  events = f.run(f.out, {});
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(f.result(f.last_job), "null");
  EXPECT_EQ(f.result(987654), "null");
}

TEST(ExportJob, CancelledWhileWaitingForMemory) {
  ExportFixture f({}, 1);
  // Everything the plan allows is booked: the export must wait for it.
  const std::uint64_t budget = f.state->memory_plan().budget_mb;
  auto hog = f.state->reserve_working_mb(budget - 64, {}, 1.0);
  ASSERT_TRUE(hog);
  const std::uint64_t id = f.export_to(f.out, f.ids);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", id)), "null");
  const auto events = f.emitted->until_end(id);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "cancelled");
  for (const auto& m : messages(events)) EXPECT_FALSE(m.starts_with("Developing")) << m;
  EXPECT_FALSE(fs::exists(f.out / "img_0001.jpg"));
}

TEST(ExportJob, TheSourcesFolderAsDestinationNeverLosesASource) {
  ExportFixture f({}, 1);
  // The card's file would be the export's own name, once lower-cased.
  const fs::path source = f.card.path() / "IMG_0001.JPG";
  const std::string before = lx_core::files::read_file(source).value();
  fs::create_symlink(source, f.card.path() / "img_0001.jpg");
  const auto events = f.run(f.card.path(), f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(lx_core::files::read_file(source).value(), before);
  EXPECT_TRUE(fs::is_symlink(f.card.path() / "img_0001.jpg"));
  EXPECT_TRUE(fs::exists(f.card.path() / "img_0001-2.jpg"));
}

TEST(ExportJob, RefusalsAndBadRequestsStartNoWrite) {
  ExportFixture f({}, 1);
  const std::size_t before = f.emitted->count();
  const std::string bad = f.text("export_photos", R"({"req":{"dest_dir":"/x"}})");
  EXPECT_TRUE(bad.starts_with("<failure: invalid args `req` for command `export_photos`")) << bad;
  EXPECT_NE(bad.find("missing field `photo_ids`"), std::string::npos) << bad;
  EXPECT_EQ(f.emitted->count(), before) << "no job";

  const auto events = f.run(fs::path("relative"), f.ids);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "error");
  EXPECT_EQ(Emitted::text(events.back(), "message"), "\"relative\" is not a full folder path; choose the export folder again");
}

// The server comes first: the state is built with its address.
struct WithServer {
  lx_ml::testing::HttpsServer server;
};

// The upscaler's slot: a failed load is remembered until the add-ons change.
struct UpscalerFixture : WithServer, ExportFixture {
  static inline std::atomic<int> opened{0};
  static inline std::atomic<bool> works{false};

  explicit UpscalerFixture(std::optional<std::string> digest = std::nullopt)
      : ExportFixture([this, digest](state::AppStateOptions& o) {
          o.downloads.net = server.options();
          lx_ml::testing::Reply body;
          body.generated = 5000;
          server.route("/fast.onnx", body);
          o.downloads.manifest = lx_ml::models::Manifest{
              1, {{"upscaler-fast", "fast.onnx", {server.url("/fast.onnx")},
                   digest.value_or(lx_ml::testing::pattern_sha256(5000)), 5000}}};
          o.open_upscaler = [](const fs::path& model) -> lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> {
            ++opened;
            if (!works) return lx_core::error::fail(lx_core::Error::message("no runner for " + model.filename().string()));
            return std::make_shared<Repeating>();
          };
        }, 1) {
    addons::forget_loaded();
    opened = 0;
    works = false;
  }
  ~UpscalerFixture() { addons::forget_loaded(); }
};

TEST(ExportJob, AnUpscalerThatWouldNotLoadFailsEveryExportUntilTheAddOnsChange) {
  UpscalerFixture f;
  const std::string up = R"(,"options":{"upscale_on":true,"upscale":2.0})";
  auto events = f.run(f.out, f.ids, up);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "error");
  EXPECT_EQ(Emitted::text(events.back(), "message"), "the upscaler would not load, and could not be downloaded - see the log");
  EXPECT_EQ(UpscalerFixture::opened.load(), 1);
  // The fast upscaler was fetched into the user's model folder, digest checked.
  EXPECT_TRUE(fs::is_regular_file(f.state->model_roots().user() / "fast.onnx"));
  EXPECT_EQ(f.server.requests("/fast.onnx"), 1u);

  events = f.run(f.out, f.ids, up);
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "error");
  EXPECT_EQ(UpscalerFixture::opened.load(), 1) << "the failure was remembered";

  UpscalerFixture::works = true;
  addons::forget_loaded();
  events = f.run(f.out, f.ids, up);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(UpscalerFixture::opened.load(), 2);
  EXPECT_EQ(f.server.requests("/fast.onnx"), 1u) << "a fetched file is used as it is";
  EXPECT_EQ(lx_image::decode::header_dims(f.out / "img_0001.jpg").value(), (std::pair{192u, 128u}));
  const auto said = messages(events);
  EXPECT_NE(std::find(said.begin(), said.end(), "Upscaling img_0001.jpg - 50%"), said.end());

  // A factor that rounds below 1.1 loads nothing.
  addons::forget_loaded();
  events = f.run(f.out, f.ids, R"(,"options":{"upscale_on":true,"upscale":1.07})");
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(UpscalerFixture::opened.load(), 2);
}

TEST(ExportJob, AFastUpscalerWithAWrongDigestIsNotKept) {
  UpscalerFixture f(std::string(64, 'a'));
  const auto events = f.run(f.out, f.ids, R"(,"options":{"upscale_on":true,"upscale":2.0})");
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "error");
  EXPECT_EQ(UpscalerFixture::opened.load(), 0);
  EXPECT_FALSE(fs::exists(f.state->model_roots().user() / "fast.onnx"));
  EXPECT_FALSE(fs::exists(f.state->model_roots().user() / "fast.part"));
}

TEST(ExportJob, TheStartFolderIsTheRememberedOne) {
  ExportFixture f({}, 1);
  fs::create_directories(f.out);
  ASSERT_EQ(Emitted::text(f.run(f.out, f.ids).back(), "phase"), "done");
  EXPECT_EQ(f.text("export_start_dir", "{}"), quoted(f.out));
}

}  // namespace
}  // namespace quillmere_lib::commands
