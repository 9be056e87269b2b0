/*
 * Tests the list of libraries kept in libraries.json inside a data directory, and the folders
 * under "libraries" that its ids name. Adding, renaming and removing start from what the file
 * holds and write the whole list back through a rename, so a failed or refused change leaves the
 * old file as it was. Reading always yields a usable registry: the default one stands in for a
 * missing or unreadable file, and the unreadable one is moved aside. Ids are derived from names,
 * made unique, and checked before they become part of a path. Each test that touches the disk has
 * its own temporary directory.
 */
#include "quillmere_lib/state/registry.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::log::Level;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and it returns a
    // pointer into that string; path_ takes its copy before the string goes away.
    std::string tmpl = (fs::temp_directory_path() / "quillmere-registry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode, so that comparisons are of the exact bytes. A file that cannot be opened reads as
// empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Every entry of `dir` whose name starts with `prefix`.
std::vector<std::string> entries(const fs::path& dir, std::string_view prefix = "") {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted to make them
  // comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A library never opened still gets its "opened_at" key, with null. Reading is more lenient and
// accepts an entry without the key, as a row of the next test shows.
TEST(LibraryInfo, WritesCompactKeysInOrderWithNullForNeverOpened) {
  EXPECT_EQ(json::to_text(LibraryInfo{"trip", "Trip", false, std::nullopt}).value(),
            R"({"id":"trip","name":"Trip","temporary":false,"opened_at":null})");
  EXPECT_EQ(json::to_text(LibraryInfo{"quick-edit", "Quick edit", true, 1700000000}).value(),
            R"({"id":"quick-edit","name":"Quick edit","temporary":true,"opened_at":1700000000})");
}

TEST(Registry, ReadsWhatItFindsOrTheDefault) {
  const Registry full{"trip",
                      {LibraryInfo{"default", "Default", false, 5}, LibraryInfo{"trip", "Trip", true, std::nullopt}},
                      {"old"}};
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
    Registry expected;
    bool kept_aside;
  };
  // "retired" and "opened_at" may be absent, but without "active" or "libraries" the whole file
  // counts as unreadable. A missing file and an empty one both give the default registry, yet only
  // the empty one is kept aside, since only there is something to lose.
  const Case cases[] = {
      {"missing", std::nullopt, default_registry(), false},
      {"full",
       R"({"active":"trip","libraries":[{"id":"default","name":"Default","temporary":false,"opened_at":5},)"
       R"({"id":"trip","name":"Trip","temporary":true,"opened_at":null}],"retired":["old"]})",
       full, false},
      {"no retired key", R"({"active":"a","libraries":[{"id":"a","name":"A","temporary":false}]})",
       Registry{"a", {LibraryInfo{"a", "A", false, std::nullopt}}, {}}, false},
      {"no active key", R"({"libraries":[]})", default_registry(), true},
      {"no libraries key", R"({"active":"a"})", default_registry(), true},
      {"cut short", R"({"active":"a","libraries":[{"id":)", default_registry(), true},
      {"empty", "", default_registry(), true},
      {"not an object", "[]", default_registry(), true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.file) put(dir.path() / "libraries.json", *c.file);
    lx_core::log::ScopedCapture cap;
    EXPECT_EQ(read_registry(dir.path()), c.expected) << c.name;
    const auto aside = entries(dir.path(), "libraries.json.unreadable-");
    if (c.kept_aside) {
      // The unreadable list is kept, byte for byte, and nothing stands in its place.
      ASSERT_EQ(aside.size(), 1u) << c.name;
      EXPECT_EQ(slurp(dir.path() / aside[0]), *c.file) << c.name;
      EXPECT_FALSE(fs::exists(dir.path() / "libraries.json")) << c.name;
      EXPECT_TRUE(cap->contains(Level::Warn, "quillmere_lib::state", "could not be read")) << c.name;
    } else {
      // Neither a good file nor a missing one is worth a message, so the log must stay empty.
      EXPECT_TRUE(aside.empty()) << c.name;
      EXPECT_TRUE(cap->entries().empty()) << c.name;
    }
  }
}

TEST(Registry, AnUnreadableListSurvivesTheNextWrite) {
  TempDir dir;
  put(dir.path() / "libraries.json", "{ broken");
  // This read moves the broken file aside; otherwise the write below would replace it and its
  // contents would be lost.
  Registry r = read_registry(dir.path());
  r.libraries.push_back(LibraryInfo{"new", "New", false, 1});
  ASSERT_TRUE(write_registry(dir.path(), r));
  // A second unreadable file later is kept beside the first, not over it.
  put(dir.path() / "libraries.json", "{ broken again");
  EXPECT_EQ(read_registry(dir.path()), default_registry());
  const auto aside = entries(dir.path(), "libraries.json.unreadable-");
  ASSERT_EQ(aside.size(), 2u);
  // Compared as a set because the order in which the two names sort says nothing about which file
  // came first.
  std::set<std::string> kept{slurp(dir.path() / aside[0]), slurp(dir.path() / aside[1])};
  EXPECT_EQ(kept, (std::set<std::string>{"{ broken", "{ broken again"}));
}

TEST(Registry, WritesPrettyJsonThroughARenameAndReadsItBack) {
  TempDir dir;
  const Registry r{"b", {LibraryInfo{"a", "A", false, 1}, LibraryInfo{"b", "B é", true, std::nullopt}}, {"c"}};
  ASSERT_TRUE(write_registry(dir.path(), r));
  // The file is indented by two spaces and ends in a newline, unlike the compact text of a single
  // entry, and "é" is written as itself, not as an escape.
  EXPECT_EQ(slurp(dir.path() / "libraries.json"),
            "{\n  \"active\": \"b\",\n  \"libraries\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n"
            "      \"temporary\": false,\n      \"opened_at\": 1\n    },\n    {\n      \"id\": \"b\",\n"
            "      \"name\": \"B é\",\n      \"temporary\": true,\n      \"opened_at\": null\n    }\n  ],\n"
            "  \"retired\": [\n    \"c\"\n  ]\n}\n");
  EXPECT_EQ(read_registry(dir.path()), r);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"libraries.json"}));  // no temporary file left
}

