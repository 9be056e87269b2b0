/*
 * Builds small photo folders on disk, runs pair discovery over them and compares the
 * source-to-finished pairs, and their order, with written-out expectations. Tests lay out files
 * with touch(), call discover() on one tree or on separate source and finals folders, and turn the
 * candidates into text with described(). The failure tests check the error text instead, since
 * callers see it as a whole sentence. Each test makes its own ScratchDir, so no files carry over
 * between tests.
 */
#include "lx_image/learn/pairs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace lx_image::learn::pairs {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Empty files at the given paths under `root`.
void touch(const fs::path& root, std::initializer_list<std::string_view> files) {
  for (std::string_view f : files) {
    const fs::path p = root / f;
    // An ofstream creates no folders, so the parents must exist first; a folder left by an earlier
    // entry in the list is accepted.
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // discovery runs. One zero byte is enough because pairing here rests on names, not on
    // decodable images.
    std::ofstream(p).put('\0');
  }
}

// Each candidate as "source > finished [sibling]" relative to `root`.
std::vector<std::string> described(const std::vector<PairCandidate>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const PairCandidate& c : found) {
    // Relative text keeps the expectations independent of where the scratch folder lies.
    // fs::relative resolves symbolic links, so a path reached through a link prints as its target.
    std::string s = fs::relative(c.source, root).string() + " > " + fs::relative(c.finished, root).string();
    if (c.sibling_jpeg) s += " [" + fs::relative(*c.sibling_jpeg, root).string() + "]";
    out.push_back(std::move(s));
  }
  return out;
}

// One row of the table: the files to create and the exact pairs expected, in order. The
// initializer_list only refers to its strings, so rows belong directly in the array's braces,
// which keep them alive as long as the array.
struct OneTreeCase {
  const char* name;
  std::initializer_list<std::string_view> files;
  std::vector<std::string> expected;
};

// The rows fix who wins when several files fit. A JPEG beside a RAW with the same stem is its
// sibling, not its export, yet IMG_10.JPG still pairs with IMG_1.CR2 because "img_1" is a prefix
// of "img_10". Of two longer names the shorter wins, and with equal names in a/ and b/ the first
// path does.
TEST(PairDiscovery, OneTreeExamples) {
  const OneTreeCase cases[] = {
      {"an export in a subfolder, the camera JPEG beside",
       {"IMG_0042.CR3", "IMG_0042.JPG", "export/IMG_0042.jpg"},
       {"IMG_0042.CR3 > export/IMG_0042.jpg [IMG_0042.JPG]"}},
      {"the shortest extension of the name",
       {"IMG_0042.CR3", "IMG_0042-Edit.jpg", "IMG_0042-Edit-bw.jpg"},
       {"IMG_0042.CR3 > IMG_0042-Edit.jpg"}},
      {"only the camera JPEG", {"IMG_0042.CR3", "IMG_0042.JPG"}, {}},
      {"a JPEG source without RAW", {"IMG_0050.jpg", "IMG_0050-Edit.jpg"}, {"IMG_0050.jpg > IMG_0050-Edit.jpg"}},
      {"a plain byte prefix", {"IMG_1.CR2", "IMG_10.CR2", "IMG_10.JPG"}, {"IMG_1.CR2 > IMG_10.JPG"}},
      {"one RAW exported into two folders",
       {"raw/IMG_7.NEF", "a/IMG_7.jpg", "b/IMG_7.jpg"},
       {"raw/IMG_7.NEF > a/IMG_7.jpg"}},
      {"capital extensions count, case of the stem does not",
       {"IMG_0042.Cr3", "out/img_0042.JPEG"},
       {"IMG_0042.Cr3 > out/img_0042.JPEG"}},
      {"a dot file has no extension; .hidden.jpg has the key .hidden",
       {".jpg", ".hidden.jpg", ".hidden-edit.jpg"},
       {".hidden.jpg > .hidden-edit.jpg"}},
  };
  for (const OneTreeCase& c : cases) {
    // A fresh folder per row; otherwise the IMG_0042 files of one row would pair with those of the
    // next.
    ScratchDir dir;
    touch(dir.path(), c.files);
    auto found = discover(dir.path(), std::nullopt);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(described(*found, dir.path()), c.expected) << c.name;
  }
}

