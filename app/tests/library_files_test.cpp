// Folder browsing, missing files and relocation, removal and the quick-edit
// library, over the real dispatcher, real catalogues and temporary trees.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "lx_core/files.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/sqlite.hpp"
#include "quillmere_lib/commands/removal.hpp"
#include "quillmere_lib/folders.hpp"
#include "quillmere_lib/trash.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::settings::AppSettings;
using testing::CommandsFixture;
using testing::put_file;
using testing::as_json;
using testing::TempDir;

// Records the photo only in the catalogue: the files need not exist, which the tests for missing
// files depend on. A refused upsert is reported as a test failure and answered with 0. A known key
// updates its photo instead of adding another.
std::int64_t add_photo(lx_core::catalog::Catalog& catalog, std::string_view key,
                       const std::optional<fs::path>& raw, const std::optional<fs::path>& jpeg) {
  auto up = catalog.upsert_photo(key, raw, jpeg);
  EXPECT_TRUE(up) << (up ? "" : up.error().to_string());
  return up ? up->id : 0;
}

// The six derived files of a photo, made.
void make_derived(const fs::path& cache, std::int64_t id) {
  for (const fs::path& f : lx_core::pipeline::cache_paths(cache, id)) put_file(f, "derived");
}
// Counts which of the derived paths still exist: 6 means the photo's cache was left alone, 0 that
// it was cleared completely. Anything between would show a partial clean-up.
std::size_t derived_left(const fs::path& cache, std::int64_t id) {
  std::size_t n = 0;
  for (const fs::path& f : lx_core::pipeline::cache_paths(cache, id)) n += fs::exists(f) ? 1 : 0;
  return n;
}

// Sorted, so that the comparisons don't depend on the order in which the catalogue lists its
// photos. The expected lists are written in the order the photos were added, which relies on later
// photos having higher ids.
std::vector<std::int64_t> photo_ids(lx_core::catalog::Catalog& catalog) {
  std::vector<std::int64_t> ids;
  // Held in a local because value() on a temporary result refers into that temporary; looping over
  // the call directly could leave the reference dangling where the compiler doesn't extend its
  // lifetime.
  const auto files = catalog.list_photo_files().value();
  for (const auto& p : files) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- folders -------------------------------------------------------------

TEST(BrowseFolder, CountsPhotosAndSortsVisibleFoldersByTheirLowerCaseNames) {
  TempDir t;
  const fs::path f = t.path() / "card";
  // Three of these count: a.CR3, b.jpeg and c.JPG, so the case of the extension doesn't matter.
  // The hidden .e.jpg is left out although its extension would fit.
  for (const char* name : {"a.CR3", "b.jpeg", "c.JPG", "d.png", ".e.jpg", "f.tif", "noext"}) put_file(f / name, "x");
  // The folder x.jpg has a photo's name but must appear among the folders and not in the count;
  // .hidden must not appear at all.
  for (const char* name : {"x.jpg", "beta", "Alpha", "alpha", ".hidden"}) fs::create_directories(f / name);

  auto listing = folders::list(f, {});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, f.string());
  EXPECT_EQ(listing->photos, 3u);
  std::vector<std::string> names;
  for (const auto& e : listing->folders) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, (f / e.name).string());
  }
  // "Alpha" and "alpha" have equal keys: they keep the directory's order.
  std::vector<std::string> directory_order;
  for (const auto& e : fs::directory_iterator(f)) {
    const std::string n = e.path().filename().string();
    if (n == "Alpha" || n == "alpha") directory_order.push_back(n);
  }
  // On a file system that ignores case the two folders would be one, and the second index below
  // would be out of range.
  ASSERT_EQ(directory_order.size(), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{directory_order[0], directory_order[1], "beta", "x.jpg"}));
  EXPECT_EQ(listing->parent, t.path().string());
}

TEST(BrowseFolder, TheParentStopsAtARootAndAtTheTop) {
  TempDir t;
  fs::create_directories(t.path() / "home" / "shoot");
  // With no pictures folder given, the home folder is the only root. Its own parent exists on
  // disk, so a missing parent below comes from the root check and not from the file system.
  const std::vector<folders::FolderEntry> roots = folders::roots_from(std::nullopt, t.path() / "home");
  ASSERT_EQ(roots, (std::vector<folders::FolderEntry>{{"Home", (t.path() / "home").string()}}));
  // The trailing slash must not hide that this is the root: compared as plain text, "home/" would
  // differ from "home" and browsing could climb above it.
  EXPECT_EQ(folders::list(t.path() / "home/", roots)->parent, std::nullopt);
  EXPECT_EQ(folders::list(t.path() / "home" / "shoot", roots)->parent, (t.path() / "home").string());
  EXPECT_EQ(folders::list("/", roots)->parent, std::nullopt);
  EXPECT_EQ(folders::list(t.path() / "home", roots)->roots, roots);
  // The failure carries the path and the system's own words, so the text depends on the platform's
  // message for a path that doesn't exist.
  EXPECT_EQ(folders::list(t.path() / "nope", roots).error(), (t.path() / "nope").string() + ": No such file or directory");
}

