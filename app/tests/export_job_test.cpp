#include <atomic>
#include <mutex>
#include <numeric>
#include <random>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "command_jobs.hpp"
#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/learn.hpp"
#include "lx_ml/testing/https_server.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/style_lessons.hpp"
#include "lx_core/style_store.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::progress_messages;

std::string quoted(const fs::path& p) { return json_text(json::Value(p.string())); }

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

// Repeats pixels for the first photograph it is given; later ones either
// fail at once or wait for the job's cancel (and are then stopped by it).
class StallingAfterOne : public lx_image::upscale::Upscale {
 public:
  enum class Later : std::uint8_t { Fail, WaitForCancel };
  explicit StallingAfterOne(Later later) : later_(later) { waiting = false; }
  static inline std::atomic<bool> waiting{false};  // a photograph waits for the cancel
  std::expected<lx_image::RgbImage, std::string> upscale(const lx_image::RgbImage& frame,
                                                         const lx_image::upscale::Progress& progress,
                                                         float factor) const override {
    if (calls_++ == 0) return Repeating().upscale(frame, progress, factor);
    if (later_ == Later::Fail) return std::unexpected(std::string("out of upscaler memory"));
    waiting = true;
    while (progress(0.5f)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unexpected(std::string("cancelled"));
  }

 private:
  const Later later_;
  mutable std::atomic<int> calls_{0};
};

// A library of three ingested card JPEGs and an export destination.
struct ExportFixture : Jobs {
  const testing::ScopedSettings default_settings;
  fs::path out = dir.path() / "exports";
  std::vector<std::int64_t> ids;

  explicit ExportFixture(const std::function<void(state::AppStateOptions&)>& adjust = {}, int photos = 3)
      : Jobs({}, adjust) {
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
  const auto said = progress_messages(events);
  for (const char* name : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"}) {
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
  EXPECT_EQ(f.result(f.last_job), R"({"files":[)" + quoted(f.out / "IMG_0001.jpg") + "," + quoted(f.out / "IMG_0002.jpg") +
                                       "," + quoted(f.out / "IMG_0003.jpg") + R"(],"folder":)" + quoted(f.out) + "}");
  // Each photo's export is on record, with the (absent) edit it went out with.
  EXPECT_EQ(f.state->catalog()->exported_current().value(), (std::set<std::int64_t>(f.ids.begin(), f.ids.end())));
  // The destination is remembered.
  EXPECT_EQ(lx_core::settings::AppSettings::load().last_export_dir, f.out.string());

  // The library's style session holds one sample per source, also after a
  // second export elsewhere, pointing at the newest file.
  const fs::path again = f.dir.path() / "again";
  EXPECT_EQ(Emitted::text(f.run(again, f.ids).back(), "phase"), "done");
  const auto sessions = f.state->style_store()->sessions().value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].source_dir, "library:" + f.state->active_library().id);
  EXPECT_EQ(sessions[0].name, f.state->active_library().name);
  EXPECT_TRUE(sessions[0].elements && sessions[0].library);
  const auto samples = f.state->style_store()->read_samples(false).value();
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& lesson : samples) {
    EXPECT_TRUE(lesson.finished_path.starts_with(again.string())) << lesson.finished_path;
    EXPECT_TRUE(lesson.source_path.starts_with(f.card.path().string()));
    EXPECT_TRUE(lesson.reliable);
    EXPECT_GT(lesson.tone_p99, 0.0f);
    EXPECT_NE(lesson.record_json.find("\"sibling_jpeg\":null"), std::string::npos);
    // The record reads back, with the photograph's own tones.
    const auto record = lx_image::learn::PairRecord::from_json(lesson.record_json).value();
    EXPECT_EQ(record.source_stats.p99, lesson.tone_p99);
  }
}