// Two sources share the stem IMG_1: fin/b takes the one from src/b, the folder of the same name,
// and fin/x gets the remaining src/a. The results follow the finished paths, with "IMG_2.jpg"
// before "b" because capitals sort before small letters.
TEST(PairDiscovery, FinalsFolderExamples) {
  ScratchDir dir;
  touch(dir.path(), {"src/a/IMG_1.CR2", "src/b/IMG_1.CR2", "src/IMG_2.jpg", "src/c/IMG_3.NEF", "src/c/IMG_3.JPG",
                     "fin/b/IMG_1.jpg", "fin/x/IMG_1.jpg", "fin/IMG_2.jpg", "fin/IMG_3.jpg", "fin/IMG_3-bw.jpg"});
  auto found = discover(dir.path() / "src", dir.path() / "fin");
  ASSERT_TRUE(found.has_value());
  // The extra parentheses keep the commas of the list inside one macro argument.
  EXPECT_EQ(described(*found, dir.path()),
            (std::vector<std::string>{"src/IMG_2.jpg > fin/IMG_2.jpg", "src/c/IMG_3.NEF > fin/IMG_3.jpg [src/c/IMG_3.JPG]",
                                      "src/b/IMG_1.CR2 > fin/b/IMG_1.jpg", "src/a/IMG_1.CR2 > fin/x/IMG_1.jpg"}));

  // The source folder as its own finals: every camera JPEG with its RAW.
  auto itself = discover(dir.path() / "src", dir.path() / "src");
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(described(*itself, dir.path()),
            (std::vector<std::string>{"src/c/IMG_3.NEF > src/c/IMG_3.JPG"}));
}

TEST(PairDiscovery, FilesAreFoundFifteenLevelsDownAndNoDeeper) {
  ScratchDir dir;
  std::string fifteen, sixteen;
  for (int i = 0; i < 15; ++i) fifteen += "d/";
  // A.jpg lies inside the fifteenth nested folder and is found; B.jpg is one folder further down,
  // so B.CR2 stays without a pair.
  sixteen = fifteen + "e/";
  touch(dir.path(), {"A.CR2", "B.CR2"});
  touch(dir.path(), {fifteen + "A.jpg", sixteen + "B.jpg"});
  auto found = discover(dir.path(), std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(described(*found, dir.path()), std::vector<std::string>{"A.CR2 > " + fifteen + "A.jpg"});
}

TEST(PairDiscovery, LinksAreNeverFollowed) {
  ScratchDir dir;
  touch(dir.path(), {"real/IMG_1.CR2", "out/IMG_1.jpg", "out/IMG_2.jpg"});
  // If this link counted as a source, its stem would match out/IMG_2.jpg and a second pair would
  // appear.
  fs::create_symlink(dir.path() / "real" / "IMG_1.CR2", dir.path() / "IMG_2.CR2");
  fs::create_directory_symlink(dir.path() / "out", dir.path() / "linked");
  auto found = discover(dir.path(), std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(described(*found, dir.path()), std::vector<std::string>{"real/IMG_1.CR2 > out/IMG_1.jpg"});
}

TEST(PairDiscovery, FoldersThatAreNoneAreRefused) {
  ScratchDir dir;
  touch(dir.path(), {"file.CR2"});
  auto missing = discover(dir.path() / "nope", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), (dir.path() / "nope").string() + " is not a folder");
  auto file = discover(dir.path(), dir.path() / "file.CR2");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().to_string(), (dir.path() / "file.CR2").string() + " is not a folder");
}