TEST(BrowseFolder, RootsAreExistingFoldersEachOnce) {
  TempDir t;
  const fs::path home = t.path() / "home", pictures = home / "Pictures";
  fs::create_directories(pictures);
  put_file(t.path() / "file", "x");
  using E = std::vector<folders::FolderEntry>;
  // Pictures comes before Home, which also makes it the folder browsing starts in when no path is
  // given.
  EXPECT_EQ(folders::roots_from(pictures, home), (E{{"Pictures", pictures.string()}, {"Home", home.string()}}));
  // Pictures set to the home folder itself: listed once, as Pictures.
  EXPECT_EQ(folders::roots_from(home / "", home), (E{{"Pictures", (home / "").string()}}));
  EXPECT_EQ(folders::roots_from(t.path() / "missing", home), (E{{"Home", home.string()}}));
  // The path exists but is a plain file, so it is dropped just like a missing one, and no root is
  // left.
  EXPECT_EQ(folders::roots_from(t.path() / "file", std::nullopt), E{});
}

// In a child process whose GLib reads the user folders from a scratch home:
// QUILLMERE_TEST_HOME holds "Pics", named as the pictures folder when
// QUILLMERE_TEST_PICTURES is set.
TEST(BrowseFolderInChild, StartsInPicturesOrSaysThereIsNoStorage) {
  if (!testing::in_child()) GTEST_SKIP() << "runs in a child process of BrowseFolder.UsesTheDesktopsFolders";
  CommandsFixture f;
  const fs::path home = std::getenv("QUILLMERE_TEST_HOME");
  if (std::getenv("QUILLMERE_TEST_PICTURES")) {
    EXPECT_EQ(folders::roots(),
              (std::vector<folders::FolderEntry>{{"Pictures", (home / "Pics").string()}, {"Home", home.string()}}));
    // Null, an absent key and an empty string all mean "no folder chosen yet" and lead to the
    // first root.
    for (std::string_view args : {R"({"path":null})", R"({})", R"({"path":""})"}) {
      Reply r = f.call("browse_folder", args);
      ASSERT_TRUE(r) << r.error();
      const json::Value& v = std::get<json::Value>(*r);
      EXPECT_EQ(*v.find("path")->if_string(), (home / "Pics").string()) << args;
      // Pics lies inside the home folder, yet no parent is offered: a root ends the way up even
      // when another root contains it.
      EXPECT_TRUE(v.find("parent")->is_null()) << args;
    }
  } else {
    // The parent test names a home folder that doesn't exist and leaves out the pictures variable,
    // so neither root can be offered and the command has nowhere to start.
    EXPECT_TRUE(folders::roots().empty());
    EXPECT_EQ(f.text("browse_folder", "{}"), "<failure: There is no storage to browse on this device.>");
  }
}

// GLib looks up the home and user folders once per process and keeps the answer. Each environment
// therefore needs a child process of its own; changing the variables here could come too late.
TEST(BrowseFolder, UsesTheDesktopsFolders) {
  TempDir t;
  const fs::path home = t.path() / "home";
  fs::create_directories(home / "Pics");
  // The desktop's own file format: GLib replaces $HOME with the child's home folder, so the entry
  // leads to home/Pics.
  put_file(t.path() / "config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pics\"\n");
  EXPECT_EQ(testing::run_child("BrowseFolderInChild.StartsInPicturesOrSaysThereIsNoStorage",
                               {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (t.path() / "config").string(),
                                "QUILLMERE_TEST_HOME=" + home.string(), "QUILLMERE_TEST_PICTURES=1"}),
            0);
  // Neither the home folder nor the configuration folder named here is ever made. Leaving out
  // QUILLMERE_TEST_PICTURES selects the child's second branch.
  EXPECT_EQ(testing::run_child("BrowseFolderInChild.StartsInPicturesOrSaysThereIsNoStorage",
                               {"HOME=" + (t.path() / "nobody").string(),
                                "XDG_CONFIG_HOME=" + (t.path() / "none").string(),
                                "QUILLMERE_TEST_HOME=" + (t.path() / "nobody").string()}),
            0);
}

TEST(CreateFolder, MakesTheTrimmedNameAndRefusesSlashesAndDots) {
  CommandsFixture f;
  TempDir t;
  const std::string parent = t.path().string();
  // Both strings go through the JSON writer, so a backslash in a name arrives as a backslash and
  // isn't read as the start of an escape.
  auto create = [&](std::string_view name) {
    return f.text("create_folder", fmt::format(R"({{"parent":{},"name":{}}})", as_json(parent), as_json(name)));
  };
  // U+3000 is the ideographic space: trimming covers Unicode white space, not just ASCII. The
  // space inside the name stays.
  EXPECT_EQ(create("  Shoot 1\u3000"), as_json((t.path() / "Shoot 1").string()));
  EXPECT_TRUE(fs::is_directory(t.path() / "Shoot 1"));
  EXPECT_EQ(create("Shoot 1"), as_json((t.path() / "Shoot 1").string()));  // already there
  // The check works on the trimmed name, so "  ..  " is refused like ".." and cannot lead out of
  // the parent folder. A backslash is refused as well, although it is an ordinary character in a
  // Linux file name.
  for (std::string_view bad : {"a/b", "a\\b", ".", "..", "  ..  ", "   ", "", "/"})
    EXPECT_EQ(create(bad), "<failure: A folder name cannot be empty or contain a slash.>") << bad;
  put_file(t.path() / "file", "x");
  // The parent is a plain file, so the system refuses; the text names the folder that was to be
  // made, not the parent.
  EXPECT_EQ(f.text("create_folder",
                   fmt::format(R"({{"parent":{},"name":"x"}})", as_json((t.path() / "file").string()))),
            "<failure: " + (t.path() / "file" / "x").string() + ": Not a directory>");
}

