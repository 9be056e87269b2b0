/*
 * Drives the library commands (create, rename, delete, switch and list) by name with JSON
 * arguments and checks three places that must agree: the reply, the registry read back from the
 * data directory, and the active library the state holds in memory. Each test builds its own
 * served state, since the commands change the registry, the library folders and the active
 * library. Refusals are compared as whole texts, so a changed wording fails here. The last test
 * also runs a job, to show what a switch does to work still going on in the library being left.
 */
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/library.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using state::LibraryInfo;
using state::read_registry;

// The real dispatcher over a real state, answered on a real pool.
struct ServedLibrary : testing::StateFixture {
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));

  // The base fixture is constructed before this body runs, so its state can be handed over here.
  // The tests check that state themselves before they send a command.
  ServedLibrary() { dispatcher.manage(state); }

  Reply call(std::string_view name, std::string_view args) { return testing::call_command(dispatcher, name, args); }
  // The reply's JSON text, or "<failure: text>".
  std::string text(std::string_view name, std::string_view args) {
    return testing::reply_text(dispatcher, name, args);
  }
  // Uses EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. A
  // refused or unreadable reply is recorded as a failure and answered with an empty record, so the
  // caller's comparisons go on without touching a missing value.
  LibraryInfo info(std::string_view name, std::string_view args) {
    Reply r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error());
    if (!r) return {};
    auto read = json::from_value<LibraryInfo>(std::get<json::Value>(*r));
    EXPECT_TRUE(read);
    return read ? *read : LibraryInfo{};
  }
  // Reads the registry from disk at each call and keeps its order, which the tests rely on.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const LibraryInfo& l : read_registry(dir.path()).libraries) out.push_back(l.id);
    return out;
  }
};

TEST(LibraryCommands, RefusalsAnswerTheirExactTextsAndChangeNothing) {
  ServedLibrary lib;
  ASSERT_TRUE(lib.state);
  ASSERT_TRUE(lib.info("create_library", R"({"name":"Trip"})").id == "trip");
  // Taken after "trip" exists, so the comparison at the end covers a registry with two libraries
  // and a known active one.
  const state::Registry before = read_registry(lib.dir.path());
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view want;
  };
  // Ids are matched with their case: neither "TRIP" nor the display name "Trip" finds "trip". A
  // null name counts as a missing key, while an empty or blank one reaches the command and gets
  // its own text. The \t stands in a raw string, so it is the JSON parser that turns it into a
  // tab.
  const Case cases[] = {
      {"create_library", R"({"name":"   "})", "library name is empty"},
      {"create_library", R"({"name":""})", "library name is empty"},
      {"create_library", R"({})",
       "invalid args `name` for command `create_library`: command create_library missing required key name"},
      {"create_library", R"({"name":null})",
       "invalid args `name` for command `create_library`: command create_library missing required key name"},
      {"rename_library", R"({"id":"trip","name":" \t "})", "a library needs a name"},
      {"rename_library", R"({"id":"TRIP","name":"Studio"})", "no library 'TRIP'"},
      {"rename_library", R"({"name":"Studio"})",
       "invalid args `id` for command `rename_library`: command rename_library missing required key id"},
      {"delete_library", R"({"id":"nowhere"})", "no library 'nowhere'"},
      {"switch_library", R"({"id":"nowhere"})", "no library 'nowhere'"},
      {"switch_library", R"({"id":"Trip"})", "no library 'Trip'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib.text(c.name, c.args), "<failure: " + std::string(c.want) + ">") << c.name << " " << c.args;
  }
  EXPECT_EQ(read_registry(lib.dir.path()), before);
  EXPECT_EQ(lib.state->active_library().id, "trip");
}

TEST(LibraryCommands, CreatingDerivesIdsMakesThemActiveAndNeverReusesARetiredOne) {
  ServedLibrary lib;
  ASSERT_TRUE(lib.state);
  const LibraryInfo trip = lib.info("create_library", R"({"name":"  Trip  "})");
  EXPECT_EQ(trip.id, "trip");
  EXPECT_EQ(trip.name, "Trip");
  EXPECT_FALSE(trip.temporary);
  EXPECT_TRUE(trip.opened_at);
  EXPECT_EQ(lib.state->active_library(), trip);
  EXPECT_TRUE(fs::exists(lib.dir.path() / "libraries" / "trip" / "catalog.db"));

  // The name may repeat, the id may not: "trip" is taken, so a number is added.
  EXPECT_EQ(lib.info("create_library", R"({"name":"Trip"})").id, "trip-2");
  EXPECT_EQ(lib.info("create_library", R"({"name":"Été à Paris!"})").id, "été-à-paris");
  // "trip-2" is not the active library, so the reply names the one that stays active.
  EXPECT_EQ(lib.info("delete_library", R"({"id":"trip-2"})").id, "été-à-paris");
  EXPECT_FALSE(fs::exists(lib.dir.path() / "libraries" / "trip-2"));
  // The retired id stays retired, also once its folder has gone.
  EXPECT_EQ(lib.info("create_library", R"({"name":"trip"})").id, "trip-3");
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"default", "trip", "été-à-paris", "trip-3"}));
  EXPECT_EQ(read_registry(lib.dir.path()).retired, std::vector<std::string>{"trip-2"});
  EXPECT_EQ(read_registry(lib.dir.path()).active, "trip-3");
}

