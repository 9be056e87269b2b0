/*
 * Checks how a folder of camera files becomes a list of photographs, with a raw and a JPEG or TIFF
 * of the same name joined under one key. Most tests build a real tree in a temporary folder, run
 * scan_and_pair over it and compare keys and paths. The table test also hands the same files
 * straight to pair_files, which fixes the order that the walk leaves to the file system. The key
 * functions are checked as plain text, with no files made. One test forks a child with lowered
 * rights, because a permission error can't be provoked as root.
 */
#include "lx_core/ingest/scan.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace lx_core::ingest {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string of our own and not a
    // temporary.
    std::string tmpl = (fs::temp_directory_path() / "lx-scan-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp makes the folder for its owner alone. The child that scans as another user must be
    // able to pass through it, or it would fail here and not at the locked folder.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p) {
  // An output stream doesn't create missing folders; without this the file would silently not
  // exist.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

struct Expected {
  std::string key;
  std::optional<std::string> raw;   // relative to the root
  std::optional<std::string> jpeg;
};

struct PairCase {
  std::string name;
  std::vector<std::string> files;  // in the order pair_files is given them
  std::vector<Expected> expected;
  // The winner depends on the order in which the folder is listed, so the
  // walk is only checked for its keys.
  bool listing_order_matters = false;
  // Links are created on disk only and are not handed to pair_files, so they test the walk alone.
  std::vector<std::pair<std::string, std::string>> links = {};  // link -> target, relative
};

// Paths and keys relative to the root: a key names its file's own folder,
// so every key here begins with the root's text and a "/".
std::vector<Expected> relative(const std::vector<PendingPhoto>& photos, const fs::path& root) {
  std::vector<Expected> out;
  // An empty slot stays empty, so a photo without a raw can't be mistaken for one with an empty
  // path. The relative path is worked out from the text and needs no file on disk.
  auto rel = [&](const std::optional<fs::path>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return p->lexically_relative(root).native();
  };
  // The closing "/" keeps a sibling such as "/t/root2" from passing as part of "/t/root". With it,
  // "/t/root/Day1/img_0001" becomes "Day1/img_0001".
  const std::string prefix = root.native() + "/";
  for (const auto& p : photos) {
    const bool under_root = p.pair_key.starts_with(prefix);
    // A key outside the root is marked and not cut, so the comparison fails with a readable text.
    out.push_back({under_root ? p.pair_key.substr(prefix.size()) : "outside: " + p.pair_key, rel(p.raw_path),
                   rel(p.jpeg_path)});
  }
  return out;
}

// Gives one line per photo for failure messages, with "-" for an empty slot: "img_0001
// [IMG_0001.CR2 | -]".
std::string show(const std::vector<Expected>& v) {
  std::string s;
  for (const auto& e : v) s += e.key + " [" + e.raw.value_or("-") + " | " + e.jpeg.value_or("-") + "]\n";
  return s;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.key == b.key && a.raw == b.raw && a.jpeg == b.jpeg;
}

TEST(ScanAndPair, PairsFilesByKeyOnARealTree) {
  // The cases need a case-sensitive file system that takes names which are not UTF-8: "Day1" and
  // "day1", or "IMG_0001.TIF" and "IMG_0001.tif", must be separate entries. A TIFF takes the JPEG
  // slot only while no JPEG claims it. Given TIF, CR2, JPG in that order, the JPEG still ends up
  // beside the raw, and the TIFF becomes its own photo under "img_0001.tif". Expected rows are in
  // byte order of their keys, so "A/a" comes before "a/a".
  const PairCase cases[] = {
      {"raw and jpeg in the root", {"IMG_0001.CR2", "IMG_0001.JPG"}, {{"img_0001", "IMG_0001.CR2", "IMG_0001.JPG"}}},
      {"stem case differs", {"IMG_0001.CR2", "img_0001.jpg"}, {{"img_0001", "IMG_0001.CR2", "img_0001.jpg"}}},
      {"folder case is kept",
       {"Day1/IMG_0001.CR2", "day1/IMG_0001.JPG"},
       {{"Day1/img_0001", "Day1/IMG_0001.CR2", std::nullopt}, {"day1/img_0001", std::nullopt, "day1/IMG_0001.JPG"}}},
      {"extensions match after lower-casing",
       {"A.Cr2", "B.JPEG", "C.TiF"},
       {{"a", "A.Cr2", std::nullopt}, {"b", std::nullopt, "B.JPEG"}, {"c", std::nullopt, "C.TiF"}}},
      {"unicode stems meet",
       {"\xC3\x85RHUS.JPG", "\xC3\xA5rhus.CR2"},
       {{"\xC3\xA5rhus", "\xC3\xA5rhus.CR2", "\xC3\x85RHUS.JPG"}}},
      {"two raws: the first holds the slot",
       {"IMG_0001.CR2", "IMG_0001.NEF"},
       {{"img_0001", "IMG_0001.CR2", std::nullopt}},
       true},
      {"two jpegs: the first holds the slot",
       {"IMG_0001.JPEG", "IMG_0001.JPG"},
       {{"img_0001", std::nullopt, "IMG_0001.JPEG"}},
       true},
      {"tiff fills the jpeg slot of a raw", {"IMG_0001.TIF", "IMG_0001.CR2"}, {{"img_0001", "IMG_0001.CR2", "IMG_0001.TIF"}}},
      {"a lone tiff is a photo", {"IMG_0001.TIF"}, {{"img_0001", std::nullopt, "IMG_0001.TIF"}}},
      {"a tiff beside raw and jpeg stands alone",
       {"IMG_0001.TIF", "IMG_0001.CR2", "IMG_0001.JPG"},
       {{"img_0001", "IMG_0001.CR2", "IMG_0001.JPG"}, {"img_0001.tif", std::nullopt, "IMG_0001.TIF"}}},
      {"a second tiff with the same own key is dropped",
       {"IMG_0001.TIF", "IMG_0001.tif", "IMG_0001.CR2", "IMG_0001.JPG"},
       {{"img_0001", "IMG_0001.CR2", "IMG_0001.JPG"}, {"img_0001.tif", std::nullopt, "IMG_0001.TIF"}},
       true},
      {"of two tiffs the first fills the slot",
       {"IMG_0001.tif", "IMG_0001.CR2", "IMG_0001.tiff"},
       {{"img_0001", "IMG_0001.CR2", "IMG_0001.tif"}, {"img_0001.tiff", std::nullopt, "IMG_0001.tiff"}},
       true},
      {"hidden and extension-less names",
       {".cr2", ".DS_Store", "._IMG_0001.CR2", "README", "trailing.", ".hidden/IMG_2.JPG", "x.png", "y.jpe"},
       {{"._img_0001", "._IMG_0001.CR2", std::nullopt}, {".hidden/img_2", std::nullopt, ".hidden/IMG_2.JPG"}}},
      {"only the last extension counts", {"archive.tar.jpg"}, {{"archive.tar", std::nullopt, "archive.tar.jpg"}}},
      {"keys in byte order",
       {"a/a.jpg", "A/a.jpg", "b.jpg"},
       {{"A/a", std::nullopt, "A/a.jpg"}, {"a/a", std::nullopt, "a/a.jpg"}, {"b", std::nullopt, "b.jpg"}}},
      {"deep folders", {"x/y/z/IMG_1.NEF"}, {{"x/y/z/img_1", "x/y/z/IMG_1.NEF", std::nullopt}}},
      {"a name that is not UTF-8",
       {"IMG_\xFF.CR2", "D\xFE/IMG_\xFF.JPG"},
       {{"D\xEF\xBF\xBD/img_\xEF\xBF\xBD", std::nullopt, "D\xFE/IMG_\xFF.JPG"},
        {"img_\xEF\xBF\xBD", "IMG_\xFF.CR2", std::nullopt}}},
      {"links are neither kept nor entered",
       {"real/IMG_1.JPG"},
       {{"real/img_1", std::nullopt, "real/IMG_1.JPG"}},
       false,
       {{"IMG_9.JPG", "real/IMG_1.JPG"}, {"via", "real"}, {"dangling.CR2", "nowhere.CR2"}}},
      {"an empty folder", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // Made explicitly because the empty case touches no file and would otherwise scan a missing
    // root.
    fs::create_directories(root);
    std::vector<fs::path> files;
    for (const auto& f : c.files) {
      touch(root / f);
      files.push_back(root / f);
    }
    // Targets are absolute, so a link resolves wherever it sits. A symlink may be made to a target
    // that doesn't exist, which the dangling case uses.
    for (const auto& [link, target] : c.links) fs::create_symlink(root / target, root / link);

    // Here the order is the one written in the case, so "the first holds the slot" has one
    // definite answer.
    const auto given = relative(pair_files(files), root);
    EXPECT_EQ(given, c.expected) << show(given);

    const auto scanned = scan_and_pair(root);
    // A failed scan leaves the whole test, not just this case, as the result below would have no
    // value to read.
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    const auto walked = relative(*scanned, root);
    if (c.listing_order_matters) {
      // The walk must pair as pair_files does for some listing order.
      std::vector<fs::path> order = files;
      // next_permutation visits every order only when it starts from the sorted one, and returns
      // false after the last. The longest such case has four files, so at most 24 orders are
      // tried.
      std::sort(order.begin(), order.end());
      bool matched = false;
      do {
        matched = relative(pair_files(order), root) == walked;
      } while (!matched && std::next_permutation(order.begin(), order.end()));
      EXPECT_TRUE(matched) << show(walked);
    } else {
      EXPECT_EQ(walked, c.expected) << show(walked);
    }
  }
}

TEST(ScanAndPair, FollowsARootThatIsALinkAndKeysTheFolderAsWalked) {
  TempDir tmp;
  touch(tmp.path() / "real" / "Day 1" / "IMG_0001.CR2");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The key is expected to hold "link", the name walked through, and not "real", where the link
  // leads. Links met inside the tree are skipped; only the root itself is followed.
  const fs::path root = tmp.path() / "link/";  // a trailing separator on the root changes nothing
  const auto photos = scan_and_pair(root);
  ASSERT_TRUE(photos.has_value()) << photos.error().to_string();
  ASSERT_EQ(photos->size(), 1u);
  EXPECT_EQ((*photos)[0].pair_key, (tmp.path() / "link" / "Day 1" / "img_0001").native());
  // Compared as text, because comparing two paths goes by their parts and would hide a doubled
  // separator left by the root's trailing one.
  EXPECT_EQ((*photos)[0].raw_path->native(), (tmp.path() / "link" / "Day 1" / "IMG_0001.CR2").native());
}

TEST(ScanAndPair, ARootThatIsAFileYieldsThatFile) {
  TempDir tmp;
  touch(tmp.path() / "IMG_7.JPG");
  const auto photos = scan_and_pair(tmp.path() / "IMG_7.JPG");
  ASSERT_TRUE(photos.has_value());
  ASSERT_EQ(photos->size(), 1u);
  // The key names the folder holding the file, although the root given was the file itself.
  EXPECT_EQ((*photos)[0].pair_key, (tmp.path() / "img_7").native());
}

TEST(ScanAndPair, AMissingRootFailsNamingTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "gone";
  const auto photos = scan_and_pair(root);
  ASSERT_FALSE(photos.has_value());
  // The root stands twice: first as the scan that failed, then as the path the operation failed
  // on. In the next test the two differ.
  EXPECT_EQ(photos.error().to_string(),
            "scan " + root.native() + ": IO error for operation on " + root.native() + ": No such file or directory");
}

TEST(ScanAndPair, AnUnreadableSubFolderFailsTheWholeScan) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  touch(root / "IMG_1.JPG");
  touch(root / "a" / "b" / "locked" / "IMG_2.JPG");
  // Locked only after the file inside it was made, since a caller without root's rights couldn't
  // create it afterwards.
  fs::permissions(root / "a" / "b" / "locked", fs::perms::none);
  // Root reads every folder, so the scan runs as "nobody" in a child.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path. Returning would run TempDir's destructor and the
  // remaining tests a second time, in a copy of the process.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because after giving up the user id the process may no longer change
    // its groups. Exit code 2 makes the parent's status check fail if the ids can't be changed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const auto photos = scan_and_pair(root);
    const std::string text = photos ? "ok" : photos.error().to_string();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // With the parent's own writing end closed, read returns 0 once the child has exited. Reading
  // comes before waitpid so that the child can't get stuck on a full pipe.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path locked = root / "a" / "b" / "locked";
  EXPECT_EQ(text, "scan " + root.native() + ": IO error for operation on " + locked.native() + ": Permission denied");
}

TEST(PairKey, NamesTheFilesOwnFolderKeepingItsCaseAndLowerCasesTheStem) {
  // Lower-casing follows Unicode, not single bytes. In the Greek row the same capital, CE A3,
  // becomes CF 83 at the start of the word and CF 82 at its end. A byte that is not valid UTF-8
  // becomes EF BF BD, in the folder as well as in the stem.
  const std::pair<std::string, std::string> cases[] = {
      {"/r/IMG_0001.CR2", "/r/img_0001"},
      {"/r/Day 1/IMG_0001.CR2", "/r/Day 1/img_0001"},
      {"/r//Day 1/./x/IMG.JPG", "/r/Day 1/x/img"},  // doubled separators and "." do not count
      {"/IMG.JPG", "/img"},                        // the file-system root
      {"IMG.JPG", "/img"},                         // a bare name
      {"/r/\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3.JPG", "/r/\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},
      {"/r\xFE/IMG_\xFF.CR2", "/r\xEF\xBF\xBD/img_\xEF\xBF\xBD"},
  };
  for (const auto& [file, key] : cases) EXPECT_EQ(pair_key(file), key) << file;
}

TEST(PairKey, AMovedKeyTakesTheNewFolderAndKeepsItsOwnPart) {
  // The folder comes from the new file and the last part from the old key. Building the key afresh
  // from "/b/IMG_0001.TIF" would give "/b/img_0001" and lose the ".tif" that sets this photo
  // apart.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/a/card/img_0042", "/b/card/IMG_0042.JPG", "/b/card/img_0042"},
      {"/a/img_0001.tif", "/b/IMG_0001.TIF", "/b/img_0001.tif"},  // a TIFF's own key keeps its extension
      {"Day 1/img_1", "/shoot/Day 1/IMG_1.CR2", "/shoot/Day 1/img_1"},  // a key relative to a scan root
      {"img_1", "/x/IMG_1.CR2", "/x/img_1"},
  };
  for (const auto& [key, file, moved] : cases) EXPECT_EQ(pair_key_moved(key, file), moved) << key;
}

// What the key is for: the same files give the same photographs whichever
// folder holding them is scanned, and same-named files of two folders never
// share one.
TEST(ScanAndPair, KeysDoNotDependOnTheFolderScanned) {
  TempDir tmp;
  const fs::path cards = tmp.path() / "cards";
  touch(cards / "card1" / "IMG_0042.JPG");
  touch(cards / "card1" / "IMG_0042.CR2");
  touch(cards / "card1" / "IMG_0043.JPG");
  touch(cards / "card2" / "IMG_0042.JPG");
  auto keys = [](const fs::path& root) {
    std::set<std::pair<std::string, std::string>> out;  // key, file names
    auto photos = scan_and_pair(root);
    // A fatal assertion can't be used in a lambda that returns a value, so a failed scan is
    // recorded here and then read as an empty list.
    EXPECT_TRUE(photos.has_value());
    for (const auto& p : photos.value_or(std::vector<PendingPhoto>{})) {
      out.insert({p.pair_key, (p.raw_path ? p.raw_path->filename().native() : "-") + " " +
                                  (p.jpeg_path ? p.jpeg_path->filename().native() : "-")});
    }
    return out;
  };
  const auto card1 = keys(cards / "card1");
  const auto card2 = keys(cards / "card2/");
  const auto both = keys(cards);
  EXPECT_EQ(card1, (std::set<std::pair<std::string, std::string>>{
                       {(cards / "card1" / "img_0042").native(), "IMG_0042.CR2 IMG_0042.JPG"},
                       {(cards / "card1" / "img_0043").native(), "- IMG_0043.JPG"}}));
  EXPECT_EQ(card2, (std::set<std::pair<std::string, std::string>>{
                       {(cards / "card2" / "img_0042").native(), "- IMG_0042.JPG"}}));
  // The two cards have an IMG_0042.JPG each. Scanning their parent must give three entries,
  // exactly the two cards' results put together, with neither merged into the other.
  auto apart = card1;
  apart.insert(card2.begin(), card2.end());
  EXPECT_EQ(both, apart);
}

}  // namespace
}  // namespace lx_core::ingest