TEST(LibrarySources, AnswersTheStoredSourceFolders) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  // No setting has been stored yet, which reads as an empty list rather than as a failure.
  EXPECT_EQ(f.text("library_sources"), "[]");
  // The setting is a JSON array kept as text. The folders named don't exist, and the command lists
  // them all the same.
  ASSERT_TRUE(f.state->catalog()->set_setting("sources", R"(["/photos/2024","/mnt/card"])"));
  EXPECT_EQ(f.text("library_sources"), R"(["/photos/2024","/mnt/card"])");
}

// ---- missing files and relocation ---------------------------------------

TEST(MissingFiles, ReportsPhotosWithoutAnyFileByTheirScanRoot) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  TempDir t;
  auto& catalog = *f.state->catalog();
  put_file(t.path() / "here" / "a.jpg", "x");
  put_file(t.path() / "half" / "b.jpg", "x");
  add_photo(catalog, "a", std::nullopt, t.path() / "here" / "a.jpg");
  // The RAW file is gone, the JPEG is there: not missing.
  add_photo(catalog, "b", t.path() / "half" / "b.cr2", t.path() / "half" / "b.jpg");
  // Two photos of one card found under "gone", one in a sub-folder.
  const std::int64_t c = add_photo(catalog, "c", std::nullopt, t.path() / "gone" / "c.jpg");
  // The key is the path below the scanned folder, without the extension. Taking "day2/d" off
  // gone/day2/d.jpg leaves "gone", the same root that c has, so the two are reported as one folder
  // with 2 photos instead of as "gone" and "gone/day2".
  const std::int64_t d = add_photo(catalog, "day2/d", std::nullopt, t.path() / "gone" / "day2" / "d.jpg");
  const std::int64_t e = add_photo(catalog, "e", t.path() / "away" / "e.nef", std::nullopt);
  // The photos are answered as c, d, e, while "away" comes before "gone" although its photo was
  // added last. The two photos with a file on disk must not appear.
  EXPECT_EQ(f.text("missing_files"),
            fmt::format(R"({{"photos":[{},{},{}],"folders":[{{"path":{},"photos":1}},{{"path":{},"photos":2}}]}})", c,
                        d, e, as_json((t.path() / "away").string()), as_json((t.path() / "gone").string())));
}

TEST(Relocation, ChecksThenMovesEveryStoredPathUnderTheOldFolder) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  TempDir t;
  auto& catalog = *f.state->catalog();
  const fs::path old_place = t.path() / "a" / "shoot", new_place = t.path() / "b" / "new";
  put_file(new_place / "x.cr3", "x");  // moved; its JPEG was not
  const std::int64_t x = add_photo(catalog, "x", old_place / "x.cr3", old_place / "x.jpg");
  // "shoot2" starts with the old folder's name but is another folder. A move that compared plain
  // text would turn it into "new2", so paths must be matched by whole folder names.
  add_photo(catalog, "y", t.path() / "a" / "shoot2" / "y.cr3", std::nullopt);
  ASSERT_TRUE(catalog.set_setting("sources", json_text(json::Value(json::Value::Array{
                                                 json::Value(old_place.string()),
                                                 json::Value((t.path() / "a" / "shoot2").string())}))));
  // A grade set by hand taught the grade store a lesson under x's key.
  TempDir grades;
  // Declared after its folder, so it is destroyed before it. Within this scope the store is the
  // one that grade_store::store() gives, both here and to the command.
  lx_core::grade_store::ScopedStore store(lx_core::grade_store::GradeStore::open(grades.path() / "grades.db").value());
  ASSERT_TRUE(catalog.set_grade(x, lx_core::model::Grade::Perfect, std::nullopt));
  lx_core::grade_store::NewCall lesson;
  // The lesson names the library and the photo's key, so a key changed in the catalogue alone
  // would leave it pointing at no photo.
  lesson.library = f.state->active_library().id;
  lesson.photo_key = "x";
  lesson.user = lx_core::model::Grade::Perfect;
  ASSERT_TRUE(lx_core::grade_store::store()->record(lesson));
  const std::string args =
      fmt::format(R"({{"from":{},"to":{}}})", as_json(old_place.string() + "/"), as_json(new_place.string() + "/"));
  // One photo lies under the old folder, and its two files are looked for at the new place: x.cr3
  // is there, x.jpg is not. Photos are counted once, files one by one.
  EXPECT_EQ(f.text("check_relocation", args), R"({"photos":1,"found":1,"missing":1})");
  // Only photo x lies under the old folder, so the 2 doesn't count photographs; x has two stored
  // paths, RAW and JPEG.
  EXPECT_EQ(f.text("relocate_folder", args), R"({"photos":2,"learned":0})");
  auto moved = catalog.get_photo(x).value().value();
  EXPECT_EQ(moved.raw_path, (new_place / "x.cr3").string());
  // Rewritten although no file is there: relocation moves the stored paths and doesn't demand that
  // each file has arrived.
  EXPECT_EQ(moved.jpeg_path, (new_place / "x.jpg").string());
  // Its key is its new folder's, and the lesson follows it.
  EXPECT_EQ(moved.pair_key, (new_place / "x").string());
  const auto lessons = lx_core::grade_store::store()->calls().value();
  // Still one lesson: it was given the new key, not copied beside the old one.
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].call.photo_key, moved.pair_key);
  // The source that was the old folder itself becomes the new folder, in
  // the one spelling every path a command is sent is read in.
  EXPECT_EQ(f.text("library_sources"),
            json_text(json::Value(json::Value::Array{json::Value(new_place.string()),
                                                     json::Value((t.path() / "a" / "shoot2").string())})));
  // Nothing under the folder: 0 and 0, and the source list is stored all the same.
  ASSERT_TRUE(catalog.set_setting("sources", "not a list"));
  EXPECT_EQ(f.text("relocate_folder", R"({"from":"/nothing/here","to":"/else"})"), R"({"photos":0,"learned":0})");
  // The unreadable text has been replaced, so a broken source list neither stops a relocation nor
  // survives it.
  EXPECT_NE(catalog.get_setting("sources").value(), "not a list");
  EXPECT_EQ(f.text("relocate_folder", R"({"from":"/a"})"),
            "<failure: invalid args `to` for command `relocate_folder`: command relocate_folder missing required key to>");
}

