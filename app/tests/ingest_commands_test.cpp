/*
 * Calls the ingest, rescan and library commands by name through a dispatcher and checks the
 * replies and the job events that follow. A command that starts a job answers with the job's id;
 * the test passes that id to until_end, which waits for the job to finish, and then reads phase,
 * message and stages from the events. Refusals come back as a failure text, which is compared
 * whole. GatedAnalyzer holds the analysis back, so that one test can look at a job while it runs.
 */
#include <future>

#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/registry.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::stages_seen;

// Measures every photograph alike, once `gate` is open.
class GatedAnalyzer final : public lx_core::traits::Analyzer {
 public:
  explicit GatedAnalyzer(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  lx_core::Result<lx_core::traits::Analysis> analyze(const fs::path&) const override {
    // Holds up the calling thread until the test sets the promise; once that is done, later calls
    // pass straight through.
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
    // A success without a value, which is not the same as an empty list of faces.
    return std::nullopt;
  }

 private:
  // A shared future can be copied on its way from the test through GatedJobs, and waited on again
  // for each photograph.
  std::shared_future<void> gate_;
};

// Jobs whose analysis waits for `gate`.
struct GatedJobs : testing_jobs::Jobs {
  explicit GatedJobs(std::shared_future<void> gate) : Jobs(parts(std::move(gate))) {}
  // Static, because it builds the argument for the base constructor, before there is an object to
  // call it on. Parts other than the analyzer keep their defaults.
  static state::PipelineParts parts(std::shared_future<void> gate) {
    state::PipelineParts p;
    p.analyzer = std::make_shared<const GatedAnalyzer>(std::move(gate));
    return p;
  }
};

TEST(IngestCommands, RefusalsAnswerTheirExactTextsAndStartNoJob) {
  Jobs f;
  ASSERT_TRUE(f.state);
  // Knows the commands but has had no state registered, as while the program is starting.
  Dispatcher starting = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  const std::string file = (f.card.path() / "IMG_0001.JPG").string();
  const std::string gone = (f.card.path() / "gone").string();
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;
    // False sends the case to `starting`, true to the fixture's own dispatcher.
    bool state_registered = true;
  };
  // A missing key and a null get the same text, while a value of the wrong type is named by its
  // type. The cases without a state pass arguments that are valid in themselves, so the missing
  // state is the one reason left to refuse them.
  const Case cases[] = {
      {"start_ingest", "{}",
       "invalid args `dir` for command `start_ingest`: command start_ingest missing required key dir"},
      {"start_ingest", R"({"dir":null})",
       "invalid args `dir` for command `start_ingest`: command start_ingest missing required key dir"},
      {"start_ingest", R"({"dir":5})",
       "invalid args `dir` for command `start_ingest`: invalid type: integer `5`, expected a string"},
      {"start_ingest", R"({"dir":")" + file + "\"}", "not a directory: " + file},
      {"start_ingest", R"({"dir":")" + gone + "\"}", "not a directory: " + gone},
      // Only absolute folders: "." is a folder, and a relative path stored
      // as a source names another place once the program starts elsewhere.
      {"start_ingest", R"({"dir":""})", "no folder chosen"},
      {"start_ingest", R"({"dir":"."})", "\".\" is not a full folder path; choose the folder again"},
      {"start_ingest", R"({"dir":"cards/photos"})",
       "\"cards/photos\" is not a full folder path; choose the folder again"},
      {"rescan_folder", R"({"path":""})", "no folder chosen"},
      {"rescan_folder", R"({"path":"."})", "\".\" is not a full folder path; choose the folder again"},
      {"rescan_folder", R"({"path":"cards/photos"})",
       "\"cards/photos\" is not a full folder path; choose the folder again"},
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
      // The reply arrives through a callback, which may run on a pool thread. The promise carries
      // it back, and get() keeps the captured variable alive until the callback has delivered.
      std::promise<Reply> p;
      starting.call(c.name, *json::parse(c.args), [&](Reply r) { p.set_value(std::move(r)); });
      Reply r = p.get_future().get();
      // Puts the reply into the same form as the fixture's text(), so that one expectation serves
      // both routes.
      got = r ? json_text(std::get<json::Value>(*r)) : "<failure: " + r.error() + ">";
    }
    EXPECT_EQ(got, "<failure: " + c.want + ">") << c.name << " " << c.args;
  }
  // No refusal stored a source, took a job id or sent an event: the first
  // job is job 1.
  auto sources = f.state->catalog()->get_setting("sources");
  // The setting is an optional inside a Result: first the read itself must have succeeded, and
  // then there must be no value in it.
  ASSERT_TRUE(sources);
  EXPECT_FALSE(*sources) << **sources;
  EXPECT_EQ(f.job("rescan_sources", "{}"), 1u);
  const auto events = f.emitted->until_end(1);
  EXPECT_EQ(Emitted::text(events.front(), "phase"), "started");
  // Events sent by a refusal would make this count larger than the number that until_end returned.
  EXPECT_EQ(f.emitted->count(), events.size());
}

