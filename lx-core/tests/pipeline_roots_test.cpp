#include "lx_core/pipeline/roots.hpp"

#include <gtest/gtest.h>

namespace lx_core::pipeline {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.native());
  return out;
}

TEST(MinimalRoots, KeepsOnlyOutermostFoldersInComponentOrder) {
  const std::pair<std::vector<fs::path>, std::vector<std::string>> cases[] = {
      {{"/a/b", "/a", "/c/d", "/a"}, {"/a", "/c/d"}},
      {{"/photos", "/photos2"}, {"/photos", "/photos2"}},
      {{"/a-b", "/a/b"}, {"/a/b", "/a-b"}},
      {{}, {}},
      {{"/only/"}, {"/only/"}},
      {{"/shoot/day1/raw", "/shoot/day1/"}, {"/shoot/day1/"}},  // a trailing separator does not matter
      {{"/b", "/a"}, {"/a", "/b"}},
      {{"/x/../y", "/x"}, {"/x"}},  // ".." is a component, not resolved
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(texts(minimal_roots(in)), out);
}

TEST(IngestRoot, GoesUpOnceForEachFolderOfTheKey) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"/photos/2024/trip/day1/IMG_1.CR3", "trip/day1/img_1", "/photos/2024"},
      {"/photos/2024/IMG_1.CR3", "/img_1", "/photos/2024"},
      {"/photos/2024/trip//day1/IMG_1.CR3", "trip//day1/img_1", "/photos/2024"},
      {"/a/IMG_1.CR3", "x/y/img_1", std::nullopt},  // more folders in the key than parents
      {"/IMG_1.CR3", "x/img_1", std::nullopt},
      {"/a/b/IMG_1.CR3", "b/img_1", "/a"},
      {"IMG_1.CR3", "/img_1", ""},
      {"", "/img_1", std::nullopt},
  };
  for (const auto& [file, key, root] : cases) {
    const auto got = ingest_root(file, key);
    ASSERT_EQ(got.has_value(), root.has_value()) << file << " " << key;
    if (got) {
      EXPECT_EQ(got->native(), *root) << file << " " << key;
    }
  }
}

}  // namespace
}  // namespace lx_core::pipeline