// ---- removal -------------------------------------------------------------

// Photos with files on disk and their derived files in the cache.
struct Shelf : CommandsFixture {
  TempDir t;
  fs::path cache;

  Shelf() { cache = state->cache_dir(); }
  // The sizes differ on purpose: 100 bytes for a RAW file and 10 for a JPEG, so a byte total tells
  // which files were counted. The files are written before the photo is recorded, and the derived
  // files after it, because their paths need the id.
  std::int64_t photo(std::string_view key, std::optional<fs::path> raw, std::optional<fs::path> jpeg) {
    if (raw) put_file(*raw, std::string(100, 'r'));
    if (jpeg) put_file(*jpeg, std::string(10, 'j'));
    const std::int64_t id = add_photo(*state->catalog(), key, raw, jpeg);
    make_derived(cache, id);
    return id;
  }
  // Builds the arguments the removal commands share: ids 3 and 8 give {"ids":[3,8]}, and an empty
  // list gives {"ids":[]}, which is not the same as leaving the key out.
  std::string ids_args(std::initializer_list<std::int64_t> ids) {
    std::string s;
    for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return R"({"ids":[)" + s + "]}";
  }
};

TEST(RemovePhotos, ForgetsTheExistingOnesWithTheirDerivedFiles) {
  Shelf s;
  ASSERT_TRUE(s.state);
  const auto a = s.photo("a", std::nullopt, s.t.path() / "a.jpg"), b = s.photo("b", std::nullopt, s.t.path() / "b.jpg");
  // The unknown id is passed over and not counted, so a list that has gone stale still removes
  // what it can.
  EXPECT_EQ(s.text("remove_photos", s.ids_args({a, 987654})), "1");
  EXPECT_EQ(photo_ids(*s.state->catalog()), std::vector<std::int64_t>{b});
  EXPECT_EQ(derived_left(s.cache, a), 0u);
  EXPECT_EQ(derived_left(s.cache, b), 6u);
  EXPECT_TRUE(fs::exists(s.t.path() / "a.jpg"));  // the file stays
  // An empty list is a valid request that removes nothing; only the absent key below is refused.
  EXPECT_EQ(s.text("remove_photos", s.ids_args({})), "0");
  EXPECT_EQ(s.text("remove_photos", "{}"),
            "<failure: invalid args `ids` for command `remove_photos`: command remove_photos missing required key ids>");
}

TEST(RemoveFolder, ForgetsTheFoldersPhotosAndStopsTreatingItAsASource) {
  Shelf s;
  ASSERT_TRUE(s.state);
  const fs::path root = s.t.path() / "root";
  const auto a = s.photo("shoot/a", root / "shoot" / "a.cr2", root / "shoot" / "a.jpg");
  const auto b = s.photo("shoot/sub/b", std::nullopt, root / "shoot" / "sub" / "b.jpg");
  const auto c = s.photo("other/c", std::nullopt, root / "other" / "c.jpg");
  // RAW only, in a folder whose name starts like the removed one's.
  const auto d = s.photo("shoot2/d", root / "shoot2" / "d.nef", std::nullopt);
  // The one source is the common parent of all the folders, so removing "shoot" means splitting
  // it, not just striking an entry.
  ASSERT_TRUE(s.state->catalog()->set_setting("sources", json_text(json::Value(json::Value::Array{json::Value(root.string())}))));

  const auto remove = [&](const fs::path& p, bool subfolders) {
    return s.text("remove_folder",
                  fmt::format(R"({{"path":{},"withSubfolders":{}}})", as_json(p.string()), subfolders ? "true" : "false"));
  };
  // Without sub-folders only a goes, which lies directly in "shoot"; b in "shoot/sub" stays. The
  // trailing slash must make no difference.
  EXPECT_EQ(remove(root / "shoot" / "", false), "1");
  EXPECT_EQ(photo_ids(*s.state->catalog()), (std::vector<std::int64_t>{b, c, d}));
  EXPECT_EQ(derived_left(s.cache, a), 0u);
  // The source gave way to its other sub-folders.
  auto sources = s.state->pipeline()->sources().value();
  std::sort(sources.begin(), sources.end());
  // Keeping "root" would still cover "shoot", so the source is replaced by its other children.
  // "shoot2" must be among them in spite of its similar name. The order isn't part of the check,
  // hence the sort.
  EXPECT_EQ(sources, (std::vector<fs::path>{root / "other", root / "shoot2"}));

  // A path that names no folder the photographer chose changes nothing
  // (an empty one would otherwise hold every photo).
  const auto stored_sources = s.state->catalog()->get_setting("sources").value();
  for (const std::string_view bad : {"", "shoot", "root/shoot"}) {
    // An empty path has a text of its own; a relative one is quoted back. Both must be refused
    // before anything is looked up, since the photos and the stored sources are compared
    // afterwards.
    EXPECT_EQ(remove(bad, true), bad.empty() ? std::string("<failure: no folder chosen>")
                                             : fmt::format(R"(<failure: "{}" is not a full folder path; choose the )"
                                                           "folder again>",
                                                           bad));
    EXPECT_EQ(photo_ids(*s.state->catalog()), (std::vector<std::int64_t>{b, c, d})) << bad;
  }
  EXPECT_EQ(s.state->catalog()->get_setting("sources").value(), stored_sources);

  // Now b goes too. The answer is 1 and not 2, because a was already forgotten by the first call.
  EXPECT_EQ(remove(root / "shoot", true), "1");
  EXPECT_EQ(photo_ids(*s.state->catalog()), (std::vector<std::int64_t>{c, d}));
  EXPECT_EQ(derived_left(s.cache, c), 6u);
  EXPECT_TRUE(fs::exists(root / "shoot" / "sub" / "b.jpg"));
}

