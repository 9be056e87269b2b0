// The version has one source, the project version in CMake; everything that
// shows it must show that one.
#include "quillmere_lib/version.hpp"

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_core/json.hpp"
#include "quillmere_lib/shell/context.hpp"

namespace quillmere_lib {
namespace {

TEST(Version, ThePagesPackageAndTheShellCarryTheProjectVersion) {
  ASSERT_FALSE(kVersion.empty());
  auto text = lx_core::files::read_file(QUILLMERE_SOURCE_DIR "/ui/package.json");
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  auto package = lx_core::json::parse(*text);
  ASSERT_TRUE(package.has_value());
  const lx_core::json::Value* version = package->find("version");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(version->if_string(), nullptr);
  EXPECT_EQ(*version->if_string(), kVersion) << "ui/package.json disagrees with the project version";

  const shell::AppContext context = shell::build_context({});
  EXPECT_EQ(context.identity.version, kVersion);
  EXPECT_EQ(context.identity.product_name, kProductName);
}

}  // namespace
}  // namespace quillmere_lib
