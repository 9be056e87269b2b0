#include "quillmere_lib/state/single_library.hpp"

#include <cerrno>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "quillmere_lib/application.hpp"
#include "quillmere_lib/commands/reply.hpp"
#include "fake_host.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib {
namespace {

using state::migrate_single_library_layout;

namespace fs = std::filesystem;
using Level = lx_core::log::Level;

constexpr std::string_view kTarget = "quillmere_lib::state";
const std::vector<std::string> kPieces{"catalog.db", "catalog.db-wal", "catalog.db-shm", "cache"};

// Each piece with contents of its own, so a test sees that what arrives is
// what left ("cache" is a folder with a file in it).
void put_piece(const fs::path& dir, const std::string& name) {
  if (name == "cache")
    testing::put_file(dir / "cache" / "previews" / "1.jpg", "preview of 1");
  else
    testing::put_file(dir / name, "bytes of " + name);
}

std::string text_of(const fs::path& file) { return lx_core::files::read_file(file).value_or("<unreadable>"); }

// The pieces found in `dir`, each checked to hold what put_piece wrote.
std::set<std::string> pieces_in(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& name : kPieces) {
    if (!fs::exists(dir / name)) continue;
    found.insert(name);
    if (name == "cache")
      EXPECT_EQ(text_of(dir / "cache" / "previews" / "1.jpg"), "preview of 1");
    else
      EXPECT_EQ(text_of(dir / name), "bytes of " + name) << dir / name;
  }
  return found;
}

struct ProbeGuard {
  explicit ProbeGuard(lx_core::files::testing::MoveProbe probe) {
    lx_core::files::testing::set_move_probe(std::move(probe));
  }
  ~ProbeGuard() { lx_core::files::testing::set_move_probe(nullptr); }
};

struct Layout {
  const char* what;
  std::set<std::string> old_pieces;       // in the data directory
  std::set<std::string> already_moved;    // in libraries/default before the start
  std::string failing;                    // the rename that fails (injected), if any
  std::set<std::string> then_old;         // afterwards in the data directory
  std::set<std::string> then_default;     // afterwards in libraries/default
  bool migrated;                          // the INFO line, and no error
  bool fails;                             // the error, and the WARN line saying why
};

TEST(SingleLibraryLayout, MovesTheOldLibraryWholeOrNotAtAll) {
  const std::set<std::string> all(kPieces.begin(), kPieces.end());
  const std::vector<Layout> cases{
      {"a fresh data directory", {}, {}, "", {}, {}, false, false},
      {"no old catalogue, only its write-ahead file and cache",
       {"catalog.db-wal", "cache"}, {}, "", {"catalog.db-wal", "cache"}, {}, false, false},
      {"the whole layout", all, {}, "", {}, all, true, false},
      {"no shared-memory file", {"catalog.db", "catalog.db-wal", "cache"}, {}, "", {},
       {"catalog.db", "catalog.db-wal", "cache"}, true, false},
      {"the catalogue alone", {"catalog.db"}, {}, "", {}, {"catalog.db"}, true, false},
      {"an old catalogue beside the default library's own", all, {"catalog.db"}, "", all, {"catalog.db"}, false,
       false},
      {"the write-ahead file cannot be moved", all, {}, "catalog.db-wal", all, {}, false, true},
      {"the catalogue cannot be moved", all, {}, "catalog.db", all, {}, false, true},
      {"the cache cannot be moved", all, {}, "cache", all, {}, false, true},
      {"a start cut short: the cache and shared memory moved, the catalogue not",
       {"catalog.db", "catalog.db-wal"}, {"cache", "catalog.db-shm"}, "", {}, all, true, false},
      {"a start cut short, then the write-ahead file cannot be moved",
       {"catalog.db", "catalog.db-wal", "catalog.db-shm"}, {"cache"}, "catalog.db-wal", all, {}, false, true},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path data = dir.path();
    const fs::path target = data / "libraries" / "default";
    for (const auto& name : c.old_pieces) put_piece(data, name);
    for (const auto& name : c.already_moved) put_piece(target, name);
    std::vector<std::string> asked;  // the pieces moved out of the data directory, in order
    ProbeGuard probe([&](const fs::path& from) {
      if (from.parent_path() != data) return 0;  // a piece put back
      asked.push_back(from.filename().string());
      return asked.back() == c.failing ? EACCES : 0;
    });
    lx_core::log::ScopedCapture capture;

    const auto result = migrate_single_library_layout(data);

    EXPECT_EQ(pieces_in(data), c.then_old);
    EXPECT_EQ(pieces_in(target), c.then_default);
    EXPECT_EQ(capture->contains(Level::Info, kTarget, "migrated single-library layout into " + target.string()),
              c.migrated);
    EXPECT_EQ(!result, c.fails);
    if (c.fails) {
      ASSERT_FALSE(result);
      const std::string why = (data / c.failing).string() + " could not be moved into " + target.string() +
                              ": Permission denied";
      EXPECT_NE(result.error().to_string().find(why), std::string::npos) << result.error().to_string();
      EXPECT_TRUE(capture->contains(Level::Warn, kTarget, "the single-library layout stays as it was, " + why));
    }
    if (!c.migrated && !c.fails) {
      EXPECT_TRUE(capture->entries().empty());
    }
    // The catalogue is always the last to move: while it is in the data
    // directory the move is not done.
    if (!asked.empty() && c.failing.empty()) {
      EXPECT_EQ(asked.back(), "catalog.db");
    }

    // A second start finds nothing more to do, or tries again what failed.
    lx_core::files::testing::set_move_probe(nullptr);
    capture->clear();
    const auto again = migrate_single_library_layout(data);
    EXPECT_TRUE(again);
    if (c.fails) {
      EXPECT_EQ(pieces_in(target), all);
      EXPECT_TRUE(pieces_in(data).empty());
    } else {
      EXPECT_EQ(pieces_in(data), c.then_old);
      EXPECT_EQ(pieces_in(target), c.then_default);
      EXPECT_FALSE(capture->contains(Level::Info, kTarget, "migrated"));
    }
  }
}

