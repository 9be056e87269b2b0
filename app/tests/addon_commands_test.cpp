/*
 * Tests the add-on and model download commands through the dispatcher, with a local HTTPS server
 * in place of the real addresses. The fixture builds a state in a temporary folder, and the tests
 * check the replies, the files on disk and the job events against each other. A download command
 * answers with its job id, which the tests use to follow or cancel the job. The last test calls
 * the upscaler listing directly, without a state.
 */
#include "quillmere_lib/commands/addons.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "lx_ml/testing/https_server.hpp"
#include "quillmere_lib/addons.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_ml::testing::HttpsServer;
using lx_ml::testing::pattern_sha256;
using testing::call_command;
using testing::reply_text;

// A state whose downloads come from a test server, behind the real
// dispatcher.
struct AddonsFixture {
  // The order of the members matters: the initialiser of events uses server and dir and assigns
  // state, so all three must be declared, and so constructed, before it.
  HttpsServer server;
  testing::TempDir dir;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  commands::Dispatcher dispatcher = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  lx_core::jobs::EventReceiver events;

  explicit AddonsFixture(std::uint64_t size = 3 * 65536)
      : events([&] {
          state::AppStateOptions options;
          options.data_dir = dir.path();
          options.threads = 8;
          options.downloads.net = server.options();
          // Every add-on gets an address on the test server, and the hash and size of the pattern
          // served there, so that a finished download agrees with its table row.
          for (auto& a : options.downloads.addons) {
            a.url = server.url("/addons/" + a.file);
            a.sha256 = pattern_sha256(size);
            a.size_bytes = size;
            lx_ml::testing::Reply r;
            r.generated = size;
            server.route("/addons/" + a.file, r);
          }
          state = state::AppState::build(std::move(options)).value();
          // Subscribed before a test can start a job, so that the events of a quick job are not
          // missed.
          return state->jobs().subscribe();
        }()) {
    dispatcher.manage(state);
    dispatcher.manage(std::make_shared<shell::Handle>(host));
  }
  // Gives up the fixture's own reference before the members are destroyed.
  ~AddonsFixture() { state.reset(); }

  std::string call(std::string_view name, std::string_view args = "{}") {
    return reply_text(dispatcher, name, args);
  }
  fs::path folder(std::string_view id) const { return dir.path() / "addons" / id; }

  // The phases of job `id` until its terminal event, and that event.
  lx_core::jobs::JobEvent wait_end(std::uint64_t id) {
    for (;;) {
      auto e = events.recv();
      if (!e || e->id != id) continue;
      // Any phase but Started and Progress counts as the end, so failed and cancelled jobs return
      // too. Events of other jobs read on the way are lost to later calls.
      if (e->phase != lx_core::jobs::JobPhase::Started && e->phase != lx_core::jobs::JobPhase::Progress) return *e;
    }
  }

  // One row of addons_status, as "id installed enabled".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto v = json::parse(call("addons_status")).value();
    for (const auto& row : *v.if_array()) {
      out.push_back(*row.find("id")->if_string() + " " + (*row.find("installed")->if_bool() ? "installed" : "absent") +
                    " " + (*row.find("enabled")->if_bool() ? "on" : "off"));
    }
    return out;
  }
};

TEST(AddonCommands, StatusListsThreeRowsInTableOrderWithEveryField) {
  AddonsFixture f;
  const auto v = json::parse(f.call("addons_status")).value();
  ASSERT_EQ(v.if_array()->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& m : *(*v.if_array())[0].if_object()) keys.push_back(m.key);
  // Compared as a list, so the order of the keys in the reply counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "summary", "where_", "licence", "source", "file", "url",
                                            "sha256", "size_bytes", "beta", "installed", "enabled"}));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"clothing absent off", "depth absent off", "upscaler absent off"}));
  EXPECT_EQ(*(*v.if_array())[2].find("name")->if_string(), "Upscaler - detailed");
}

TEST(AddonCommands, UnknownIdsAreRefusedAndChangeNothing) {
  AddonsFixture f;
  for (const char* command : {"set_addon_enabled", "remove_addon", "download_addon"}) {
    SCOPED_TRACE(command);
    // Ids are matched with their case: the add-on is called clothing, so Clothing is unknown to
    // all three commands.
    EXPECT_EQ(f.call(command, R"({"id":"Clothing","on":true})"), "<failure: there is no add-on called Clothing>");
  }
  EXPECT_NE(f.call("set_addon_enabled", R"({"id":"depth"})").find("missing required key on"), std::string::npos);
  // A refused request must not even leave the folder that switching an add-on off would create.
  EXPECT_FALSE(fs::exists(f.dir.path() / "addons"));
  EXPECT_EQ(f.state->jobs().running(), 0u);
}

