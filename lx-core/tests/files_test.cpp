/*
 * These tests run the two file writers, create_file and replace_file, against real temporary
 * folders. Results are judged by reading the bytes back, by the errno carried in the returned
 * error and by a sorted listing of the folder, in which a leftover temporary would show as an
 * extra name. Broken writes are staged through a write probe, which can fail a step or kill the
 * process in the middle of it.
 */
#include "lx_core/files.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Gives 0 for an error that is not an I/O one, so a comparison with EEXIST or ENOSPC fails plainly
// instead of reading through a null pointer.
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
  // The link's target does not exist, so an existence check that follows links would call this
  // name free.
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
  // 255 bytes is the usual limit for one name. The targets below have 250 + 2 = 252, which fit,
  // but the same name with a process id and ".tmp" added would not.
  const std::string longest(255, 'x');
  for (auto write : {&replace_file, &create_file}) {
    const fs::path target = dir.path() / (longest.substr(0, 250) + (write == &create_file ? ".a" : ".b"));
    // Durability is passed here because default arguments do not apply through a function pointer.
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
    // A non-zero return makes that step fail with the given errno; 0 lets the write go on.
    testing::set_write_probe([](testing::WriteStep step) { return step == testing::WriteStep::HalfWritten ? ENOSPC : 0; });
    auto r = (*write)(dir.path() / "out.tif", std::string(1000, 'z'), Durability::Derived);
    // Cleared before the assertion, since a failed ASSERT leaves the test at once and the probe
    // would stay set for later ones.
    testing::set_write_probe(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_errno(r.error()), ENOSPC);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

// A process killed half-way through a write leaves its temporary; the next
// process to write into that folder removes it, and only the temporaries of
// processes that have ended.
TEST(Writers, AKilledWritesTemporaryIsGoneAfterTheNextProcessWritesThere) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::set_write_probe([](testing::WriteStep step) {
      if (step == testing::WriteStep::HalfWritten) ::kill(::getpid(), SIGKILL);
      return 0;
    });
    (void)replace_file(dir.path() / "settings.json", std::string(1000, 's'), Durability::Kept);
    ::_exit(0);
  }
  int status = 0;
  // Until it is reaped, the killed child is a zombie whose process id still exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with(fmt::format(".settings.json.{}-", child)) && left[0].ends_with(".tmp")) << left[0];

  // Not ours, or a living process's (process 1 outlives the test).
  const std::vector<std::string> others = {".library.json.1-0.tmp", ".notes.tmp", ".x.abc-1.tmp", ".y.2-.tmp"};
  // Only the first name carries a whole process id and number.
  for (const auto& name : others) ASSERT_TRUE(replace_file(dir.path() / name, "kept"));
  // Those writes were this process's first into the folder: the killed
  // write's temporary went with the first of them.
  std::vector<std::string> want = others;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);
}

}  // namespace
}  // namespace lx_core::files