// A live catalogue's rows, committed but not yet copied from the write-ahead
// file into the catalogue: what a crash or a killed process leaves.
std::vector<std::string> leave_catalogue_with_rows_in_its_wal(const fs::path& data, int photos) {
  testing::TempDir scratch;
  auto catalog = lx_core::catalog::Catalog::open(scratch.path() / "catalog.db");
  EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().to_string());
  std::vector<std::string> keys;
  for (int i = 0; i < photos; ++i) {
    keys.push_back("IMG_" + std::to_string(1000 + i));
    EXPECT_TRUE((*catalog)->upsert_photo(keys.back(), std::nullopt, "/shoot/" + keys.back() + ".jpg"));
  }
  fs::create_directories(data);
  for (const char* name : {"catalog.db", "catalog.db-wal", "catalog.db-shm"})
    if (fs::exists(scratch.path() / name)) fs::copy_file(scratch.path() / name, data / name);
  EXPECT_GT(fs::file_size(data / "catalog.db-wal"), 0u);
  return keys;
}

std::vector<std::string> keys_in(const fs::path& catalog_file) {
  auto catalog = lx_core::catalog::Catalog::open(catalog_file);
  EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().to_string());
  if (!catalog) return {};
  auto photos = (*catalog)->list_photos();
  EXPECT_TRUE(photos);
  std::vector<std::string> keys;
  for (const auto& p : *photos) keys.push_back(p.pair_key);
  return keys;
}

TEST(SingleLibraryLayout, ACatalogueWithRowsInItsWriteAheadFileOpensWithEveryRowAfterTheMove) {
  testing::TempDir dir;
  const std::vector<std::string> keys = leave_catalogue_with_rows_in_its_wal(dir.path(), 5);
  // The rows are in the write-ahead file alone: the catalogue without it
  // has none of them (what moving it alone would open).
  {
    testing::TempDir alone;
    fs::copy_file(dir.path() / "catalog.db", alone.path() / "catalog.db");
    EXPECT_TRUE(keys_in(alone.path() / "catalog.db").empty());
  }
  ASSERT_TRUE(migrate_single_library_layout(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "catalog.db-wal"));
  EXPECT_EQ(keys_in(dir.path() / "libraries" / "default" / "catalog.db"), keys);
}

TEST(SingleLibraryLayout, ThePhotosOfTheOldLayoutAreListedAfterStartUp) {
  testing::TempDir dir;
  const std::vector<std::string> keys = leave_catalogue_with_rows_in_its_wal(dir.path(), 3);
  testing::put_file(dir.path() / "cache" / "previews" / "1.jpg", "preview of 1");
  auto host = std::make_shared<testing::FakeHost>();
  shell::Handle handle{host};
  auto app = Application::make(handle);
  lx_core::log::ScopedCapture capture;
  ASSERT_TRUE(app->build_state(handle, SetupPaths{dir.path(), std::nullopt}));
  EXPECT_TRUE(capture->contains(Level::Info, kTarget, "migrated single-library layout into"));
  EXPECT_EQ(app->state()->cache_dir(), dir.path() / "libraries" / "default" / "cache");
  EXPECT_TRUE(fs::exists(app->state()->cache_dir() / "previews" / "1.jpg"));

  std::promise<shell::Reply> answer;
  app->dispatcher()("list_photos", lx_core::json::Value(), [&](shell::Reply r) { answer.set_value(std::move(r)); });
  const shell::Reply listed = answer.get_future().get();
  ASSERT_TRUE(listed) << listed.error();
  const std::string text = commands::json_text(*listed);
  for (const auto& key : keys) EXPECT_NE(text.find(R"("pair_key":")" + key + '"'), std::string::npos) << text;
}

// A move that fails stops the start (the photographer is told why) rather
// than opening an empty default library, whose new catalogue would keep
// every later start from trying again.
TEST(SingleLibraryLayout, AFailedMoveStopsTheStartAndTheNextStartTriesAgain) {
  testing::TempDir dir;
  const std::vector<std::string> keys = leave_catalogue_with_rows_in_its_wal(dir.path(), 2);
  auto host = std::make_shared<testing::FakeHost>();
  shell::Handle handle{host};
  {
    ProbeGuard probe([&](const fs::path& from) { return from == dir.path() / "catalog.db-wal" ? EIO : 0; });
    auto app = Application::make(handle);
    const auto built = app->build_state(handle, SetupPaths{dir.path(), std::nullopt});
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("catalog.db-wal could not be moved into"), std::string::npos) << built.error();
    EXPECT_EQ(app->state(), nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "libraries" / "default" / "catalog.db"));
  }
  auto app = Application::make(handle);
  ASSERT_TRUE(app->build_state(handle, SetupPaths{dir.path(), std::nullopt}));
  auto photos = app->state()->catalog()->list_photos();
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->size(), keys.size());
}

}  // namespace
}  // namespace quillmere_lib