TEST(Registry, AFailedWriteNamesTheFileAndLeavesTheOldOneAndNoTemporaryFile) {
  TempDir dir;
  // The data directory is missing: nothing can be created in it.
  auto missing = write_registry(dir.path() / "gone", default_registry());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "io error on " + (dir.path() / "gone" / "libraries.json").string() + ": No such file or directory");
  // The rename fails: a non-empty folder sits where the file goes.
  fs::create_directories(dir.path() / "libraries.json" / "keep");
  auto blocked = write_registry(dir.path(), default_registry());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().to_string().starts_with("io error on " + (dir.path() / "libraries.json").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "libraries.json" / "keep"));
  // The one entry is the blocking folder itself, so the temporary file was removed after the
  // rename failed.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"libraries.json"}));
}

// The name is trimmed and lower-cased, each character that is neither letter nor digit becomes one
// hyphen, outer hyphens go, and the rest is cut to 40 characters; if nothing is left the id is
// "library". So "../etc/passwd" becomes "---etc-passwd" and then "etc-passwd". Because the cut
// comes last, 39 letters followed by " b" make 41 characters and end in a hyphen.
TEST(LibraryId, DerivesFromTheNameInAnyScript) {
  struct Case {
    std::string name;
    std::string id;
  };
  const Case cases[] = {
      {"Trip", "trip"},
      {"  Trip  ", "trip"},
      {"\t Trip\n", "trip"},
      {"\u3000Trip\u00A0", "trip"},  // ideographic and no-break spaces are white space too
      {"Trip to Rome", "trip-to-rome"},
      {"Trip  2024", "trip--2024"},
      {"--Trip--", "trip"},
      {"!!!", "library"},
      {"", "library"},
      {"   ", "library"},
      {"Été à Paris", "été-à-paris"},
      {"ÅNGSTRÖM", "ångström"},
      {"東京 2024", "東京-2024"},
      {"Москва", "москва"},
      {"Ⅻ²", "ⅻ²"},  // letter-like and other numbers are digits
      {"../etc/passwd", "etc-passwd"},
      {"a_b.c/d\\e", "a-b-c-d-e"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},  // cut after the hyphens were trimmed
      {std::string(40, 'a') + "é", std::string(40, 'a')},          // characters, not bytes
      {std::string(38, 'a') + "éé", std::string(38, 'a') + "éé"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_base(c.name), c.id) << c.name;
    EXPECT_TRUE(is_safe_library_id(id_base(c.name))) << c.name;
  }
}

