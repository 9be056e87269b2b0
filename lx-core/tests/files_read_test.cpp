#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "catalog_fixture.hpp"
#include "lx_core/files.hpp"

namespace lx_core::files {
namespace {

using catalog::testing::TempDir;

int errno_of(const Error& e) {
  const auto* io = e.get_if<Error::Io>();
  return io ? io->source.value() : 0;
}

// Only regular files are read: a folder, a named pipe (which would block a
// plain open until a writer came) and a device are refused at once, each
// with its own system error naming the path.
TEST(ReadFile, RegularFilesAreReadAndAnythingElseIsRefusedAtOnce) {
  TempDir dir;
  const auto file = dir.path() / "bytes.bin";
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
  const auto pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  auto read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("a\0b", 3));
  auto opened = open_regular(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 3u);
  EXPECT_GE(opened->fd(), 0);

  const struct {
    std::filesystem::path path;
    int err;
  } refused[] = {
      {dir.path() / "missing", ENOENT},
      {dir.path(), EISDIR},
      {pipe, EINVAL},
      {"/dev/null", EINVAL},
  };
  for (const auto& c : refused) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(errno_of(r.error()), c.err) << c.path;
    EXPECT_NE(r.error().to_string().find(c.path.string()), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(open_regular(c.path)) << c.path;
  }
}

}  // namespace
}  // namespace lx_core::files