// What an export teaches, learned as its turns end and stored in batches,
// is exactly what teaching each written photograph after the export, one
// transaction each, stored: the same samples in the same order. The list
// is not in id order, one photograph has more than six keywords, one has
// lost its files; with the keywords written (read at the turns) and not.
TEST(ExportJob, TheStyleLearnedIsWhatTeachingEachPhotographAfterwardsLearned) {
  for (const bool keywords : {false, true}) {
    SCOPED_TRACE(keywords);
    ExportFixture f({}, 7);
    ASSERT_EQ(f.ids.size(), 7u);
    const auto catalog = f.state->catalog();
    std::vector<lx_core::model::Tag> many;
    for (int k = 0; k < 8; ++k) many.push_back({f.ids[1], fmt::format("tag{}", k), 1.0f - 0.1f * k, {}});
    ASSERT_TRUE(catalog->set_tags(f.ids[1], many, {}));
    ASSERT_TRUE(catalog->set_tags(f.ids[3], {{f.ids[3], "sea", 0.9f, {}}, {f.ids[3], "sky", 0.8f, {}}}, {}));
    fs::remove(*catalog->get_photo(f.ids[5]).value()->jpeg_path);
    const std::vector<std::int64_t> order{f.ids[4], f.ids[1], f.ids[6], f.ids[0], f.ids[5], f.ids[3], f.ids[2]};
    const std::string options = keywords ? R"(,"options":{"metadata":{"keywords":true}})" : "";
    EXPECT_EQ(Emitted::text(f.run(f.out, order, options).back(), "phase"), "done");
    auto learned = f.state->style_store()->read_samples(false).value();

    // Teaching afterwards: each written photograph's plan read again, in
    // the list's order, one sample at a time into a store of its own.
    testing::TempDir elsewhere;
    const std::shared_ptr<lx_core::style_store::StyleStore> store =
        lx_core::style_store::StyleStore::open(elsewhere.path()).value();
    state::StoreLessons lessons(store);
    const auto session = lessons.open_session("x", "library:x", true, true).value();
    ExportRequest req;
    req.photo_ids = order;
    req.dest_dir = f.out.string();
    const lx_core::settings::AppSettings settings;
    lx_core::settings::ExportOptions export_options;
    export_options.metadata.keywords = keywords;
    const std::map<std::int64_t, lx_core::model::Grade> grades;
    const auto plans = plan_exports(PlanInputs{*catalog, req, export_options, settings, grades, {}}).value();
    for (const Plan& plan : plans) {
      const lx_core::model::Photo& photo = plan.photo;
      if (!fs::is_regular_file(plan.output) || !fs::is_regular_file(*photo.jpeg_path) || !photo.stats) continue;
      state::KnownEditPair pair;
      pair.source = *photo.jpeg_path;
      pair.finished = plan.output.string();
      pair.edit = plan.edit;
      pair.source_width = photo.width;
      pair.source_height = photo.height;
      const auto finished = lx_image::decode::upright_dims(plan.output).value();
      pair.finished_width = finished.first;
      pair.finished_height = finished.second;
      pair.source_stats = *photo.stats;
      pair.asshot_temperature = photo.exif.wb_temp_asshot;
      pair.asshot_tint = photo.exif.wb_tint_asshot.value_or(0.0f);
      state::StyleLesson sample;
      sample.source_path = pair.source;
      sample.finished_path = pair.finished;
      const auto tags = catalog->tags(photo.id).value();
      for (std::size_t k = 0; k < tags.size() && k < 6; ++k) sample.tags.push_back(tags[k].tag);
      sample.record_json = lessons.record_json(pair).value();
      sample.tone_p01 = photo.stats->p01;
      sample.tone_p50 = photo.stats->p50;
      sample.tone_p99 = photo.stats->p99;
      sample.reliable = true;
      ASSERT_TRUE(store->add_library_sample(session, sample));
    }
    auto expected = store->read_samples(false).value();
    ASSERT_EQ(expected.size(), 6u);
    for (auto* list : {&learned, &expected})
      for (auto& sample : *list) sample.id = sample.session_id = 0;
    EXPECT_EQ(learned, expected);
  }
}

// Lessons kept in memory, each call to add_library_samples one transaction.
class KeptLessons final : public state::StyleLessons {
 public:
  lx_core::Result<std::int64_t> open_session(std::string_view, std::string_view, bool, bool) override {
    ++sessions;
    return 7;
  }
  lx_core::Result<std::vector<lx_core::Result<void>>> add_library_samples(
      std::int64_t, std::span<const state::StyleLesson> samples) override {
    transactions.emplace_back(samples.begin(), samples.end());
    return std::vector<lx_core::Result<void>>(samples.size());
  }
  std::optional<std::string> record_json(const state::KnownEditPair& pair) const override { return pair.source; }
  int sessions = 0;
  std::vector<std::vector<state::StyleLesson>> transactions;
};