TEST(AddonCommands, OffOnAndRemoveOnDisk) {
  AddonsFixture f;
  // Off on an absent add-on: a folder with only the marker, still absent.
  EXPECT_EQ(f.call("set_addon_enabled", R"({"id":"depth","on":false})"), "null");
  EXPECT_TRUE(fs::exists(f.folder("depth") / "off"));
  EXPECT_EQ(f.rows()[1], "depth absent off");

  // Putting the file in place is enough to count as installed, but the marker from before still
  // keeps the add-on off.
  testing::put_file(f.folder("depth") / "depth-anything-v2-small-1.onnx", "weights");
  EXPECT_EQ(f.rows()[1], "depth installed off");
  EXPECT_EQ(f.call("set_addon_enabled", R"({"id":"depth","on":true})"), "null");
  EXPECT_FALSE(fs::exists(f.folder("depth") / "off"));
  EXPECT_EQ(f.rows()[1], "depth installed on");
  EXPECT_EQ(f.call("set_addon_enabled", R"({"id":"depth","on":true})"), "null") << "on twice";
  EXPECT_EQ(f.call("set_addon_enabled", R"({"id":"depth","on":false})"), "null");
  EXPECT_EQ(f.rows()[1], "depth installed off");

  EXPECT_EQ(f.call("remove_addon", R"({"id":"depth"})"), "null");
  EXPECT_FALSE(fs::exists(f.folder("depth")));
  // The marker went with the folder, yet the row says off: an absent add-on is not reported as
  // enabled.
  EXPECT_EQ(f.rows()[1], "depth absent off");
  EXPECT_EQ(f.call("remove_addon", R"({"id":"clothing"})"), "null") << "never installed";
}

TEST(AddonCommands, AFailedSwitchIsTheHumanisedFileSystemError) {
  AddonsFixture f;
  // A folder where the marker belongs can be neither removed nor written.
  fs::create_directories(f.folder("clothing") / "off");
  for (const char* on : {"true", "false"}) {
    // Both directions meet the same folder, one when removing the marker and one when writing it,
    // and must give the same sentence.
    EXPECT_EQ(f.call("set_addon_enabled", std::string(R"({"id":"clothing","on":)") + on + "}"),
              "<failure: " + (f.folder("clothing") / "off").string() + " is a folder, where a file was expected.>");
  }
}

TEST(AddonCommands, ADownloadSwitchesAnOffAddonOn) {
  AddonsFixture f;
  // Leaves a marker for an add-on that is still absent; the download below has to clear it as well
  // as fetch the file.
  EXPECT_EQ(f.call("set_addon_enabled", R"({"id":"clothing","on":false})"), "null");
  const std::string id = f.call("download_addon", R"({"id":"clothing"})");
  const auto end = f.wait_end(std::stoull(id));
  EXPECT_EQ(end.kind, "addon-download");
  EXPECT_EQ(end.phase, lx_core::jobs::JobPhase::Done) << end.message.value_or("");
  EXPECT_EQ(f.rows()[0], "clothing installed on");
  EXPECT_EQ(f.server.requests("/addons/clothing-fashionpedia-5.onnx"), 1u);
}

TEST(AddonCommands, AskingAgainWhileADownloadRunsAnswersItsJob) {
  // The reply is 40 blocks of 65536 bytes and stalls after the first, so the job is still running
  // when the second request comes.
  AddonsFixture f(40 * 65536);
  lx_ml::testing::Reply slow;
  slow.generated = 40 * 65536;
  slow.stall_after = 65536;
  f.server.route("/addons/upscaler-bhi-dat2-real-1.onnx", slow);
  const std::string first = f.call("download_addon", R"({"id":"upscaler"})");
  EXPECT_EQ(f.call("download_addon", R"({"id":"upscaler"})"), first);
  f.state->jobs().cancel(std::stoull(first));
  const auto end = f.wait_end(std::stoull(first));
  EXPECT_EQ(end.phase, lx_core::jobs::JobPhase::Cancelled);
  // Cancelling must clear away the partly written file.
  EXPECT_FALSE(fs::exists(f.folder("upscaler") / "upscaler-bhi-dat2-real-1.part"));
  // Over: a new request is a new job.
  const std::string second = f.call("download_addon", R"({"id":"upscaler"})");
  EXPECT_NE(second, first);
  f.state->jobs().cancel(std::stoull(second));
  // Waits for the cancelled job to end before the fixture, and the server with it, goes away.
  f.wait_end(std::stoull(second));
}

