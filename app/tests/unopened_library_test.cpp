// A library that cannot be opened (a damaged catalogue, a read-only folder)
// does not stop the application: it starts on another library, or on an
// empty stand-in that keeps nothing, says which file and why, and never
// touches the file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "lx_core/catalog.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/registry.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A page of bytes that is no SQLite database.
const std::string kDamaged = std::string("this was a catalogue once ") + std::string(4070, '\x5a');

// A data folder whose registry names `libraries` (the first active) and
// whose active library's catalogue is damaged.
struct DamagedData {
  TempDir dir;
  fs::path catalog;
  explicit DamagedData(const std::vector<LibraryInfo>& libraries) {
    Registry r;
    r.active = libraries.front().id;
    r.libraries = libraries;
    EXPECT_TRUE(write_registry(dir.path(), r));
    catalog = dir.path() / "libraries" / r.active / "catalog.db";
    testing::put_file(catalog, kDamaged);
  }
  Registry registry() const { return read_registry(dir.path()); }
};

lx_core::Result<std::shared_ptr<AppState>> build_on(const fs::path& data_dir) {
  AppStateOptions options;
  options.data_dir = data_dir;
  options.blocking_threads = 2;
  options.threads = 2;
  return AppState::build(std::move(options));
}

TEST(UnopenedLibrary, ADamagedActiveLibraryStartsTheMostRecentOtherOne) {
  DamagedData data({{"trip", "Trip", false, 300}, {"old", "Old", false, 100}, {"recent", "Recent", false, 200},
                    {"quick-edit", "Quick edit", true, 400}});
  const Registry before = data.registry();
  auto built = build_on(data.dir.path());
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& state = *built;
  EXPECT_EQ(state->active_library().id, "recent");
  const auto unopened = state->unopened();
  ASSERT_TRUE(unopened);
  EXPECT_EQ(unopened->library.id, "trip");
  EXPECT_EQ(unopened->file, data.catalog.string());
  EXPECT_EQ(unopened->reason, "The library's catalogue is damaged and cannot be read.");
  EXPECT_FALSE(unopened->stand_in);
  // The file, and the registry's choice, are left as they were.
  EXPECT_EQ(bytes_of(data.catalog), kDamaged);
  EXPECT_EQ(data.registry(), before);

  // The page reads it with the libraries, until another library is opened.
  commands::Dispatcher d = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  d.manage(state);
  const std::string listed = testing::reply_text(d, "list_libraries", "{}");
  EXPECT_NE(listed.find(R"("unopened":{"library":{"id":"trip","name":"Trip","temporary":false,"opened_at":300},"file":)" +
                        testing::as_json(data.catalog.string()) +
                        R"(,"reason":"The library's catalogue is damaged and cannot be read.","stand_in":false})"),
            std::string::npos)
      << listed;
  EXPECT_EQ(testing::reply_text(d, "switch_library", R"({"id":"old"})").find("<failure"), std::string::npos);
  EXPECT_FALSE(state->unopened());
  EXPECT_NE(testing::reply_text(d, "list_libraries", "{}").find(R"("unopened":null)"), std::string::npos);
  EXPECT_EQ(bytes_of(data.catalog), kDamaged);
}

TEST(UnopenedLibrary, WhenNoLibraryOpensAnEmptyStandInKeepsNothingUntilAWayOutIsTaken) {
  DamagedData data({{"default", "Default", false, std::nullopt}});
  auto built = build_on(data.dir.path());
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& state = *built;
  const auto unopened = state->unopened();
  ASSERT_TRUE(unopened);
  EXPECT_TRUE(unopened->stand_in);
  EXPECT_EQ(state->active_library().id, "default");
  // The stand-in answers, empty, and refuses to keep anything.
  EXPECT_TRUE(state->catalog()->list_photos().value().empty());
  auto kept = state->catalog()->set_setting("sources", "[]");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().to_string().find("readonly"), std::string::npos) << kept.error().to_string();

  // A way out: a new library, made active; the damaged file is as it was.
  commands::Dispatcher d = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  d.manage(state);
  EXPECT_EQ(testing::reply_text(d, "create_library", R"({"name":"Fresh start"})").find("<failure"), std::string::npos);
  EXPECT_EQ(state->active_library().id, "fresh-start");
  EXPECT_FALSE(state->unopened());
  EXPECT_TRUE(state->catalog()->set_setting("sources", "[]"));
  EXPECT_EQ(bytes_of(data.catalog), kDamaged);
  EXPECT_EQ(data.registry().libraries.size(), 2u);
}

// Run as uid 65534 over a data folder prepared by the test below: the
// library's folder is one this user may not write in.
TEST(UnopenedLibraryInChild, AReadOnlyLibraryFolderIsNamed) {
  if (!testing::in_child()) GTEST_SKIP() << "runs as another user, started by UnopenedLibrary.AReadOnlyLibraryFolder";
  const fs::path data_dir = std::getenv("QUILLMERE_TEST_DATA");
  auto built = build_on(data_dir);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto unopened = (*built)->unopened();
  ASSERT_TRUE(unopened);
  EXPECT_TRUE(unopened->stand_in);
  EXPECT_EQ(unopened->file, (data_dir / "libraries" / "default" / "catalog.db").string());
  EXPECT_EQ(unopened->reason, "Quillmere cannot write in the library's folder " +
                                  (data_dir / "libraries" / "default").string() +
                                  ": the folder, or the disk it is on, is read-only.");
}

TEST(UnopenedLibrary, AReadOnlyLibraryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to hand the folder to another user";
  TempDir data;
  const fs::path library = data.path() / "libraries" / "default";
  {
    auto made = lx_core::catalog::Catalog::open((fs::create_directories(library), library / "catalog.db"));
    ASSERT_TRUE(made) << made.error().to_string();
  }
  for (const auto& e : fs::recursive_directory_iterator(data.path())) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(data.path().c_str(), 65534, 65534), 0);
  const std::string before = bytes_of(library / "catalog.db");
  ASSERT_EQ(::chmod(library.c_str(), 0555), 0);
  ASSERT_EQ(::chmod((library / "catalog.db").c_str(), 0444), 0);
  const int status = testing::run_child("UnopenedLibraryInChild.AReadOnlyLibraryFolderIsNamed",
                                        {"QUILLMERE_TEST_DATA=" + data.path().string(), "HOME=" + data.path().string()},
                                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes_of(library / "catalog.db"), before);
  ::chmod(library.c_str(), 0755);
}

}  // namespace
}  // namespace quillmere_lib::state