// The written photographs are taught in the list's order, a batch to a
// transaction, passing over those whose plan is gone or that have no tone
// statistics; a cancel while teaching reads and stores nothing more, and
// what was stored stays; a cancel before it opens no session.
TEST(TeachFromExports, LessonsAreStoredInTheListsOrderABatchAtATimeUntilACancel) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "written.jpg";
  testing::put_file(output, "a written file");
  auto catalog = lx_core::catalog::Catalog::open(dir.path() / "c.db").value();
  state::LibraryInfo library;
  library.id = "id";
  library.name = "Library";
  const std::size_t count = 3 * kTeachBatch + 17;
  std::size_t reads = 0;
  const auto written = [&](std::size_t k) -> std::optional<Plan> {
    ++reads;
    if (k % 7 == 3) return std::nullopt;  // gone from the library since
    Plan plan;
    plan.photo.id = static_cast<std::int64_t>(k);
    plan.photo.jpeg_path = fmt::format("/card/{}.jpg", k);
    if (k % 5 != 0) plan.photo.stats = lx_core::model::PhotoStats{};
    plan.output = output;
    return plan;
  };
  // The places taught when nothing stops it.
  std::vector<std::size_t> taught;
  for (std::size_t k = 0; k < count; ++k)
    if (k % 7 != 3 && k % 5 != 0) taught.push_back(k);
  ASSERT_EQ(taught.size(), 539u);
  struct Case {
    const char* what;
    std::optional<std::size_t> cancel_after;  // transactions stored before the cancel
    std::size_t transactions;
    std::size_t reads;  // plans read
  };
  for (const Case& c : {Case{"whole", std::nullopt, 3, count},
                        Case{"cancelled while teaching", 1, 1, taught[kTeachBatch - 1] + 1},
                        Case{"cancelled before", 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    KeptLessons lessons;
    reads = 0;
    const auto cancelled = [&] { return c.cancel_after && lessons.transactions.size() >= *c.cancel_after; };
    teach_from_exports(count, written, library, *catalog, lessons, cancelled);
    EXPECT_EQ(lessons.sessions, c.cancel_after == 0u ? 0 : 1);
    EXPECT_EQ(reads, c.reads);
    ASSERT_EQ(lessons.transactions.size(), c.transactions);
    std::vector<std::string> stored, expected;
    for (const auto& transaction : lessons.transactions) {
      EXPECT_LE(transaction.size(), kTeachBatch);
      for (const auto& lesson : transaction) stored.push_back(lesson.source_path);
    }
    const std::size_t kept = c.cancel_after ? std::min(taught.size(), *c.cancel_after * kTeachBatch) : taught.size();
    for (std::size_t j = 0; j < kept; ++j) expected.push_back(fmt::format("/card/{}.jpg", taught[j]));
    EXPECT_EQ(stored, expected);
  }
}

TEST(ExportJob, OneFileInALabelFolderIsTheResultsFolder) {
  ExportFixture f({}, 1);
  const auto events = f.run(f.out, f.ids, fmt::format(R"(,"subdirs":{{"{}":["Family","Prints"]}})", f.ids[0]));
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(f.result(f.last_job),
            R"({"files":[)" + quoted(f.out / "Family" / "IMG_0001.jpg") + R"(],"folder":)" + quoted(f.out / "Family") + "}");
  // The copy in the second label folder is the same file.
  EXPECT_EQ(lx_core::files::read_file(f.out / "Prints" / "IMG_0001.jpg").value(),
            lx_core::files::read_file(f.out / "Family" / "IMG_0001.jpg").value());
}

TEST(ExportJob, MissingFilesAreSkippedAndSaidSo) {
  ExportFixture f;
  fs::remove(f.card.path() / "IMG_0002.JPG");
  auto events = f.run(f.out, f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(progress_messages(events).back(),
            "1 skipped - their files have moved. Right-click the refresh button to point the library at them.");
  EXPECT_FALSE(fs::exists(f.out / "IMG_0002.jpg"));
  EXPECT_TRUE(fs::exists(f.out / "IMG_0003.jpg"));

  for (const char* name : {"IMG_0001.JPG", "IMG_0003.JPG"}) fs::remove(f.card.path() / name);
  events = f.run(f.dir.path() / "none", f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(progress_messages(events).back(),
            "3 skipped - their files have moved. Right-click the refresh button to point the library at them.");
  EXPECT_EQ(f.result(f.last_job), "null");

  // An empty export ends done and has no result either.
  events = f.run(f.out, {});
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(f.result(f.last_job), "null");
  EXPECT_EQ(f.result(987654), "null");
}

// The toast counts from the job's start: naming a whole archive takes a
// while, so its count comes before the names, even when naming then fails
// (here no folder can be made under a file).
TEST(ExportJob, TheCountComesBeforeTheNames) {
  ExportFixture f;
  testing::put_file(f.dir.path() / "a file", "not a folder");
  const auto events = f.run(f.dir.path() / "a file" / "exports", f.ids);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Emitted::text(events[0], "phase"), "started");
  EXPECT_EQ(Emitted::text(events[1], "phase"), "progress");
  EXPECT_EQ(Emitted::number(events[1], "done"), 0);
  EXPECT_EQ(Emitted::number(events[1], "total"), 3);
  EXPECT_EQ(Emitted::text(events[2], "phase"), "error");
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
  for (const auto& m : progress_messages(events)) EXPECT_FALSE(m.starts_with("Developing")) << m;
  EXPECT_FALSE(fs::exists(f.out / "IMG_0001.jpg"));
}

TEST(ExportJob, TheSourcesFolderAsDestinationNeverLosesASource) {
  ExportFixture f({}, 1);
  // A link to the card's file under the export's own name.
  const fs::path source = f.card.path() / "IMG_0001.JPG";
  const std::string before = lx_core::files::read_file(source).value();
  fs::create_symlink(source, f.card.path() / "IMG_0001.jpg");
  const auto events = f.run(f.card.path(), f.ids);
  ASSERT_EQ(Emitted::text(events.back(), "phase"), "done") << Emitted::text(events.back(), "message");
  EXPECT_EQ(lx_core::files::read_file(source).value(), before);
  EXPECT_TRUE(fs::is_symlink(f.card.path() / "IMG_0001.jpg"));
  EXPECT_TRUE(fs::exists(f.card.path() / "IMG_0001-2.jpg"));
}

TEST(ExportJob, RefusalsAndBadRequestsStartNoWrite) {
  ExportFixture f({}, 1);
  const std::size_t before = f.emitted->count();
  const std::string bad = f.text("export_photos", R"({"req":{"dest_dir":"/x"}})");
  EXPECT_TRUE(bad.starts_with("<failure: invalid args `req` for command `export_photos`")) << bad;
  EXPECT_NE(bad.find("missing field `photo_ids`"), std::string::npos) << bad;
  EXPECT_EQ(f.emitted->count(), before) << "no job";

  // A destination that is no full folder path is refused by the command:
  // no job, and nothing is remembered as the next export's folder.
  const std::string remembered = lx_core::settings::AppSettings::load().last_export_dir;
  EXPECT_EQ(f.text("export_photos", fmt::format(R"({{"req":{{"photo_ids":[{}],"dest_dir":"relative"}}}})", f.ids[0])),
            "<failure: \"relative\" is not a full export folder path; choose the export folder again>");
  EXPECT_EQ(f.emitted->count(), before) << "no job";
  EXPECT_EQ(lx_core::settings::AppSettings::load().last_export_dir, remembered);
}

// An export killed half-way (a kill -9 while it wrote a TIFF) leaves its
// hidden temporary in the export folder; choosing that folder again for an
// export removes it before anything is written, and nothing of the user's.
TEST(ExportJob, ChoosingAnExportFolderSweepsWhatAKilledExportLeftThere) {
  ExportFixture f({}, 1);
  fs::create_directories(f.out);
  ASSERT_TRUE(testing::kill_mid_write(f.out / "IMG_0001.tif"));
  std::ofstream(f.out / ".notes.tmp") << "the user's";
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.out))
      if (e.path().filename().string().ends_with(".tmp")) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_EQ(temporaries().size(), 2u);
  // No photograph to write: the folder's only change is the sweep.
  const auto events = f.run(f.out, {});
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(temporaries(), std::vector<std::string>{".notes.tmp"});
}