TEST(AddonCommands, ModelDownloadSendsItsProgressToThePage) {
  AddonsFixture f;
  lx_ml::testing::Reply model;
  model.generated = 70000;
  f.server.route("/m.onnx", model);
  // The state's manifest is the test's own.
  state::AppStateOptions options;
  options.data_dir = f.dir.path() / "second";
  options.threads = 8;
  options.downloads.net = f.server.options();
  // The entry hand has no address, so there is nothing to fetch for it; the job still ends in
  // Done, and only m reports progress.
  options.downloads.manifest = lx_ml::models::Manifest{
      1, {{"m", "m.onnx", {f.server.url("/m.onnx")}, pattern_sha256(70000), 70000}, {"hand", "h.onnx", {}, "", 1}}};
  auto state = state::AppState::build(std::move(options)).value();
  f.dispatcher.manage(state);
  // The fixture's own receiver listens to the first state's jobs, so this state needs another.
  auto events = state->jobs().subscribe();
  const std::string id = f.call("download_models");
  for (;;) {
    auto e = events.recv();
    ASSERT_TRUE(e);
    if (e->id == std::stoull(id) && e->phase == lx_core::jobs::JobPhase::Done) break;
    // An error ends the test here; otherwise the loop would go on waiting for a Done that does not
    // come.
    ASSERT_NE(e->phase, lx_core::jobs::JobPhase::Error) << e->message.value_or("");
  }
  EXPECT_TRUE(fs::is_regular_file(f.dir.path() / "second" / "models" / "m.onnx"));
  std::vector<std::string> sent;
  for (const auto& [name, payload] : f.host->events) sent.push_back(name + " " + commands::json_text(payload));
  // 70000 bytes arrive as one block of 65536 and a rest of 4464, which makes two reports, the last
  // one equal to the total.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(models:download_progress {"done":65536,"model":"m","total":70000})",
                                            R"(models:download_progress {"done":70000,"model":"m","total":70000})"}));
}

TEST(Upscalers, OfferedOnlyWhenUsable) {
  testing::TempDir dir;
  const fs::path user = dir.path() / "models";
  const lx_ml::models::ModelRoots roots(std::nullopt, user);
  const auto& table = lx_ml::addons::all();
  const lx_ml::addons::Addon& detailed = *lx_ml::addons::find(table, "upscaler");
  // Writes each upscaler offered as its id, with @ and the file name only if it has a path, so one
  // string shows both the choice and the order.
  auto ids = [&](const lx_ml::models::Manifest& m) {
    std::string out;
    for (const auto& u : addons::upscalers(m, roots, dir.path(), table))
      out += u.id + (u.path ? "@" + u.path->filename().string() : "") + " ";
    return out;
  };
  lx_ml::models::Manifest no_address{1, {{"upscaler-fast", "fast.onnx", {}, "", 1}}};
  lx_ml::models::Manifest with_address{1, {{"upscaler-fast", "fast.onnx", {"https://h/fast.onnx"}, "", 1}}};

  // Neither on disk nor with an address to fetch it from, the fast model is not offered.
  EXPECT_EQ(ids(no_address), "");
  EXPECT_EQ(ids(lx_ml::models::Manifest{}), "");
  // An address alone is enough to be offered, but without a path as long as the file is absent.
  EXPECT_EQ(ids(with_address), "upscaler-fast ");
  testing::put_file(user / "fast.onnx", "w");
  // Once the file is there, the missing address no longer matters.
  EXPECT_EQ(ids(no_address), "upscaler-fast@fast.onnx ");

  ASSERT_TRUE(addons::set_enabled(dir.path(), detailed, false));
  testing::put_file(lx_ml::addons::dir(dir.path(), detailed) / detailed.file, "w");
  EXPECT_EQ(ids(no_address), "upscaler-fast@fast.onnx ") << "installed but off";
  ASSERT_TRUE(addons::set_enabled(dir.path(), detailed, true));
  // The add-on needs both its file and the switch, and comes after the model from the manifest.
  EXPECT_EQ(ids(no_address), "upscaler-fast@fast.onnx upscaler@upscaler-bhi-dat2-real-1.onnx ");
}

}  // namespace
}  // namespace quillmere_lib
