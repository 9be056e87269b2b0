/*
 * Checks how a path string is split into components and how its name, stem, extension, parent,
 * order and prefix agree with that split, then how text is lower-cased. The larger sets of checks
 * run from tables and print the input on failure. No test creates a file, so the paths need not
 * exist, and the tests share no state.
 */
#include "lx_core/paths.hpp"

#include <gtest/gtest.h>

#include "lx_core/text.hpp"

namespace lx_core::paths {
namespace {

namespace fs = std::filesystem;

// A null file_name means the path ends in no usable name. The loop then skips the split, so stem
// and extension do not count in such rows.
struct NameCase {
  std::string path;
  std::optional<std::string> file_name;
  std::string stem;
  std::optional<std::string> extension;
};

TEST(Paths, FileNameStemAndExtensionFollowTheNameRulesNotTheLibrarys) {
  const NameCase cases[] = {
      {"/a/IMG_0001.CR2", "IMG_0001.CR2", "IMG_0001", "CR2"},
      {"/a/b.jpg/", "b.jpg", "b", "jpg"},  // a trailing separator does not hide the name
      {"a//b.jpg", "b.jpg", "b", "jpg"},
      {"x.", "x.", "x", ""},  // an empty extension, not "."
      {"README", "README", "README", std::nullopt},
      {".DS_Store", ".DS_Store", ".DS_Store", std::nullopt},
      {".cr2", ".cr2", ".cr2", std::nullopt},
      {"._IMG_0001.CR2", "._IMG_0001.CR2", "._IMG_0001", "CR2"},
      {"archive.tar.jpg", "archive.tar.jpg", "archive.tar", "jpg"},
      {"..", std::nullopt, "", std::nullopt},
      {"/", std::nullopt, "", std::nullopt},
      {"/a/.", "a", "a", std::nullopt},
      {"./.", std::nullopt, "", std::nullopt},  // a leading "." is no name
      {"a/././/", "a", "a", std::nullopt},
      {"/.", std::nullopt, "", std::nullopt},
      {"x/..", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto name = file_name(c.path);
    EXPECT_EQ(name, c.file_name) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.file_name) << c.path;
    // The name is the last of the path's components.
    const auto parts = components(c.path);
    // A name must exist exactly when the last component is a Normal one: "/" and "x/.." do have
    // components, but they end in the root or in "..", so they give no name.
    EXPECT_EQ(name.has_value(), !parts.empty() && parts.back().kind == ComponentKind::Normal) << c.path;
    if (!name) continue;
    EXPECT_EQ(*name, parts.back().name) << c.path;
    const auto split = split_name(*name);
    EXPECT_EQ(split.stem, c.stem) << c.path;
    // Null and empty differ here: "README" has no dot and gives null, while "x." gives an empty
    // extension.
    EXPECT_EQ(split.extension, c.extension) << c.path;
  }
}

TEST(Paths, ComponentsIgnoreRepeatedSeparatorsAndInnerDotsButKeepDotDot) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/a/b", {"/", "a", "b"}},
      {"/a//b/", {"/", "a", "b"}},
      {"//a/./b/.", {"/", "a", "b"}},
      {"./a/../b", {".", "a", "..", "b"}},
      {"a/./b", {"a", "b"}},
      {"", {}},
  };
  for (const auto& [path, expected] : cases) {
    std::vector<std::string> names;
    for (const auto& c : components(path)) names.push_back(c.name);
    EXPECT_EQ(names, expected) << path;
  }
  EXPECT_TRUE(equal("/a//b/", "/a/b"));
  // ".." is kept, not resolved: "/a/../b" has four components and "/b" has two.
  EXPECT_FALSE(equal("/a/../b", "/b"));
  EXPECT_FALSE(equal("a/b", "/a/b"));
}

TEST(Paths, ParentDropsTheLastComponentAndRunsOutAtTheRoot) {
  // A bare name has the empty path as its parent and the empty path has none, so climbing from
  // "x.jpg" ends after one step.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b/x.jpg", "/a/b"}, {"/a/b/", "/a"},  {"/a", "/"},       {"/", std::nullopt},
      {"x.jpg", ""},          {"", std::nullopt}, {"a/..", "a"}, {"./x", "."},
  };
  for (const auto& [path, expected] : cases) {
    const auto p = parent(path);
    ASSERT_EQ(p.has_value(), expected.has_value()) << path;
    if (p) {
      EXPECT_EQ(p->native(), *expected) << path;
    }
  }
}

TEST(Paths, OrderIsComponentWiseSoAFolderSortsBeforeItsSiblingsWithLongerNames) {
  EXPECT_TRUE(compare("/a/b", "/a-b") < 0);  // plain text order would put "-" before "/"
  EXPECT_TRUE(compare("/a", "/a/b") < 0);
  EXPECT_TRUE(compare("/z", "a") < 0);  // the root before any name
  EXPECT_TRUE(compare("/a/b/", "/a//b") == 0);
  // Case is not folded: "B" is byte 0x42 and "a" is 0x61.
  EXPECT_TRUE(compare("/a/B", "/a/a") < 0);
  // 0xC3 is 195 and sorts after "z" at 122; read as a signed char it would be -61 and sort first.
  EXPECT_TRUE(compare("/a/z", "/a/\xC3\xA9") < 0);  // bytes compare unsigned
}

TEST(Paths, StartsWithComparesWholeComponents) {
  EXPECT_TRUE(starts_with("/photos/day1", "/photos"));
  EXPECT_TRUE(starts_with("/photos/", "/photos"));
  EXPECT_TRUE(starts_with("/photos", "/photos//"));
  EXPECT_FALSE(starts_with("/photos2", "/photos"));
  EXPECT_FALSE(starts_with("/photos", "/photos/day1"));
  // The empty prefix has no components, so there is nothing that could fail to match.
  EXPECT_TRUE(starts_with("/anything", ""));
}

TEST(TextLower, LowerCasesTheWholeOfUnicodeWhateverTheLocale) {
  // Lower-casing can change the length: the two bytes of U+0130 become three, and the three bytes
  // of the Kelvin sign become one. The last sigma takes its final form because it ends the word,
  // while the first takes the ordinary one.
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001", "img_0001"},
      {"\xC3\x85RHUS", "\xC3\xA5rhus"},                                    // ÅRHUS
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},  // ΣΟΦΟΣ: final ς
      {"\xC4\xB0", "i\xCC\x87"},                                          // İ grows to i + combining dot
      {"\xE2\x84\xAA", "k"},                                              // KELVIN SIGN
      {"A\xFF", "a\xEF\xBF\xBD"},                                         // not UTF-8: replaced
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::to_lower(in), out) << in;
}

}  // namespace
}  // namespace lx_core::paths