// The server comes first: the state is built with its address.
struct WithServer {
  lx_ml::testing::HttpsServer server;
};

// The upscaler's slot: a failed load is remembered until the add-ons change.
struct UpscalerFixture : WithServer, ExportFixture {
  static inline std::atomic<int> opened{0};
  static inline std::atomic<bool> works{false};

  // What the loaded upscaler is: the repeating one by default.
  static inline std::function<std::shared_ptr<const lx_image::upscale::Upscale>()> make;

  explicit UpscalerFixture(std::optional<std::string> digest = std::nullopt, int photos = 1)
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
            if (make) return make();
            return std::make_shared<Repeating>();
          };
        }, photos) {
    addons::forget_loaded();
    opened = 0;
    works = false;
  }
  ~UpscalerFixture() {
    addons::forget_loaded();
    make = nullptr;
  }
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
  EXPECT_EQ(lx_image::decode::header_dims(f.out / "IMG_0001.jpg").value(), (std::pair{192u, 128u}));
  const auto said = progress_messages(events);
  EXPECT_NE(std::find(said.begin(), said.end(), "Upscaling IMG_0001.jpg - 50%"), said.end());

  // A factor that rounds below 1.1 loads nothing.
  addons::forget_loaded();
  events = f.run(f.out, f.ids, R"(,"options":{"upscale_on":true,"upscale":1.07})");
  EXPECT_EQ(Emitted::text(events.back(), "phase"), "done");
  EXPECT_EQ(UpscalerFixture::opened.load(), 2);
}

