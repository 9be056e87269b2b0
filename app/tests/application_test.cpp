/*
 * Builds an Application on a fake host and uses it as the shell would, sending commands through
 * its dispatcher and picture requests through its photo handler. Both handlers are taken before
 * build_state() runs, so the first test can see the same handlers answer without a state and then
 * with one. The other tests check what start-up leaves behind: the models folder, the recorded
 * findings and the open grade store. Findings and the store are reached through free functions
 * rather than the application, so the tests count from a mark or hold a scoped store.
 */
#include "quillmere_lib/application.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/commands/reply.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib {
namespace {

namespace json = lx_core::json;

// Members are initialised from top to bottom and depend on that order: the handle needs the host,
// the application needs the handle, and both handlers come from the application.
struct Running {
  testing::TempDir dir;  // outlives the state
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  shell::Handle handle{host};
  std::shared_ptr<Application> app = Application::make(handle);
  shell::Dispatcher dispatcher = app->dispatcher();
  shell::SchemeHandler photo = app->photo();

  // Turns the callback interface into a plain call by blocking until the reply arrives, so a
  // command that never replies hangs the test. Failures come back as "<failure: ...>", which lets
  // one string comparison cover both outcomes. The arguments must be valid JSON, as the parse
  // result is unwrapped unchecked.
  std::string call(const std::string& name, std::string_view args = "{}") {
    std::promise<shell::Reply> promise;
    dispatcher(name, json::parse(args).value(), [&](shell::Reply r) { promise.set_value(std::move(r)); });
    shell::Reply r = promise.get_future().get();
    return r ? commands::json_text(*r) : "<failure: " + r.error() + ">";
  }
  shell::SchemeResponse get(const std::string& route, const std::string& id) {
    std::promise<shell::SchemeResponse> promise;
    photo(handle, {"photo://" + route + "/" + id, "/" + id, route, ""},
          [&](shell::SchemeResponse r) { promise.set_value(std::move(r)); });
    return promise.get_future().get();
  }
};

TEST(Application, AnswersBeforeItsStateAndServesEverythingOnceBuilt) {
  Running run;
  run.host->windows["main"] = {};
  // A known command without a state and an unknown command fail with different messages, so the
  // two cases can be told apart.
  EXPECT_NE(run.call("list_libraries").find("not managed"), std::string::npos);
  EXPECT_EQ(run.call("no_such_command"), "<failure: Command no_such_command not found>");
  EXPECT_EQ(run.get("thumb", "1").status, 404);
  // The shell's own commands answer from the start.
  EXPECT_EQ(run.call("interface_painted"), "null");
  EXPECT_TRUE(run.host->windows["main"].visible);

  ASSERT_TRUE(run.app->build_state(run.handle, SetupPaths{run.dir.path(), std::nullopt}));
  EXPECT_EQ(run.call("list_libraries"),
            R"({"active":{"id":"default","name":"Default","temporary":false,"opened_at":null},)"
            R"("libraries":[{"id":"default","name":"Default","temporary":false,"opened_at":null}],"unopened":null})");
  const shell::SchemeResponse missing = run.get("thumb", "1");
  EXPECT_EQ(missing.status, 404);
  // The status is 404 both before and after the state is built; only the body shows that the
  // catalogue was now asked.
  EXPECT_EQ(missing.body, "no photo 1");
  // The prefix is 13 characters long: the bracket, two quoted names of 5 characters each and two
  // commas.
  EXPECT_EQ(run.call("supported_extensions").substr(0, 13), R"(["cr2","cr3",)");

  // A job's events reach the page as "job".
  const auto id = run.app->state()->jobs().spawn_blocking("rescan", [](lx_core::jobs::JobCtx& ctx) {
    ctx.progress(1, 2);
  });
  // The job runs on its own, so the test waits for "done" before it reads the host's event list
  // below; earlier, the list could still be growing.
  run.host->wait_for_events([&](const auto& events) {
    for (const auto& [name, payload] : events)
      if (name == "job" && commands::json_text(payload).find(R"("phase":"done")") != std::string::npos) return true;
    return false;
  });
  std::vector<std::string> phases;
  for (const auto& [name, payload] : run.host->events) {
    EXPECT_EQ(name, "job");
    EXPECT_EQ(payload.find("job_id")->if_number()->lexeme, std::to_string(id));
    phases.push_back(std::string(*payload.find("phase")->if_string()));
  }
  // The job body reports progress once; "started" and "done" come from the job system around it.
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "progress", "done"}));
}

// The findings recorded since `before` with this id.
std::vector<preflight::Finding> findings_since(std::size_t before, std::string_view id) {
  std::vector<preflight::Finding> out;
  const auto all = preflight::findings();
  // Findings pile up over the whole test process, so only entries from index `before` on belong to
  // the caller. This relies on the list growing at its end.
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i].id == id) out.push_back(all[i]);
  return out;
}

TEST(Application, StartUpMakesTheModelsFolderAndCountsWhatIsMissing) {
  Running run;
  const std::filesystem::path installed = run.dir.path() / "resources" / "data" / "models";
  std::filesystem::create_directories(installed);
  testing::put_file(installed / "face_landmarks.onnx", "graph");
  const std::filesystem::path data = run.dir.path() / "data";
  const std::size_t before = preflight::findings().size();
  // The capture has to exist before build_state(), which is when the search path is logged.
  lx_core::log::ScopedCapture capture;

  ASSERT_TRUE(run.app->build_state(run.handle, SetupPaths{data, installed}));
  EXPECT_TRUE(std::filesystem::is_directory(data / "models"));
  // The installed folder comes first in the search path and the user's own folder second.
  EXPECT_EQ(run.app->state()->model_roots().describe(), installed.string() + ", " + (data / "models").string());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "quillmere_lib::state",
                                "model search path: " + installed.string() + ", " + (data / "models").string()));
  const auto found = findings_since(before, "models-missing");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].severity, preflight::Severity::Degraded);
  EXPECT_EQ(found[0].what,
            "10 of the analysis models are not on this machine, so culling and keywording are running on the "
            "fallbacks");
  EXPECT_EQ(found[0].hint, "Settings → Library can fetch them");
}

TEST(Application, StartUpRecordsNothingWhenEveryModelIsPresent) {
  Running run;
  const std::filesystem::path installed = run.dir.path() / "installed";
  const std::filesystem::path data = run.dir.path() / "data";
  // Some installed with the program, the rest in the user's folder.
  const auto manifest = lx_ml::models::Manifest::builtin();
  for (std::size_t i = 0; i < manifest.models.size(); ++i)
    testing::put_file((i % 2 ? installed : data / "models") / manifest.models[i].file, "graph");
  const std::size_t before = preflight::findings().size();

  ASSERT_TRUE(run.app->build_state(run.handle, SetupPaths{data, installed}));
  EXPECT_TRUE(findings_since(before, "models-missing").empty());
}

TEST(Application, TheBuiltStateHasAnOpenGradeStore) {
  lx_core::grade_store::ScopedStore none;  // as at start-up, and closed again afterwards
  Running run;
  ASSERT_TRUE(run.app->build_state(run.handle, SetupPaths{run.dir.path(), std::nullopt}));
  ASSERT_NE(lx_core::grade_store::store(), nullptr);
  // The grades file lies directly in the data folder, not inside the folder of one library.
  EXPECT_TRUE(std::filesystem::is_regular_file(run.dir.path() / "grades.db"));
}

}  // namespace
}  // namespace quillmere_lib
