/*
 * Checks that minimal_roots drops repeated folders and those inside another, and sorts the rest.
 */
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
  // Whole components are compared, not characters: /photos2 is not inside /photos, and /a/b comes
  // before /a-b because "a" sorts before "a-b", although '-' precedes '/' in ASCII.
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

}  // namespace
}  // namespace lx_core::pipeline