TEST(LibraryId, IsMadeUniqueAgainstLibrariesRetiredIdsAndFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "libraries" / "shelf");
  // The link points nowhere, so a check that follows links would call the name free. It must still
  // count as taken.
  fs::create_symlink("/nowhere", dir.path() / "libraries" / "link");
  const Registry r{"trip", {LibraryInfo{"trip", "Trip", false, 1}, LibraryInfo{"trip-2", "Trip", false, 1}},
                   {"gone", "trip-3"}};
  struct Case {
    std::string name;
    std::string id;
  };
  // "Trip" finds "trip" and "trip-2" in the list and "trip-3" retired, which leaves "trip-4". The
  // number is appended to the base and not counted up inside it: "trip 2" has the base "trip-2",
  // which is taken, so it becomes "trip-2-2".
  const Case cases[] = {{"Trip", "trip-4"}, {"Gone", "gone-2"}, {"Shelf", "shelf-2"},
                        {"Link", "link-2"}, {"New", "new"},     {"trip 2", "trip-2-2"}};
  for (const Case& c : cases) EXPECT_EQ(derive_library_id(c.name, r, dir.path()), c.id) << c.name;
}

TEST(LibraryId, OnlyDerivableIdsNameFolders) {
  for (std::string_view id : {"default", "trip-2", "été", "東京-2024", "ⅻ", "-"}) {
    EXPECT_TRUE(is_safe_library_id(id)) << id;
    auto dir = library_dir("/data", id);
    ASSERT_TRUE(dir) << id;
    EXPECT_EQ(*dir, fs::path("/data/libraries") / std::string(id));
  }
  // Upper case is refused although it would be harmless in a path, because derived ids are
  // lower-case. "\xFF" is not valid UTF-8.
  for (std::string_view id : {"", ".", "..", "../x", "a/b", "/abs", "Trip", "a b", "a.b", "a_b", "\xFF", "a\nb"}) {
    EXPECT_FALSE(is_safe_library_id(id)) << id;
    auto dir = library_dir("/data", id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().to_string(), fmt::format("library id '{}' cannot name a folder", id));
  }
  // The length is given because a view made from the literal alone would end at the null character
  // and see just "a".
  EXPECT_FALSE(is_safe_library_id(std::string_view("a\0b", 3)));
}

TEST(Registry, AddingGivesFreshIdsAndNeverReusesARetiredOne) {
  TempDir dir;
  // There is no file yet, so adding starts from the default registry; that is why "default" heads
  // the list of ids below.
  auto trip = add_to_registry(dir.path(), "  Trip ", false);
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->id, "trip");
  EXPECT_EQ(trip->name, "Trip");
  EXPECT_FALSE(trip->temporary);
  EXPECT_TRUE(trip->opened_at.has_value());
  auto again = add_to_registry(dir.path(), "Trip", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "trip-2");
  EXPECT_TRUE(again->temporary);

  // Removing puts the id on the retired list. The next "Trip" therefore finds "trip" retired and
  // "trip-2" in use, and gets "trip-3".
  ASSERT_TRUE(remove_from_registry(dir.path(), "trip"));
  auto third = add_to_registry(dir.path(), "Trip", false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "trip-3");

  const Registry r = read_registry(dir.path());
  EXPECT_EQ(r.active, "default");
  std::vector<std::string> ids;
  for (const LibraryInfo& l : r.libraries) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "trip-2", "trip-3"}));
  EXPECT_EQ(r.retired, (std::vector<std::string>{"trip"}));
}