// A hostile page may send a megabyte where a name or a path goes: errors
// and events quote it cut, and a library name that long is refused.
TEST(IngestCommands, LongOutsideTextsAreCutInRepliesAndEventsAndLongNamesRefused) {
  Jobs f;
  ASSERT_TRUE(f.state);
  // 1 << 20 is 1048576 bytes; the slash put before it below makes the 1048577 that the first
  // expected text quotes.
  const std::string huge(1 << 20, 'x');
  const std::string cut = std::string(lx_core::text::kExcerptBytes, 'x') + "\xE2\x80\xA6";  // then "…"
  // The slash takes up one of the kExcerptBytes, so one x fewer fits before the cut.
  const std::string cut_path = "/" + std::string(lx_core::text::kExcerptBytes - 1, 'x') + "\xE2\x80\xA6";
  // The value goes through json_text, which quotes and escapes it; the key is pasted in as it
  // stands and so must need no escaping.
  auto arg = [](std::string_view key, const std::string& value) {
    return "{\"" + std::string(key) + "\":" + json_text(json::Value(value)) + "}";
  };
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;
  };
  // The same long text is refused for different reasons: with a leading slash for its length,
  // without one for being relative. The name of 201 characters is one over the limit, and its
  // refusal doesn't quote the name at all.
  const Case cases[] = {
      {"start_ingest", arg("dir", "/" + huge),
       "the folder path \"" + cut_path + "\" is 1048577 bytes long, more than the 4095 a path can have; choose the "
       "folder again"},
      {"start_ingest", arg("dir", huge), "\"" + cut + "\" is not a full folder path; choose the folder again"},
      {"switch_library", arg("id", huge), "no library '" + cut + "'"},
      {"delete_library", arg("id", huge), "no library '" + cut + "'"},
      {"rename_library", R"({"id":"default","name":)" + json_text(json::Value(huge)) + "}",
       "a library name can have at most 200 characters"},
      {"create_library", arg("name", std::string(201, 'n')), "a library name can have at most 200 characters"},
      {"cancel_job", arg("jobId", huge),
       "invalid args `jobId` for command `cancel_job`: invalid type: string \"" + cut + "\", expected u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.text(c.name, c.args), "<failure: " + c.want + ">") << c.name;
  std::promise<Reply> unknown;
  // The command's name is an outside text as well, so an unknown one is quoted with the same cut.
  f.dispatcher.call(huge, json::Value(), [&](Reply r) { unknown.set_value(std::move(r)); });
  const Reply r = unknown.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command " + cut + " not found");

  // A job's error event quotes the folder cut too: the longest path a
  // folder can have, fifteen names of the longest a name can be.
  std::string deep;
  // Each round adds 256 bytes, 3840 in all and under the limit of 4095; a sixteenth would give
  // 4096. The command therefore accepts the path, and it is the job that fails on it and sends the
  // error event.
  for (int i = 0; i < 15; ++i) deep += "/" + std::string(255, 'd');
  const std::uint64_t id = f.job("rescan_folder", arg("path", deep));
  const auto events = f.emitted->until_end(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Emitted::text(events.back(), "message"), lx_core::text::excerpt(deep) + " is not a folder");

  // The longest name is taken whole, and listed as given.
  const std::string longest(state::kMaxLibraryNameChars, 'n');
  // With two spaces at each end the argument is four characters over the limit, so it is taken
  // only because the spaces are trimmed before the name is counted.
  EXPECT_NE(f.text("create_library", arg("name", "  " + longest + "  ")).find("\"name\":\"" + longest + "\""),
            std::string::npos);
  // Reads the registry back from the data folder, which shows that the trimmed name was stored and
  // not just repeated in the reply. The new library is expected at the end of the list.
  EXPECT_EQ(state::read_registry(f.state->data_dir()).libraries.back().name, longest);
}

TEST(IngestCommands, IngestIsAnsweredWithItsIdWhileItRunsAndItsEventsReachThePage) {
  std::promise<void> gate;
  GatedJobs f(gate.get_future().share());
  ASSERT_TRUE(f.state);
  // The analysis waits for the gate, so the job is still running when the
  // reply comes back.
  const std::uint64_t id = f.job("start_ingest", R"({"dir":)" + f.card_json() + "}");
  EXPECT_EQ(id, 1u);
  // Holds only while the gate is shut, since the job can't get past its analysis. Once the promise
  // is set the job may end at any moment, so checks on a running job belong above that line.
  EXPECT_EQ(f.state->jobs().running(), 1u);
  gate.set_value();
  const auto events = f.emitted->until_end(id);
  // The second event is read by its index further down.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json_text(events.front()),
            R"({"job_id":1,"job_kind":"ingest","phase":"started","done":0,"total":0,"message":null,"stage":""})");
  // The last event keeps the name of the final stage, with both counts at zero.
  EXPECT_EQ(json_text(events.back()),
            R"({"job_id":1,"job_kind":"ingest","phase":"done","done":0,"total":0,"message":null,"stage":"keywords"})");
  EXPECT_EQ(stages_seen(events),
            (std::vector<std::string>{"scanning", "exif", "previews", "analysing", "organising", "keywords"}));
  EXPECT_EQ(Emitted::text(events[1], "message"), "scanning " + f.card.path().string());

  // The folder became a source, and the photo is listed with all three stages done.
  auto sources = f.state->catalog()->get_setting("sources");
  ASSERT_TRUE(sources && *sources);
  EXPECT_EQ(**sources, "[" + f.card_json() + "]");
  const std::string list = f.text("list_photos", "{}");
  auto rows = json::parse(list);
  // The conditions are tried from left to right, so the size is asked for only when the text
  // parsed and is an array; after this there is one row for front() to return.
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1u) << list;
  const json::Value& row = rows->if_array()->front();
  EXPECT_EQ(Emitted::text(row, "folder"), f.card.path().string()) << list;
  EXPECT_EQ(json_text(*row.find("formats")), R"(["JPG"])");
  EXPECT_EQ(Emitted::number(row, "width"), 96u);
  EXPECT_EQ(Emitted::number(row, "height"), 64u);
  // Seven is binary 111, one bit for each of the three stages.
  EXPECT_EQ(Emitted::number(row, "ingest_state"), 7u);
  EXPECT_EQ(json_text(*row.find("graded_by_user")), "false");
  EXPECT_NE(Emitted::text(row, "grade"), "<none>") << list;  // analysed: an automatic grade
}

