#include "lx_core/files.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "pipeline_fixtures.hpp"

namespace lx_core::files {
namespace {

namespace fs = std::filesystem;
using pipeline::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int io_errno(const Error& e) {
  const auto* io = e.get_if<Error::Io>();
  return io ? io->source.value() : 0;
}

TEST(CreateFile, WritesANewFileButNeverReplacesWhatIsThere) {
  TempDir dir;
  const fs::path target = dir.path() / "a.jpg";
  ASSERT_TRUE(create_file(target, "first"));
  EXPECT_EQ(*read_file(target), "first");

  fs::create_directory(dir.path() / "folder.jpg");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.jpg");
  for (const char* taken : {"a.jpg", "folder.jpg", "dangling.jpg"}) {
    auto r = create_file(dir.path() / taken, "second");
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(io_errno(r.error()), EEXIST) << taken;
  }
  EXPECT_EQ(*read_file(target), "first");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "nothing is written through a link";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.jpg", "dangling.jpg", "folder.jpg"}));
}

TEST(ReplaceFile, ReplacesALinkItselfNotWhatItPointsTo) {
  TempDir dir;
  ASSERT_TRUE(replace_file(dir.path() / "source.raw", "camera"));
  fs::create_symlink(dir.path() / "source.raw", dir.path() / "out.jpg");
  ASSERT_TRUE(replace_file(dir.path() / "out.jpg", "export"));
  EXPECT_EQ(*read_file(dir.path() / "source.raw"), "camera");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out.jpg"));
  EXPECT_EQ(*read_file(dir.path() / "out.jpg"), "export");
}

TEST(Writers, NamesNearTheSystemsLimitStillGetATemporaryBeside) {
  TempDir dir;
  const std::string longest(255, 'x');
  for (auto write : {&replace_file, &create_file}) {
    const fs::path target = dir.path() / (longest.substr(0, 250) + (write == &create_file ? ".a" : ".b"));
    auto r = (*write)(target, "bytes", Durability::Derived);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*read_file(target), "bytes");
  }
  // A name past the limit fails as the system says, leaving nothing behind.
  auto r = create_file(dir.path() / (longest + "y"), "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_errno(r.error()), ENAMETOOLONG);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

TEST(Writers, AFailedWriteLeavesNoTemporaryAndNoFile) {
  TempDir dir;
  for (auto write : {&replace_file, &create_file}) {
    testing::set_write_probe([](testing::WriteStep step) { return step == testing::WriteStep::HalfWritten ? ENOSPC : 0; });
    auto r = (*write)(dir.path() / "out.tif", std::string(1000, 'z'), Durability::Derived);
    testing::set_write_probe(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_errno(r.error()), ENOSPC);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

}  // namespace
}  // namespace lx_core::files