TEST(Registry, RemovingRefusesUnknownIdsAndTheOnlyLibrary) {
  TempDir dir;
  ASSERT_TRUE(write_registry(dir.path(), default_registry()));
  const std::string before = slurp(dir.path() / "libraries.json");
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {{"trip", "no library 'trip'"},
                        {"Default", "no library 'Default'"},
                        {"default", "this is the only library - make another one first"}};
  for (const Case& c : cases) {
    auto r = remove_from_registry(dir.path(), c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A refused removal must leave the file byte for byte as it was.
  EXPECT_EQ(slurp(dir.path() / "libraries.json"), before);
}

TEST(Registry, RenamingTrimsKeepsTheIdAndMakesATemporaryLibraryNormal) {
  TempDir dir;
  const Registry start{"default",
                       {LibraryInfo{"default", "Default", false, 7}, LibraryInfo{"quick-edit", "Quick edit", true, 9}},
                       {}};
  ASSERT_TRUE(write_registry(dir.path(), start));
  const std::string before = slurp(dir.path() / "libraries.json");

  struct Case {
    std::string id;
    std::string name;
    std::string error;  // empty: succeeds
  };
  // A name of white space alone is trimmed to nothing and refused like an empty one. Ids are
  // matched with their case, so "Default" is unknown.
  const Case refused[] = {{"default", "", "a library needs a name"},
                          {"default", " \t ", "a library needs a name"},
                          {"Default", "Studio", "no library 'Default'"},
                          {"nope", "Studio", "no library 'nope'"}};
  for (const Case& c : refused) {
    auto r = rename_in_registry(dir.path(), c.id, c.name);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(slurp(dir.path() / "libraries.json"), before);
  }

  auto studio = rename_in_registry(dir.path(), "default", "  Studio  ");
  ASSERT_TRUE(studio);
  EXPECT_EQ(*studio, (LibraryInfo{"default", "Studio", false, 7}));
  auto kept = rename_in_registry(dir.path(), "quick-edit", "Keepers");
  ASSERT_TRUE(kept);
  // Giving a temporary library a name clears its flag; the id and the time it was opened stay.
  EXPECT_EQ(*kept, (LibraryInfo{"quick-edit", "Keepers", false, 9}));
  EXPECT_EQ(read_registry(dir.path()),
            (Registry{"default", {LibraryInfo{"default", "Studio", false, 7}, LibraryInfo{"quick-edit", "Keepers", false, 9}},
                      {}}));
}

TEST(Registry, ConcurrentChangesLoseNothing) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third turn reads while other threads write. Each thread adds the same name again
        // and again, so the ids have to be made unique under contention as well.
        if (i % 3 == 2) {
          (void)read_registry(dir.path());
        } else {
          EXPECT_TRUE(add_to_registry(dir.path(), fmt::format("Shoot {}", t), false));
        }
      }
    });
  for (std::thread& t : threads) t.join();
  const Registry r = read_registry(dir.path());
  std::set<std::string> ids;
  for (const LibraryInfo& l : r.libraries) ids.insert(l.id);
  // Of 12 turns in each thread 4 are reads and 8 are additions, so 8 threads add 64 libraries to
  // the default one, 65 in all. An overwritten change would make the list shorter, and an id given
  // out twice would make the set smaller than the list.
  EXPECT_EQ(r.libraries.size(), 1u + kThreads * (kEach - kEach / 3));
  EXPECT_EQ(ids.size(), r.libraries.size());
  // A reader that met a half-written list would have moved it aside, so a second entry here would
  // give that away.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"libraries.json"}));
}

TEST(LibraryFolder, IsRemovedWholeButNothingOutsideLibrariesIsTouched) {
  TempDir dir;
  const fs::path libs = dir.path() / "libraries";
  fs::create_directories(libs / "trip" / "cache" / "thumb");
  put(libs / "trip" / "catalog.db", "x");
  fs::create_directories(dir.path() / "victim");
  put(dir.path() / "victim" / "precious.jpg", "x");
  fs::create_symlink(dir.path() / "victim", libs / "linked");

  lx_core::log::ScopedCapture cap;
  EXPECT_TRUE(remove_library_dir(dir.path(), "trip"));
  EXPECT_FALSE(fs::exists(libs / "trip"));
  EXPECT_TRUE(remove_library_dir(dir.path(), "never-made"));  // a missing folder counts as removed
  EXPECT_TRUE(remove_library_dir(dir.path(), "linked"));      // the link goes, its target stays
  // symlink_status looks at the link itself and does not follow it, so even a link left dangling
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(libs / "linked")));
  // The last id leads back inside "libraries" once its dots are resolved, but ids are judged as
  // text and a slash is enough to refuse it. Each message names its id, so one captured earlier
  // cannot satisfy a later turn.
  for (std::string_view id : {"../victim", "..", "victim/../victim"}) {
    EXPECT_FALSE(remove_library_dir(dir.path(), id)) << id;
    EXPECT_TRUE(cap->contains(Level::Warn, "quillmere_lib::state",
                              fmt::format("removed library '{}' from the list, but its files were left alone", id)));
  }
  // Covers both ways out of the folder: through the link removed above and through the ids with
  // dots.
  EXPECT_TRUE(fs::exists(dir.path() / "victim" / "precious.jpg"));
}

}  // namespace
}  // namespace quillmere_lib::state
