/*
 * Runs the start-up checks against real folders on disk and a fake host. The fixture gives each
 * test its own root folder, which the tests fill before calling check_data_dir, read_window_ground
 * or the whole setup_step. For setup_step, control goes in through SetupOptions, whose callbacks
 * record the paths handed over or inject a failure. Results are read back from the host's windows
 * and dialogs, the captured log and the folder itself.
 */
#include "quillmere_lib/setup.hpp"

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_host.hpp"
#include "quillmere_lib/preflight.hpp"

namespace quillmere_lib {
namespace {

namespace fs = std::filesystem;

class SetupStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at once, and the test name separates the tests
    // of one run.
    root = fs::temp_directory_path() / ("quillmere-setup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left this folder behind; its files would
    // upset tests that count what is in it.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  // Runs after a failed ASSERT or a skip as well, so early returns in a test leave no folder
  // behind.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(SetupStep, DataDirectoryIsCreatedAndProvedWritable) {
  const fs::path dir = root / "a" / "b" / "Quillmere";
  ASSERT_TRUE(check_data_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".quillmere-write-probe"));  // the probe comes and goes

  // A regular file as a parent makes creation fail with "Not a directory" even for root, whom
  // permission bits would not stop.
  std::ofstream(root / "file") << "x";
  auto blocked = check_data_dir(root / "file" / "Quillmere");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (root / "file" / "Quillmere").string() + " could not be created: Not a directory");

  // sysfs exists and refuses new files even to root.
  auto read_only = check_data_dir("/sys");
  ASSERT_FALSE(read_only);
  EXPECT_TRUE(read_only.error().starts_with("/sys is not writable: ")) << read_only.error();
}

TEST_F(SetupStep, AFolderInASharedPlaceIsRefusedWhenItIsNotTheUsers) {
  const fs::path shared = root / "tmp";
  fs::create_directories(shared);
  // Open to all plus sticky is mode 1777, the usual mode of /tmp; this is what makes the parent
  // count as shared.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // Someone else's folder (chown needs root, which the tests run as).
  fs::create_directories(shared / "Quillmere");
  // Only a privileged process may give a folder away, so elsewhere the test is skipped rather than
  // failed.
  if (::chown((shared / "Quillmere").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to another user here";
  auto theirs = check_data_dir(shared / "Quillmere");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), (shared / "Quillmere").string() + " belongs to another user of this machine");
  // A link planted there is refused too, even to the user's own folder.
  fs::create_directories(root / "mine");
  fs::create_directory_symlink(root / "mine", shared / "Linked");
  EXPECT_FALSE(check_data_dir(shared / "Linked"));
  // The user's own folder there is fine, and so is someone else's folder in a place that is not shared.
  EXPECT_TRUE(check_data_dir(shared / "Own"));
  fs::create_directories(root / "private" / "Quillmere");
  ASSERT_EQ(::chown((root / "private" / "Quillmere").c_str(), 65534, 65534), 0);
  // Same foreign owner as the refused folder above; only the parent's mode differs.
  EXPECT_TRUE(check_data_dir(root / "private" / "Quillmere"));
}

TEST_F(SetupStep, WindowGroundIsReadOnlyWhenItIsAColour) {
  struct Case {
    const char* text;
    std::optional<shell::Rgba> expected;
  };
  const Case cases[] = {
      {"#1a2b3c\n", shell::Rgba{0x1a, 0x2b, 0x3c, 255}},
      {"  #ffffff  ", shell::Rgba{255, 255, 255, 255}},
      {"not a colour", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read back.
    std::ofstream(root / "window-ground", std::ios::trunc) << c.text;
    EXPECT_EQ(read_window_ground(root), c.expected) << c.text;
  }
  // A missing file must give the same empty result as unreadable text.
  fs::remove(root / "window-ground");
  EXPECT_EQ(read_window_ground(root), std::nullopt);
}

// Each name in `dir` that the one file writer gives its temporaries.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(name);
  }
  // Directory iteration has no fixed order; sorting lets callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes killed half-way leave their temporaries in the data folder; the