TEST(DeletePhotosFromDisk, UnlinksTheFilesAndForgetsPhotosWhoseFilesAreAllGone) {
  Shelf s;
  ASSERT_TRUE(s.state);
  const testing::ScopedSettings scoped;  // unlink mode
  const auto a = s.photo("a", s.t.path() / "a.cr2", s.t.path() / "a.jpg");
  const auto b = s.photo("b", std::nullopt, s.t.path() / "b.jpg");
  const auto keep = s.photo("keep", std::nullopt, s.t.path() / "keep.jpg");
  fs::remove(s.t.path() / "b.jpg");  // already gone: still forgotten
  // The answer counts a and b: for b the wanted end is already reached, so a file that has gone is
  // no failure. The unknown id counts neither as deleted nor as failed.
  EXPECT_EQ(s.text("delete_photos_from_disk", s.ids_args({a, 987654, b})), "2");
  EXPECT_EQ(photo_ids(*s.state->catalog()), std::vector<std::int64_t>{keep});
  EXPECT_FALSE(fs::exists(s.t.path() / "a.cr2"));
  EXPECT_FALSE(fs::exists(s.t.path() / "a.jpg"));
  EXPECT_EQ(derived_left(s.cache, a), 0u);
  EXPECT_EQ(derived_left(s.cache, b), 0u);
  EXPECT_EQ(derived_left(s.cache, keep), 6u);
}

TEST(DeletePhotosFromDisk, TheTrashNeverFallsBackToDeleting) {
  Shelf s;
  ASSERT_TRUE(s.state);
  AppSettings settings;
  settings.delete_to_trash = true;
  const testing::ScopedSettings scoped(settings);
  std::vector<fs::path> trashed;
  // Stands in for the desktop's trash: it refuses one file by name, and notes and removes the
  // others. It holds a reference to the local list above, so it must be taken out again before
  // this test ends.
  trash::testing::set_trasher([&](const fs::path& p) -> std::expected<void, std::string> {
    if (p.filename() == "stuck.jpg") return std::unexpected(std::string("the trash is full"));
    trashed.push_back(p);
    fs::remove(p);
    return {};
  });
  const auto stuck = s.photo("stuck", s.t.path() / "stuck.cr2", s.t.path() / "stuck.jpg");
  const auto fine = s.photo("fine", std::nullopt, s.t.path() / "fine.jpg");
  // A stored path that cannot be examined (a file in a folder's place).
  put_file(s.t.path() / "blocked", "x");
  // Recorded first without files, because the helper would try to write the file and nothing can
  // be written below "blocked". The second upsert uses the same key, so the photo keeps its id and
  // its derived files and only gains the path.
  const auto odd = s.photo("odd", std::nullopt, std::nullopt);
  ASSERT_TRUE(s.state->catalog()->upsert_photo("odd", std::nullopt, s.t.path() / "blocked" / "odd.jpg"));
  const auto gone = s.photo("gone", std::nullopt, s.t.path() / "gone.jpg");
  fs::remove(s.t.path() / "gone.jpg");

  const std::string got = s.text("delete_photos_from_disk", s.ids_args({stuck, odd, fine, gone}));
  // Taken out before the checks, so no later test can reach the lambda and its reference to a list
  // that no longer exists.
  trash::testing::set_trasher({});
  // Deleted are fine and gone; failed are stuck and odd, listed in the order they were asked for.
  // "Not a directory" counts as a failure, not as a file that has gone: the path couldn't be
  // examined, so nothing is known about the file.
  EXPECT_EQ(got, "<failure: 2 deleted; 2 could not be: " + (s.t.path() / "stuck.jpg").string() +
                     ": the trash is full; " + (s.t.path() / "blocked" / "odd.jpg").string() + ": Not a directory>");
  // The stuck photo's RAW file went to the trash, its JPEG stayed; the photo stays.
  EXPECT_EQ(trashed, (std::vector<fs::path>{s.t.path() / "stuck.cr2", s.t.path() / "fine.jpg"}));
  EXPECT_TRUE(fs::exists(s.t.path() / "stuck.jpg"));
  EXPECT_EQ(photo_ids(*s.state->catalog()), (std::vector<std::int64_t>{stuck, odd}));
  // A photo that stays in the catalogue keeps its derived files, even when one of its originals
  // has gone to the trash.
  EXPECT_EQ(derived_left(s.cache, stuck), 6u);
  EXPECT_EQ(derived_left(s.cache, fine), 0u);
  EXPECT_EQ(derived_left(s.cache, gone), 0u);
}