// A root with a NUL inside once listed the folder before the NUL while each
// entry kept it, so every file was taken for a folder and the walk never
// ended; it is no folder.
TEST(PairDiscovery, ARootWithANulInsideIsNoFolder) {
  ScratchDir dir;
  touch(dir.path(), {"IMG_1.CR2", "IMG_2.CR2", "out/IMG_1.jpg"});
  // The explicit length of 2 keeps the NUL and the "z"; built from the bare literal, the string
  // would end before the NUL and name the real folder.
  const fs::path hostile(dir.path().native() + std::string("\0z", 2));
  for (const auto& [sources, finals] : {std::pair<fs::path, std::optional<fs::path>>{hostile, std::nullopt},
                                        {dir.path(), hostile}}) {
    auto found = discover(sources, finals);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().to_string(), dir.path().string() + std::string("\0z", 2) + " is not a folder");
  }
  auto walked = walk(hostile, std::vector<std::string_view>{"cr2"});
  ASSERT_FALSE(walked.has_value());
}

// Every walk stops at its limits with a sentence saying which: the entries
// read (of every kind, across the walks of one discovery), the time, and the
// caller's cancel.
TEST(PairDiscovery, WalksStopAtTheirLimits) {
  ScratchDir dir;
  touch(dir.path(), {"a/IMG_1.CR2", "a/IMG_2.CR2", "b/IMG_1.jpg", "b/IMG_2.jpg", "b/notes.txt"});
  const std::string root = dir.path().string();
  // Changes the entry limit alone, so each case below can stop for one reason only.
  auto entries = [](std::size_t n) {
    WalkLimits l;
    l.max_entries = n;
    return l;
  };
  WalkLimits no_time;
  no_time.max_time = std::chrono::milliseconds(0);
  WalkLimits cancelled;
  cancelled.cancelled = [] { return true; };
  struct Case {
    const char* name;
    WalkLimits limits;
    std::string error;  // empty: the pairs are found
  };
  const Case cases[] = {
      {"enough room", entries(7), ""},
      {"one entry short", entries(6),
       root + " holds more than 6 files and folders; pairs are looked for among at most that many, so choose a "
              "smaller folder"},
      {"no time", no_time,
       "looking for pairs under " + root + " took longer than 0 seconds; choose a smaller folder"},
      {"cancelled", cancelled, "job cancelled"},
  };
  for (const Case& c : cases) {
    auto found = discover(dir.path(), std::nullopt, c.limits);
    if (c.error.empty()) {
      // The error is streamed only when the assertion fails, which is the only time the result
      // holds one.
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().to_string();
      EXPECT_EQ(found->size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error().to_string(), c.error) << c.name;
    }
  }
  // A finals folder's walk draws on the same budget as the sources'.
  auto with_finals = discover(dir.path() / "a", dir.path() / "b", entries(4));
  ASSERT_FALSE(with_finals.has_value());
  EXPECT_EQ(with_finals.error().to_string(),
            (dir.path() / "b").string() +
                " holds more than 4 files and folders; pairs are looked for among at most that many, so choose a "
                "smaller folder");
}

TEST(PairDiscovery, PathOrderIsByComponent) {
  // By plain bytes "a-b" would come first, as '-' is below '/'. By component, "a" is compared with
  // "a-b" and is smaller as its prefix.
  EXPECT_TRUE(path_less("a/b", "a-b"));   // '/' separates before any byte compares
  EXPECT_TRUE(path_less("a", "a/b"));
  EXPECT_FALSE(path_less("a/b", "a"));
  EXPECT_EQ(stem_key("/x/IMG_0042.CR3"), "img_0042");
  // Lowercasing reaches beyond ASCII, so accented names also match regardless of case.
  EXPECT_EQ(stem_key("ÉTÉ.jpg"), "été");
}

}  // namespace
}  // namespace lx_image::learn::pairs