// start-up removes them, and never a file that only looks alike: a user's
// hidden file, a living process's temporary, a folder of that name.
TEST_F(SetupStep, TemporariesOfInterruptedWritesAreSweptAtStartUp) {
  ASSERT_TRUE(testing::kill_mid_write(root / "settings.json"));
  // Proves there is something to sweep, otherwise the final comparison could pass without any
  // removal.
  ASSERT_EQ(temporaries_in(root).size(), 1u);
  const std::vector<std::string> kept = {".notes.tmp", ".settings.json.1-0.tmp"};  // process 1 outlives the test
  for (const std::string& name : kept) std::ofstream(root / name) << "kept";
  // The number is above the highest process id Linux allows, so no living process protects this
  // entry; it stays only because it is a folder.
  fs::create_directory(root / ".library.json.999999999-0.tmp");

  auto host = std::make_shared<testing::FakeHost>();
  host->windows["main"] = {};
  SetupOptions options;
  options.data_dir = root;
  options.show_wait = std::chrono::hours(1);
  setup_step(shell::Handle(host), options);
  std::vector<std::string> want = kept;
  want.push_back(".library.json.999999999-0.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(temporaries_in(root), want);
}

// Thrown by the exit callback so that control leaves setup_step at once, as it would if the
// process ended, and carries the status to the test.
struct Exited {
  int status;
};

TEST_F(SetupStep, AppliesTheGroundToEveryWindowAndBuildsTheState) {
  auto host = std::make_shared<testing::FakeHost>();
  host->windows["main"] = {};
  std::ofstream(root / "window-ground") << "#102030\n";
  SetupOptions options;
  options.data_dir = root;
  options.show_wait = std::chrono::hours(1);  // the deadline does not come during the test
  // Stays empty if build_state is never called, which the ASSERT below catches.
  std::optional<SetupPaths> seen;
  options.build_state = [&](const shell::Handle&, const SetupPaths& p) -> std::expected<void, std::string> {
    seen = p;
    return {};
  };
  setup_step(shell::Handle(host), options);
  EXPECT_EQ(host->windows["main"].background, (shell::Rgba{0x10, 0x20, 0x30, 255}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->data_dir, root);
  EXPECT_EQ(seen->installed_models, fs::path("/opt/quillmere/data/models"));
  EXPECT_TRUE(host->dialogs.empty());
}

TEST_F(SetupStep, FailuresEndWithTheCannotStartDialogAndStatus78) {
  // With no state_error the data folder itself must fail, here because its parent is a file;
  // otherwise the folder is fine and build_state returns the error. Either way detail is the text
  // expected in both dialog and log.
  struct Case {
    fs::path dir;
    std::optional<std::string> state_error;
    std::string detail;
  };
  std::ofstream(root / "file") << "x";
  const Case cases[] = {
      {root / "file" / "Q", std::nullopt, (root / "file" / "Q").string() + " could not be created: Not a directory"},
      {root / "ok", "io error on /x: Permission denied", "io error on /x: Permission denied"},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<testing::FakeHost>();
    host->windows["main"] = {};
    // Without resources the start logs the warning checked at the end, and it is expected even
    // when the data folder then fails.
    host->resources.reset();
    SetupOptions options;
    options.data_dir = c.dir;
    options.show_wait = std::chrono::hours(1);
    options.exit = [](int status) { throw Exited{status}; };
    options.build_state = [&](const shell::Handle&, const SetupPaths&) -> std::expected<void, std::string> {
      if (c.state_error) return std::unexpected(*c.state_error);
      return {};
    };
    lx_core::log::ScopedCapture cap;
    // Remains 0 if exit is never called, so a start that wrongly succeeds fails the check for 78.
    int status = 0;
    try {
      setup_step(shell::Handle(host), options);
    } catch (const Exited& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 78);
    // Must be an ASSERT, since the next lines index the first dialog.
    ASSERT_EQ(host->dialogs.size(), 1u);
    EXPECT_EQ(host->dialogs[0].first, "Quillmere cannot start");
    EXPECT_EQ(host->dialogs[0].second, preflight::data_dir_message(c.dir, c.detail));
    EXPECT_TRUE(cap->contains(lx_core::log::Level::Error, "quillmere_lib", c.detail));
    EXPECT_TRUE(cap->contains(lx_core::log::Level::Warn, "quillmere_lib",
                              "no resource directory (no resources here); models will be looked for in the user "
                              "directory only"));
  }
}

}  // namespace
}  // namespace quillmere_lib