TEST(DeletePhotosFromDisk, APhotoThatCannotBeReadStopsAfterForgettingTheOnesDealtWith) {
  Shelf s;
  ASSERT_TRUE(s.state);
  const testing::ScopedSettings scoped;
  const auto a = s.photo("a", std::nullopt, s.t.path() / "a.jpg");
  const auto bad = s.photo("bad", std::nullopt, s.t.path() / "bad.jpg");
  const auto c = s.photo("c", std::nullopt, s.t.path() / "c.jpg");
  {
    // A width stored as text: the photo's row no longer reads.
    auto db = lx_core::sqlite::Connection::open(s.dir.path() / "libraries" / "default" / "catalog.db");
    ASSERT_TRUE(db);
    // SQLite doesn't hold a value to its column's declared type: text that isn't a number is kept
    // as text, and only the typed read of the row fails.
    ASSERT_TRUE(db->execute(fmt::format("UPDATE photos SET width='wide' WHERE id={}", bad)));
  }
  // The order matters: a comes before the unreadable photo and is carried out, c comes after it
  // and must not be touched.
  const std::string got = s.text("delete_photos_from_disk", s.ids_args({a, bad, c}));
  // The read's own error, not the partial-failure text of a deletion.
  EXPECT_TRUE(got.starts_with("<failure: database error: invalid column type Text")) << got;
  EXPECT_TRUE(got.ends_with("name: width>")) << got;
  EXPECT_FALSE(fs::exists(s.t.path() / "a.jpg"));
  EXPECT_TRUE(fs::exists(s.t.path() / "bad.jpg"));
  EXPECT_TRUE(fs::exists(s.t.path() / "c.jpg"));
  // The photo a is forgotten even though the command answers with a failure; otherwise the
  // catalogue would go on listing a photo whose file this very call deleted.
  EXPECT_EQ(photo_ids(*s.state->catalog()), (std::vector<std::int64_t>{bad, c}));
  EXPECT_EQ(derived_left(s.cache, a), 0u);
  EXPECT_EQ(derived_left(s.cache, bad), 6u);
  EXPECT_EQ(derived_left(s.cache, c), 6u);
}

TEST(RemovalPreview, CountsThePhotosFoundAndTheirFilesPresent) {
  Shelf s;
  ASSERT_TRUE(s.state);
  const auto both = s.photo("both", s.t.path() / "a.cr2", s.t.path() / "a.jpg");
  const auto half = s.photo("half", s.t.path() / "b.cr2", s.t.path() / "b.jpg");
  fs::remove(s.t.path() / "b.cr2");
  // A RAW file of 100 bytes and a JPEG of 10 make 110.
  EXPECT_EQ(s.text("removal_preview", s.ids_args({both})), R"({"photos":1,"files":2,"bytes":110})");
  // The photo "half" has lost its RAW file and adds one file of 10 bytes: 2 + 1 = 3 files and 110
  // + 10 = 120 bytes. The unknown id isn't counted as a photo.
  EXPECT_EQ(s.text("removal_preview", s.ids_args({both, 987654, half})), R"({"photos":2,"files":3,"bytes":120})");
  EXPECT_EQ(s.text("removal_preview", s.ids_args({})), R"({"photos":0,"files":0,"bytes":0})");
  // Both photos are still there: the preview only counts.
  EXPECT_EQ(photo_ids(*s.state->catalog()).size(), 2u);
}

// Run as uid 65534 in a child process over the parent's prepared library:
// the file of photo QUILLMERE_TEST_STUCK lies in a folder this user cannot
// change.
TEST(DeletePhotosFromDiskInChild, AnUnlinkRefusedByTheSystemIsReported) {
  if (!testing::in_child()) GTEST_SKIP() << "runs as another user, started by DeletePhotosFromDisk.AsAnotherUser";
  state::AppStateOptions options;
  // Opens the parent's data directory instead of using the fixture, which would bring a library of
  // its own without the two prepared photos.
  options.data_dir = std::getenv("QUILLMERE_TEST_DATA");
  auto built = state::AppState::build(std::move(options));
  ASSERT_TRUE(built) << built.error().to_string();
  Dispatcher d = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  d.manage(*built);
  // The expected text comes from the parent, which knows the paths; the child only compares it
  // with the reply.
  EXPECT_EQ(testing::reply_text(d, "delete_photos_from_disk", std::getenv("QUILLMERE_TEST_ARGS")),
            std::getenv("QUILLMERE_TEST_WANT"));
}