// Only a finished export teaches the style: one that fails or is
// cancelled after some photographs were written adds none of them, and
// opens no session when the library had none; the samples of an earlier
// export stay as they were. A cancel that stops an upscaler ends the job
// cancelled, not failed.
TEST(ExportJob, AnExportThatFailsOrIsCancelledTeachesNothing) {
  using Later = StallingAfterOne::Later;
  for (const bool earlier : {false, true})
    for (const Later later : {Later::Fail, Later::WaitForCancel}) {
      SCOPED_TRACE(fmt::format("earlier export {}, {}", earlier, later == Later::Fail ? "fails" : "cancelled"));
      UpscalerFixture f(std::nullopt, 3);
      ASSERT_EQ(f.ids.size(), 3u);
      UpscalerFixture::works = true;
      UpscalerFixture::make = [later] { return std::make_shared<StallingAfterOne>(later); };
      if (earlier) {
        ASSERT_EQ(Emitted::text(f.run(f.out, f.ids).back(), "phase"), "done");
      }
      const auto before = f.state->style_store()->read_samples(false).value();
      ASSERT_EQ(before.size(), earlier ? 3u : 0u);

      const fs::path dest = f.dir.path() / "upscaled";
      const std::uint64_t id = f.export_to(dest, f.ids, R"(,"options":{"upscale_on":true,"upscale":2.0})");
      if (later == Later::WaitForCancel) {
        ASSERT_TRUE(f.emitted->wait_for(id, [](const json::Value& e) {
          return Emitted::text(e, "message").starts_with("Wrote ");
        }));
        // The cancel comes while an upscaler runs: it is the one that sees it.
        for (int k = 0; k < 60000 && !StallingAfterOne::waiting; ++k)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(StallingAfterOne::waiting);
        EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", id)), "null");
      }
      const auto events = f.emitted->until_end(id);
      EXPECT_EQ(Emitted::text(events.back(), "phase"), later == Later::Fail ? "error" : "cancelled")
          << Emitted::text(events.back(), "message");
      std::size_t files = 0;
      for (const auto& e : fs::directory_iterator(dest)) files += e.is_regular_file() ? 1 : 0;
      EXPECT_GE(files, 1u) << "some photographs were written";
      EXPECT_EQ(f.state->style_store()->sessions().value().size(), earlier ? 1u : 0u);
      EXPECT_EQ(f.state->style_store()->read_samples(false).value(), before);
    }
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

// ---- what the export view asks while an export is set up -------------------

// A binary reply decoded; an empty frame when the reply is not an image.
lx_image::RgbImage image_reply(Reply r) {
  if (!r || !std::holds_alternative<Bytes>(*r)) return {};
  const auto& data = std::get<Bytes>(*r).data;
  auto decoded = lx_image::decode::decode_bytes(data.data(), data.size());
  return decoded ? lx_image::to_rgb8(*decoded) : lx_image::RgbImage();
}

// A JPEG of w x h in one grey.
std::string grey_jpeg(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage frame(w, h);
  std::fill(frame.data.begin(), frame.data.end(), std::uint8_t{128});
  auto bytes = lx_image::encode::encode_jpeg(frame, 90, true, false);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(ExportPreviews, NamesAndTheirClashes) {
  ExportFixture f({}, 4);
  ASSERT_EQ(f.ids.size(), 4u);
  const std::int64_t a = f.ids[0], b = f.ids[1], c = f.ids[2], d = f.ids[3], gone = 987654;
  struct Case {
    std::string naming;
    std::vector<std::int64_t> ids;
    std::string options;
    bool sequence;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{}", {a, b, c}, "null", false,
       R"({"preview":["IMG_0001.jpg","IMG_0002.jpg","IMG_0003.jpg"],"total":3,"duplicates":[],"colliding":0})"},
      // A missing photograph still uses up its place in the numbering.
      {R"({"pattern":"shot-{n:2}"})", {a, gone, b}, R"({"format":"png"})", false,
       R"({"preview":["shot-01.png","shot-03.png"],"total":2,"duplicates":[],"colliding":0})"},
      {"{}", {c, a}, R"({"format":"tiff"})", true,
       R"({"preview":["001_IMG_0003.tif","002_IMG_0001.tif"],"total":2,"duplicates":[],"colliding":0})"},
      // One fixed name for all: every file clashes, counted once per name.
      {R"({"pattern":"same"})", {a, b, c, a, b}, R"({"format":"webp"})", false,
       R"({"preview":["same.webp","same.webp","same.webp","same.webp"],"total":5,"duplicates":[{"name":"same.webp","count":5}],"colliding":5})"},
      {"{}", {}, "null", false, R"({"preview":[],"total":0,"duplicates":[],"colliding":0})"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(f.text("preview_names", fmt::format(R"({{"photoIds":{},"naming":{},"options":{},"sequencePrefix":{}}})",
                                                  f.ids_json(k.ids), k.naming, k.options, k.sequence)),
              k.want)
        << k.naming << " " << f.ids_json(k.ids);

  // Four names clashing twice each: the first three are listed, all counted.
  const std::string clashing =
      f.text("preview_names", fmt::format(R"({{"photoIds":{},"naming":{{}},"options":null,"sequencePrefix":false}})",
                                          f.ids_json({d, a, a, b, b, c, c, d})));
  EXPECT_TRUE(clashing.ends_with(
      R"("total":8,"duplicates":[{"name":"IMG_0001.jpg","count":2},{"name":"IMG_0002.jpg","count":2},{"name":"IMG_0003.jpg","count":2}],"colliding":8})"))
      << clashing;
}

// Names clash byte for byte, whatever folder or source extension they come
// from; case and a numbered-looking ending keep names apart; file names
// that are not UTF-8 are named by their shown text, so two such names that
// show alike clash.
TEST(ExportPreviews, ClashesAcrossFoldersAreByteForByte) {
  ExportFixture f({}, 1);
  const auto catalog = f.state->catalog();
  const char* files[] = {
      "/shoot/a/IMG_0001.JPG", "/shoot/b/IMG_0001.JPG", "/shoot/c/img_0001.JPG", "/shoot/d/IMG_0001.jpeg",
      "/shoot/e/IMG_0001-2.JPG", "/shoot/f/\xFF.JPG", "/shoot/g/\xFE.JPG", "/shoot/h/IMG_0001.JPG",
  };
  std::vector<std::int64_t> ids;
  for (const char* file : files)
    ids.push_back(catalog->upsert_photo(file, std::nullopt, fs::path(file)).value().id);
  EXPECT_EQ(
      f.text("preview_names", fmt::format(R"({{"photoIds":{},"naming":{{}},"options":null,"sequencePrefix":false}})",
                                          f.ids_json(ids))),
      R"({"preview":["IMG_0001.jpg","IMG_0001.jpg","img_0001.jpg","IMG_0001.jpg"],"total":8,)"
      R"("duplicates":[{"name":"IMG_0001.jpg","count":4},{"name":")" "\xEF\xBF\xBD" R"(.jpg","count":2}],"colliding":6})");
}

TEST(ExportPreviews, TheWatermarkOnAPhotographAtItsSize) {
  ExportFixture f({}, 1);
  testing::put_file(f.card.path() / "WIDE.JPG", grey_jpeg(1600, 400));
  ASSERT_EQ(Emitted::text(f.emitted->until_end(f.job("start_ingest", R"({"dir":)" + f.card_json() + "}")).back(), "phase"),
            "done");
  std::int64_t wide = 0;
  const auto listed = f.state->catalog()->list_photos().value();
  for (const auto& p : listed)
    if (p.jpeg_path && p.jpeg_path->ends_with("WIDE.JPG")) wide = p.id;
  ASSERT_NE(wide, 0);

  // An opaque red mark.
  lx_image::RgbaImage red(40, 40);
  for (std::size_t i = 0; i < red.data.size(); i += 4) {
    red.data[i] = 255;
    red.data[i + 1] = red.data[i + 2] = 0;
    red.data[i + 3] = 255;
  }
  const fs::path mark = f.dir.path() / "mark.png";
  const auto png = lx_image::encode::png(red, lx_core::settings::PngCompression::Fast);
  ASSERT_TRUE(png);
  testing::put_file(mark, std::string(png->begin(), png->end()));

  struct Case {
    std::int64_t photo;
    std::string long_edge;
    std::uint32_t want_w;
  };
  // Clamped to 240 to 2560, 900 when not given; never enlarged.
  for (const Case& k : std::vector<Case>{{wide, "100", 240}, {wide, "null", 900}, {wide, "1000", 1000},
                                         {wide, "5000", 1600}, {f.ids[0], "null", 96}}) {
    const auto frame = image_reply(f.call(
        "watermark_preview", fmt::format(R"({{"watermark":{{"path":"","enabled":true}},"photoId":{},"longEdge":{}}})",
                                         k.photo, k.long_edge)));
    EXPECT_EQ(frame.width, k.want_w) << k.long_edge;
    if (k.photo == wide) {
      EXPECT_EQ(frame.height, k.want_w / 4) << k.long_edge;
    }
  }

  // The chosen mark is drawn even while switched off, in its corner only.
  const auto marked = image_reply(f.call(
      "watermark_preview",
      fmt::format(R"({{"watermark":{{"path":{},"enabled":false,"placement":"bottom-right","width_pct":10,"opacity_pct":100,"margin_pct":2.5}},"photoId":{},"longEdge":1000}})",
                  quoted(mark), wide)));
  ASSERT_EQ(marked.width, 1000u);
  // 10 % of the long edge wide, 2.5 % in from the corner: 100 pixels ending at 975.
  const std::uint8_t* inside = marked.at(925, 200);
  EXPECT_GT(inside[0], 200);
  EXPECT_LT(inside[1], 60);
  const std::uint8_t* outside = marked.at(500, 200);
  EXPECT_NEAR(outside[0], outside[1], 8);

  EXPECT_EQ(f.text("watermark_preview", R"({"watermark":{},"photoId":987654,"longEdge":null})"),
            "<failure: no photographs in this library to preview on>");
  const std::string unreadable = f.text(
      "watermark_preview", fmt::format(R"({{"watermark":{{"path":{}}},"photoId":null,"longEdge":null}})",
                                       quoted(f.dir.path() / "none.png")));
  EXPECT_TRUE(unreadable.starts_with("<failure: ")) << unreadable;

  // The mark's own thumbnail: its longer side at most the size asked.
  const auto thumb = image_reply(f.call("watermark_thumb", fmt::format(R"({{"path":{},"maxPx":16}})", quoted(mark))));
  EXPECT_EQ(thumb.width, 16u);
  EXPECT_EQ(f.text("watermark_thumb", R"({"path":"  ","maxPx":null})"), "<failure: no watermark image chosen>");
  // A relative path would be read from wherever the program was started.
  const fs::path cwd = fs::current_path();
  fs::current_path(mark.parent_path());
  const std::string relative = f.text("watermark_thumb", fmt::format(R"({{"path":{},"maxPx":16}})",
                                                                     quoted(mark.filename())));
  fs::current_path(cwd);
  EXPECT_EQ(relative, "<failure: \"" + mark.filename().string() +
                          "\" is not a full file path; choose the file again>");
}

TEST(ExportPreviews, TheSizeEstimateSamplesScalesAndUpscalesAsTheExportWould) {
  ExportFixture f;
  const std::int64_t a = f.ids[0], b = f.ids[1], c = f.ids[2], gone = 987654;
  const auto estimate = [&](const std::vector<std::int64_t>& ids, const std::string& options) {
    const std::string t =
        f.text("estimate_export_size", fmt::format(R"({{"photoIds":{},"options":{}}})", f.ids_json(ids), options));
    auto v = json::parse(t);
    EXPECT_TRUE(v) << t;
    return v ? *v : json::Value();
  };
  const auto num = [](const json::Value& v, std::string_view key) { return Emitted::number(v, key); };
  const auto flag = [](const json::Value& v, std::string_view key) {
    const json::Value* x = v.find(key);
    return x && x->if_bool() && *x->if_bool();
  };

  // Every 96 x 64 photograph at its own size: nothing extrapolated.
  const json::Value plain = estimate({a, b, c}, R"({"format":"png"})");
  EXPECT_EQ(num(plain, "sampled"), 3u);
  EXPECT_EQ(num(plain, "photos"), 3u);
  EXPECT_FALSE(flag(plain, "extrapolated"));
  EXPECT_EQ(num(plain, "long_edge"), 78u) << "the root of 96 x 64";
  EXPECT_EQ(num(plain, "total"), 3 * num(plain, "per_photo"));
  EXPECT_GT(num(plain, "per_photo"), 0u);

  // Of ten ids the first, the fifth and the last are measured.
  const json::Value ten = estimate({a, gone, gone, gone, b, gone, gone, gone, gone, c}, R"({"format":"png"})");
  EXPECT_EQ(num(ten, "sampled"), 3u);
  EXPECT_EQ(num(ten, "photos"), 10u);
  EXPECT_EQ(num(ten, "per_photo"), num(plain, "per_photo"));
  EXPECT_EQ(num(ten, "total"), 10 * num(plain, "per_photo"));

  // The upscaler as the export applies it: 2x capped by the long edge of
  // 150 (so 150 x 100 from the 96 x 64 preview), none past the long edge,
  // none below a factor of 1.1.
  struct Case {
    std::string options;
    bool extrapolated;
    double pixels;  // of the export, against the preview's 96 x 64
    std::uint64_t long_edge;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"format":"png","upscale_on":true,"upscale":2.0,"long_edge":150})", true, 150.0 * 100, 150},
           {R"({"format":"png","upscale_on":true,"upscale":2.0})", true, 192.0 * 128, 157},
           {R"({"format":"png","upscale_on":true,"upscale":1.07})", false, 96.0 * 64, 78},
           {R"({"format":"png","upscale_on":false,"upscale":2.0})", false, 96.0 * 64, 78},
       }) {
    const json::Value e = estimate({a}, k.options);
    EXPECT_EQ(flag(e, "extrapolated"), k.extrapolated) << k.options;
    EXPECT_EQ(num(e, "long_edge"), k.long_edge) << k.options;
    const json::Value base = estimate({a}, R"({"format":"png"})");
    EXPECT_NEAR(static_cast<double>(num(e, "per_photo")) / static_cast<double>(num(base, "per_photo")),
                k.pixels / (96.0 * 64), 1e-3)
        << k.options;
  }
  // A long edge below the preview's: measured on the preview made smaller.
  const json::Value small = estimate({a}, R"({"format":"png","long_edge":48})");
  EXPECT_FALSE(flag(small, "extrapolated"));
  EXPECT_EQ(num(small, "long_edge"), 48u);

  const json::Value none = estimate({}, R"({"long_edge":640})");
  EXPECT_EQ(json_text(none),
            R"({"per_photo":0,"total":0,"sampled":0,"photos":0,"extrapolated":false,"long_edge":640})");

  // Nothing to open: no preview can be made from a file that is gone.
  fs::remove(lx_core::pipeline::proxy_path(f.state->active()->cache_dir, a));
  fs::remove(f.card.path() / "IMG_0001.JPG");
  EXPECT_EQ(f.text("estimate_export_size", fmt::format(R"({{"photoIds":[{},{}],"options":null}})", a, gone)),
            "<failure: nothing to measure - no cached previews for the selection>");
}

}  // namespace
}  // namespace quillmere_lib::commands