TEST(LibraryCommands, ListingShowsTheHeldActiveRecordAndTheRegistryInOrder) {
  ServedLibrary lib;
  ASSERT_TRUE(lib.state);
  const LibraryInfo trip = lib.info("create_library", R"({"name":"Trip"})");
  // Only the name changes, and it is trimmed; the id and the opening time stay as creation set
  // them.
  const LibraryInfo renamed = lib.info("rename_library", R"({"id":"trip","name":"  Studio "})");
  EXPECT_EQ(renamed, (LibraryInfo{"trip", "Studio", false, trip.opened_at}));
  const std::string opened = std::to_string(*trip.opened_at);
  EXPECT_EQ(lib.text("list_libraries", "{}"),
            R"({"active":{"id":"trip","name":"Studio","temporary":false,"opened_at":)" + opened +
                R"(},"libraries":[{"id":"default","name":"Default","temporary":false,"opened_at":null},)" +
                R"({"id":"trip","name":"Studio","temporary":false,"opened_at":)" + opened + R"(}],"unopened":null})");
}

TEST(LibraryCommands, DeletingTheActiveLibrarySwitchesToTheFirstOtherAndTheOnlyOneStays) {
  ServedLibrary lib;
  ASSERT_TRUE(lib.state);
  lib.info("create_library", R"({"name":"Trip"})");
  lib.info("create_library", R"({"name":"Home"})");
  // Creating "Home" made it active, so the switch is needed for the deletion to hit the active
  // library.
  lib.info("switch_library", R"({"id":"trip"})");
  // Trip is active; the first other in registry order is Default.
  EXPECT_EQ(lib.info("delete_library", R"({"id":"trip"})").id, "default");
  EXPECT_EQ(lib.state->active_library().id, "default");
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"default", "home"}));
  EXPECT_EQ(lib.info("delete_library", R"({"id":"default"})").id, "home");
  EXPECT_EQ(lib.text("delete_library", R"({"id":"home"})"),
            "<failure: this is the only library - make another one first>");
  // One library is left here too, yet the answer is about the unknown id: that check comes before
  // the one for the only library.
  EXPECT_EQ(lib.text("delete_library", R"({"id":"default"})"), "<failure: no library 'default'>");
  EXPECT_EQ(lib.ids(), std::vector<std::string>{"home"});
  EXPECT_TRUE(fs::exists(lib.dir.path() / "libraries" / "home" / "catalog.db"));
}

TEST(LibraryCommands, SwitchingDuringAnIngestCancelsItAndNamesTheNewLibrary) {
  ServedLibrary lib;
  ASSERT_TRUE(lib.state);
  lib.info("create_library", R"({"name":"Trip"})");
  lib.info("switch_library", R"({"id":"default"})");
  // Subscribed before the job is spawned, so none of its events can be missed.
  auto events = lib.state->jobs().subscribe();
  std::latch started(1);
  const auto id = lib.state->jobs().spawn_blocking(
      "ingest", [&started, pipeline = lib.state->pipeline()](lx_core::jobs::JobCtx& ctx) -> lx_core::Result<void> {
        ctx.enter("scanning");
        started.count_down();
        // Works on the library it began with until it sees the cancel.
        while (!ctx.is_cancelled()) std::this_thread::yield();
        EXPECT_TRUE(pipeline->catalog()->count_photos());
        return std::unexpected(lx_core::Error::cancelled());
      });
  // Without this wait the switch could come while the job is still queued, and the running case
  // would go untested.
  started.wait();

  const LibraryInfo now = lib.info("switch_library", R"({"id":"trip"})");
  EXPECT_EQ(now.id, "trip");
  EXPECT_EQ(now.name, "Trip");
  std::optional<lx_core::jobs::JobPhase> last;
  while (true) {
    auto e = events.recv();
    ASSERT_TRUE(e);
    // Events of other jobs and this job's start are passed over; the next event of this job must
    // then be the cancellation.
    if (e->id != id || e->phase == lx_core::jobs::JobPhase::Started) continue;
    last = e->phase;
    break;
  }
  EXPECT_EQ(last, lx_core::jobs::JobPhase::Cancelled);
  EXPECT_EQ(lib.state->active_library().id, "trip");
}

}  // namespace
}  // namespace quillmere_lib::commands