TEST(DeletePhotosFromDisk, AsAnotherUser) {
  // Root is needed to give files away, but root also passes over permission bits, so the deletion
  // itself has to run as another user to be refused.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to hand the files to another user";
  Shelf s;
  ASSERT_TRUE(s.state);
  const fs::path locked = s.t.path() / "locked", open = s.t.path() / "open";
  const auto stuck = s.photo("stuck", std::nullopt, locked / "stuck.jpg");
  const auto fine = s.photo("fine", std::nullopt, open / "fine.jpg");
  // Everything may be changed by the other user, except the locked folder.
  for (const fs::path& top : {s.dir.path(), s.t.path()}) {
    // The top folders are handed over as well as their contents, as SQLite has to create its
    // journal files beside the database.
    ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      // Only the folder itself is skipped; stuck.jpg inside it does change owner. That is no help
      // to the child, because unlinking needs write permission on the folder, not on the file.
      if (e.path() == locked) continue;
      ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  }
  // Mode 755 with root as the owner: the other user can enter the folder and see the file, but
  // cannot remove it. A folder closed to reading would test a failed look-up instead.
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string want = "<failure: 1 deleted; 1 could not be: " + (locked / "stuck.jpg").string() +
                           ": Permission denied>";
  const int status = testing::run_child(
      "DeletePhotosFromDiskInChild.AnUnlinkRefusedByTheSystemIsReported",
      {"QUILLMERE_TEST_DATA=" + s.dir.path().string(), "QUILLMERE_TEST_ARGS=" + s.ids_args({stuck, fine}),
       "QUILLMERE_TEST_WANT=" + want, "HOME=" + s.t.path().string()},
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(status, 0);
  // Read through the parent's own open catalogue, so this also shows that what the child forgot
  // was really written to the shared database.
  EXPECT_EQ(photo_ids(*s.state->catalog()), std::vector<std::int64_t>{stuck});
  EXPECT_TRUE(fs::exists(locked / "stuck.jpg"));
  EXPECT_FALSE(fs::exists(open / "fine.jpg"));
  EXPECT_EQ(derived_left(s.cache, fine), 0u);
  EXPECT_EQ(derived_left(s.cache, stuck), 6u);
}

// In a child process whose GLib takes QUILLMERE_TEST_DATA_HOME as the
// user's data directory: the real trash, on the same file system.
TEST(DeletePhotosFromDiskInChild, TheTrashReceivesTheCataloguedPath) {
  if (!testing::in_child()) GTEST_SKIP() << "runs in a child process of DeletePhotosFromDisk.IntoTheDesktopsTrash";
  Shelf s;
  ASSERT_TRUE(s.state);
  AppSettings settings;
  settings.delete_to_trash = true;
  const testing::ScopedSettings scoped(settings);
  const fs::path files = fs::path(std::getenv("QUILLMERE_TEST_FILES"));
  // The place the desktop's trash standard gives to the user's trash: a "files" folder for the
  // contents and an "info" folder with one .trashinfo file for each entry.
  const fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  const auto photo = s.photo("p", std::nullopt, files / "p.jpg");
  // A photo catalogued by a link: the link goes, the file it names stays.
  put_file(files / "target.jpg", "target");
  // The catalogued path is the link. Resolving it before the deletion would send the
  // photographer's target file to the trash and leave a dangling link behind.
  fs::create_symlink(files / "target.jpg", files / "link.jpg");
  const auto linked = add_photo(*s.state->catalog(), "link", std::nullopt, files / "link.jpg");
  EXPECT_EQ(s.text("delete_photos_from_disk", s.ids_args({photo, linked})), "2");
  EXPECT_FALSE(fs::exists(files / "p.jpg"));
  // The ten bytes written by the helper: the file was moved with its contents, not just removed.
  EXPECT_EQ(lx_core::files::read_file(trash / "files" / "p.jpg").value_or(""), std::string(10, 'j'));
  const std::string info = lx_core::files::read_file(trash / "info" / "p.jpg.trashinfo").value_or("");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=")) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  // symlink_status doesn't follow the link, so this tells the link itself from a copy of the file
  // it names.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash / "files" / "link.jpg")));
  EXPECT_TRUE(fs::exists(files / "target.jpg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(files / "link.jpg")));
  EXPECT_TRUE(photo_ids(*s.state->catalog()).empty());
}

TEST(DeletePhotosFromDisk, IntoTheDesktopsTrash) {
  TempDir t;
  // Both folders lie in one temporary tree and so on one file system. For a file on another one,
  // GLib would look for a trash on that volume and not in the user's data directory.
  fs::create_directories(t.path() / "data");
  fs::create_directories(t.path() / "files");
  EXPECT_EQ(testing::run_child("DeletePhotosFromDiskInChild.TheTrashReceivesTheCataloguedPath",
                               {"XDG_DATA_HOME=" + (t.path() / "data").string(), "HOME=" + t.path().string(),
                                "QUILLMERE_TEST_FILES=" + (t.path() / "files").string()}),
            0);
}

// ---- the quick-edit library ------------------------------------------------

TEST(OpenQuickEdit, AnEmptyListChangesNothing) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  // The command also makes a library and switches to it, so the empty list has to be refused
  // before either step; the registry and the active library show that it was.
  const state::Registry before = state::read_registry(f.dir.path());
  EXPECT_EQ(f.text("open_quick_edit", R"({"paths":[]})"), "<failure: no files were chosen>");
  EXPECT_EQ(state::read_registry(f.dir.path()), before);
  EXPECT_EQ(f.state->active_library().id, "default");
}

TEST(OpenQuickEdit, TwoInARowLeaveOneTemporaryLibraryWithTheFilesPaired) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  AppSettings settings;
  settings.auto_analyze = false;  // no analysis models here
  const testing::ScopedSettings scoped(settings);
  TempDir t;
  put_file(t.path() / "card" / "IMG_1.CR2", "raw");
  put_file(t.path() / "card" / "IMG_1.JPG", "jpeg");
  put_file(t.path() / "card" / "notes.txt", "not a photo");
  put_file(t.path() / "other" / "IMG_9.JPG", "jpeg");
  // One subscription serves both jobs and is opened before the first command, so the "started"
  // event checked below cannot be missed.
  auto events = f.state->jobs().subscribe();
  // Sends the paths as a JSON array and gives back the whole reply, which holds the new library
  // and the id of the job that reads the files in.
  auto open = [&](std::vector<fs::path> files) {
    json::Value paths = json::Value::Array{};
    for (const auto& p : files) paths.push(p.string());
    Reply r = f.call("open_quick_edit", R"({"paths":)" + json_text(paths) + "}");
    EXPECT_TRUE(r) << r.error();
    return r ? std::get<json::Value>(*r) : json::Value();
  };
  // The job's events up to its end; the first is "started".
  auto until_end = [&](std::uint64_t id) {
    std::vector<lx_core::jobs::JobEvent> of;
    for (;;) {
      auto e = events.recv();
      // Only a closed queue ends the wait, since nothing more can come from it. Any other receive
      // error is passed over below and the next event is read.
      if (!e && e.error().kind == lx_core::jobs::RecvError::Kind::Closed) {
        ADD_FAILURE() << "the job queue closed before job " << id << " ended";
        return of;
      }
      if (!e) continue;
      if (e->id != id) continue;
      of.push_back(*e);
      // Any phase other than Started and Progress is final, so a failed or cancelled job ends the
      // wait too, and the caller's check of the last event reports it.
      if (e->phase != lx_core::jobs::JobPhase::Started && e->phase != lx_core::jobs::JobPhase::Progress) return of;
    }
  };

  const json::Value first = open({t.path() / "card" / "IMG_1.CR2", t.path() / "card" / "IMG_1.JPG"});
  // Parsed from the number's own digits, so the id never passes through a floating-point value
  // that could round it.
  const std::uint64_t first_job = std::stoull(first.find("job")->if_number()->lexeme);
  // The first job has to end before the second command is sent: switching libraries cancels a
  // running ingest, and this one is expected to finish.
  const auto first_events = until_end(first_job);
  ASSERT_FALSE(first_events.empty());
  EXPECT_EQ(first_events.front().phase, lx_core::jobs::JobPhase::Started);
  EXPECT_EQ(first_events.back().phase, lx_core::jobs::JobPhase::Done);
  EXPECT_EQ(first_events.front().kind, "ingest");
  EXPECT_EQ(*first.find("library")->find("id")->if_string(), "quick-edit");
  EXPECT_EQ(*first.find("library")->find("name")->if_string(), "Quick edit");
  EXPECT_TRUE(*first.find("library")->find("temporary")->if_bool());
  auto files = f.state->catalog()->list_photo_files().value();
  ASSERT_EQ(files.size(), 1u);  // the RAW and its JPEG are one photograph
  EXPECT_EQ(files[0].raw_path, (t.path() / "card" / "IMG_1.CR2").string());
  EXPECT_EQ(files[0].jpeg_path, (t.path() / "card" / "IMG_1.JPG").string());
  // Files picked one by one don't make their folder a source, so the rest of the card isn't taken
  // for part of this library.
  EXPECT_EQ(f.text("library_sources"), "[]");

  // The JPEG comes without its RAW file this time, and notes.txt is no photo. Two photographs are
  // expected from the three paths.
  const json::Value second =
      open({t.path() / "card" / "IMG_1.JPG", t.path() / "card" / "notes.txt", t.path() / "other" / "IMG_9.JPG"});
  const std::uint64_t second_job = std::stoull(second.find("job")->if_number()->lexeme);
  EXPECT_EQ(until_end(second_job).back().phase, lx_core::jobs::JobPhase::Done);
  // The id "quick-edit" was retired when the first temporary library was removed, so the second
  // gets a number although no other quick-edit library is left.
  EXPECT_EQ(*second.find("library")->find("id")->if_string(), "quick-edit-2");
  const state::Registry registry = state::read_registry(f.dir.path());
  EXPECT_EQ(registry.active, "quick-edit-2");
  std::vector<std::string> ids;
  for (const auto& l : registry.libraries) ids.push_back(l.id + (l.temporary ? " (temporary)" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "quick-edit-2 (temporary)"}));
  EXPECT_NE(std::find(registry.retired.begin(), registry.retired.end(), "quick-edit"), registry.retired.end());
  // Removing the earlier temporary library takes its folder as well, not just its registry entry.
  EXPECT_FALSE(fs::exists(f.dir.path() / "libraries" / "quick-edit"));
  // Files from two folders: each a photograph of its own folder.
  std::vector<std::string> keys;
  const auto second_files = f.state->catalog()->list_photo_files().value();
  for (const auto& p : second_files) keys.push_back(p.pair_key);
  std::sort(keys.begin(), keys.end());
  // The key is the full folder and the file name in lower case without its extension:
  // card/IMG_1.JPG becomes card/img_1. With the folder in the key, files of the same name from two
  // cards would stay two photographs.
  EXPECT_EQ(keys, (std::vector<std::string>{(t.path() / "card" / "img_1").string(), (t.path() / "other" / "img_9").string()}));
}

}  // namespace
}  // namespace quillmere_lib::commands