TEST(IngestCommands, RescansAndThePreviewRebuildRunAsTheirKindsWithTheirStages) {
  Jobs f;
  ASSERT_TRUE(f.state);
  // Gives the library its photo and its source, which the cases below rely on; if this job doesn't
  // end as done, the test stops here.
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
  // A file passes the checks that rescan_folder makes before it replies, so the refusal comes as
  // an error event of a job that reached no stage. The same file given to start_ingest is refused
  // in the reply itself. Both rescan commands report the kind "refreshing", so the kind doesn't
  // tell which of them was called.
  const Case cases[] = {
      {"rescan_folder", R"({"path":)" + json_text(json::Value(file)) + "}", "refreshing", "error",
       file + " is not a folder", {}},
      // Nothing new on the card: the per-photo stages have nothing to do.
      {"rescan_folder", R"({"path":)" + f.card_json() + "}", "refreshing", "done", "<none>",
       {"scanning", "organising", "keywords"}},
      {"rescan_sources", "{}", "refreshing", "done", "<none>", {"scanning", "organising", "keywords"}},
      {"rebuild_proxies", "{}", "rebuild previews", "done", "<none>", {"previews", "organising"}},
  };
  for (const Case& c : cases) {
    // The cases share one library and run one after another: until_end waits for each job before
    // the next is started.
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
  // The setting is compared as its exact JSON text, so the card listed twice would fail as surely
  // as another folder.
  EXPECT_EQ(**f.state->catalog()->get_setting("sources"), "[" + f.card_json() + "]");
}

}  // namespace
}  // namespace quillmere_lib::commands
