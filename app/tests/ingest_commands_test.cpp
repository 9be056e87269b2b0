#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lx_image/encode.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/job_bridge.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;

std::string tiny_jpeg() {
  lx_image::RgbImage frame(96, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 96; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = 90;
    }
  auto bytes = lx_image::encode::encode_jpeg(frame, 85, true, false);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Measures every photograph alike, once `gate` is open.
class GatedAnalyzer final : public lx_core::traits::Analyzer {
 public:
  explicit GatedAnalyzer(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  lx_core::Result<lx_core::traits::Analysis> analyze(const fs::path&) const override {
    gate_.wait();
    lx_core::traits::Analysis a;
    a.embedding = {1.0f, 0.0f, 0.0f};
    a.embed_version = 1;
    a.sharpness = 0.5f;
    a.aesthetic = 0.25f;
    a.aesthetic_measured = true;
    return a;
  }
  std::uint32_t eyes_version() const override { return 0; }
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(const fs::path&) const override {
    return std::nullopt;
  }

 private:
  std::shared_future<void> gate_;
};

// The "job" payloads as the page would receive them.
class Emitted {
 public:
  void add(const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(json_text(payload));
    parsed_.push_back(payload);
    changed_.notify_all();
  }
  // Every payload of job `id`, once its terminal one has arrived (empty
  // when it never does; the bound keeps a broken job from hanging the run).
  std::vector<json::Value> until_end(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    std::vector<json::Value> of;
    changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      of.clear();
      for (const auto& p : parsed_)
        if (number(p, "job_id") == id) of.push_back(p);
      return !of.empty() && text(of.back(), "phase") != "started" && text(of.back(), "phase") != "progress";
    });
    return of;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->if_string() ? *m->if_string() : std::string("<none>");
  }
  static std::uint64_t number(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (!m) return 0;
    auto n = json::from_value<std::uint64_t>(*m);
    return n ? *n : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<json::Value> parsed_;
};

// The real dispatcher over a real state whose job events go through the
// real bridge to a recording emitter; one JPEG on a "card".
struct Jobs : testing::StateFixture {
  std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
  testing::TempDir card;
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<runtime::ThreadPool>(2));
  std::thread bridge;

  explicit Jobs(std::shared_future<void> gate) : testing::StateFixture(parts(std::move(gate))) {
    if (!state) return;
    dispatcher.manage(state);
    bridge = state::start_job_bridge(state->jobs().subscribe(),
                                     [e = emitted](const json::Value& payload) { e->add(payload); });
    testing::put_file(card.path() / "IMG_0001.JPG", tiny_jpeg());
  }
  Jobs() : Jobs(ready()) {}
  ~Jobs() {
    // The bridge ends when the queue's sender goes with the state.
    dispatcher.manage<state::AppState>(nullptr);
    state.reset();
    if (bridge.joinable()) bridge.join();
  }
  static std::shared_future<void> ready() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }
  static state::PipelineParts parts(std::shared_future<void> gate) {
    state::PipelineParts p;
    p.analyzer = std::make_shared<const GatedAnalyzer>(std::move(gate));
    p.proxy_source = std::make_shared<const lx_image::proxy::ImageProxySource>();
    return p;
  }

  Reply call(std::string_view name, std::string_view args) { return testing::call_command(dispatcher, name, args); }
  std::string text(std::string_view name, std::string_view args) {
    return testing::reply_text(dispatcher, name, args);
  }
  std::uint64_t job(std::string_view name, std::string_view args) {
    const std::string t = text(name, args);
    auto id = json::from_text<std::uint64_t>(t);
    EXPECT_TRUE(id) << name << ": " << t;
    return id ? *id : 0;
  }
  std::string card_json() const { return json_text(json::Value(card.path().string())); }
};

// The stages a job's events made visible, each once, in order of first sight.
std::vector<std::string> stages_seen(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string s = Emitted::text(e, "stage");
    if (!s.empty() && (out.empty() || out.back() != s)) out.push_back(s);
  }
  return out;
}

TEST(IngestCommands, RefusalsAnswerTheirExactTextsAndStartNoJob) {
  Jobs f;
  ASSERT_TRUE(f.state);
  Dispatcher starting = Dispatcher::with_commands(std::make_shared<runtime::ThreadPool>(1));
  const std::string file = (f.card.path() / "IMG_0001.JPG").string();
  const std::string gone = (f.card.path() / "gone").string();
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;
    bool state_registered = true;
  };
  const Case cases[] = {
      {"start_ingest", "{}",
       "invalid args `dir` for command `start_ingest`: command start_ingest missing required key dir"},
      {"start_ingest", R"({"dir":null})",
       "invalid args `dir` for command `start_ingest`: command start_ingest missing required key dir"},
      {"start_ingest", R"({"dir":5})",
       "invalid args `dir` for command `start_ingest`: invalid type: integer `5`, expected a string"},
      {"start_ingest", R"({"dir":")" + file + "\"}", "not a directory: " + file},
      {"start_ingest", R"({"dir":")" + gone + "\"}", "not a directory: " + gone},
      {"start_ingest", R"({"dir":""})", "not a directory: "},
      {"rescan_folder", R"({"dir":"/"})",
       "invalid args `path` for command `rescan_folder`: command rescan_folder missing required key path"},
      {"rescan_folder", R"({"path":["/"]})",
       "invalid args `path` for command `rescan_folder`: invalid type: sequence, expected a string"},
      {"start_ingest", R"({"dir":"/"})",
       "state not managed for field `state` on command `start_ingest`; the application is still starting", false},
      {"rescan_folder", R"({"path":"/"})",
       "state not managed for field `state` on command `rescan_folder`; the application is still starting", false},
      {"rescan_sources", "{}",
       "state not managed for field `state` on command `rescan_sources`; the application is still starting", false},
      {"rebuild_proxies", "{}",
       "state not managed for field `state` on command `rebuild_proxies`; the application is still starting", false},
      {"list_photos", "{}",
       "state not managed for field `state` on command `list_photos`; the application is still starting", false},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.state_registered) {
      got = f.text(c.name, c.args);
    } else {
      std::promise<Reply> p;
      starting.call(c.name, *json::parse(c.args), [&](Reply r) { p.set_value(std::move(r)); });
      Reply r = p.get_future().get();
      got = r ? json_text(std::get<json::Value>(*r)) : "<failure: " + r.error() + ">";
    }
    EXPECT_EQ(got, "<failure: " + c.want + ">") << c.name << " " << c.args;
  }
  // No refusal took a job id or sent an event: the first job is job 1.
  EXPECT_EQ(f.job("rescan_sources", "{}"), 1u);
  const auto events = f.emitted->until_end(1);
  EXPECT_EQ(Emitted::text(events.front(), "phase"), "started");
  EXPECT_EQ(f.emitted->count(), events.size());
}

