#include "quillmere_lib/shell/painting.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace quillmere_lib::shell {
namespace {

using quillmere_lib::testing::TempDir;

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    std::vector<const char*> names;
    bool gpu;
  };
  // A display controller alone ("card0", the simple frame buffer of a
  // virtual machine) draws nothing itself. Plain files stand in for the
  // device nodes: only the names count.
  const std::vector<Case> cases = {{{"card0", "renderD128"}, true}, {{"renderD129"}, true}, {{"card0"}, false}, {{}, false}};
  for (const Case& c : cases) {
    TempDir dri;
    std::filesystem::create_directories(dri.path() / "by-path");
    for (const char* n : c.names) quillmere_lib::testing::put_file(dri.path() / n, "");
    EXPECT_EQ(has_render_node(dri.path()), c.gpu) << (c.names.empty() ? "no devices" : c.names.back());
  }
}

TEST(RenderNode, AMachineWithoutTheFolderHasNoGpu) {
  TempDir dri;
  EXPECT_FALSE(has_render_node(dri.path() / "dri"));
}

}  // namespace
}  // namespace quillmere_lib::shell