TEST(IngestCommands, IngestIsAnsweredWithItsIdWhileItRunsAndItsEventsReachThePage) {
  std::promise<void> gate;
  Jobs f(gate.get_future().share());
  ASSERT_TRUE(f.state);
  // The analysis waits for the gate, so the job is still running when the
  // reply comes back.
  const std::uint64_t id = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f.state->jobs().running(), 1u);
  gate.set_value();
  const auto events = f.emitted->until_end(id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json_text(events.front()),
            R"({"job_id":1,"job_kind":"ingest","phase":"started","done":0,"total":0,"message":null,"stage":""})");
  EXPECT_EQ(json_text(events.back()),
            R"({"job_id":1,"job_kind":"ingest","phase":"done","done":0,"total":0,"message":null,"stage":"organising"})");
  EXPECT_EQ(stages_seen(events), (std::vector<std::string>{"scanning", "exif", "previews", "analysing", "organising"}));
  EXPECT_EQ(Emitted::text(events[1], "message"), "scanning " + f.card.path().string());

  // The folder became a source, and the photo is listed with all three stages done.
  auto sources = f.state->catalog()->get_setting("sources");
  ASSERT_TRUE(sources && *sources);
  EXPECT_EQ(**sources, "[" + f.card_json() + "]");
  const std::string list = f.text("list_photos", "{}");
  auto rows = json::parse(list);
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1u) << list;
  const json::Value& row = rows->if_array()->front();
  EXPECT_EQ(Emitted::text(row, "folder"), f.card.path().string()) << list;
  EXPECT_EQ(json_text(*row.find("formats")), R"(["JPG"])");
  EXPECT_EQ(Emitted::number(row, "width"), 96u);
  EXPECT_EQ(Emitted::number(row, "height"), 64u);
  EXPECT_EQ(Emitted::number(row, "ingest_state"), 7u);
  EXPECT_EQ(json_text(*row.find("graded_by_user")), "false");
  EXPECT_NE(Emitted::text(row, "grade"), "<none>") << list;  // analysed: an automatic grade
}

TEST(IngestCommands, RescansAndThePreviewRebuildRunAsTheirKindsWithTheirStages) {
  Jobs f;
  ASSERT_TRUE(f.state);
  const std::uint64_t first = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  ASSERT_EQ(Emitted::text(f.emitted->until_end(first).back(), "phase"), "done");
  const std::string file = (f.card.path() / "IMG_0001.JPG").string();
  struct Case {
    std::string_view name;
    std::string args;
    std::string_view kind;
    std::string_view phase;
    std::string message;  // of the terminal event; "<none>" for null
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"rescan_folder", R"({"path":)" + json_text(json::Value(file)) + "}", "refreshing", "error",
       file + " is not a folder", {}},
      // Nothing new on the card: the per-photo stages have nothing to do.
      {"rescan_folder", R"({"path":)" + f.card_json() + "}", "refreshing", "done", "<none>",
       {"scanning", "organising"}},
      {"rescan_sources", "{}", "refreshing", "done", "<none>", {"scanning", "organising"}},
      {"rebuild_proxies", "{}", "rebuild previews", "done", "<none>", {"previews", "organising"}},
  };
  for (const Case& c : cases) {
    const std::uint64_t id = f.job(c.name, c.args);
    const auto events = f.emitted->until_end(id);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(Emitted::text(events.front(), "job_kind"), c.kind) << c.name;
    EXPECT_EQ(Emitted::text(events.back(), "phase"), c.phase) << c.name << " " << c.args;
    EXPECT_EQ(Emitted::text(events.back(), "message"), c.message) << c.name << " " << c.args;
    EXPECT_EQ(stages_seen(events), c.stages) << c.name << " " << c.args;
  }
  // No photo was added twice, and the card is still the only source.
  auto rows = json::parse(f.text("list_photos", "{}"));
  ASSERT_TRUE(rows && rows->if_array());
  EXPECT_EQ(rows->if_array()->size(), 1u);
  EXPECT_EQ(**f.state->catalog()->get_setting("sources"), "[" + f.card_json() + "]");
}

}  // namespace
}  // namespace quillmere_lib::commands
