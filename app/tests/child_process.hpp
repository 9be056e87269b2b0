// Running some of this test program's own tests again in a process of their
// own: for what a process reads only once (GLib's user folders, the trash's
// data directory) or must do as another user.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/files.hpp"

extern char** environ;

namespace quillmere_lib::testing {

// Set in the child's environment; tests meant only for the child skip
// without it.
inline constexpr const char* kChildMark = "QUILLMERE_TEST_CHILD";

inline bool in_child() { return std::getenv(kChildMark) != nullptr; }

// Runs the tests matching `filter` in a new process of this program, with
// `extra_env` ("NAME=value") added to the environment, first through
// `launcher` (such as {"setpriv", "--reuid=65534", ...}) when one is
// given. The exit status; 0 when they ran and passed, also when skipped.
inline int run_child(std::string_view filter, const std::vector<std::string>& extra_env,
                     const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> args = launcher;
  args.push_back("/proc/self/exe");
  // The launcher runs the program by its path: resolve /proc/self/exe now.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) args.back() = std::string(self, static_cast<std::size_t>(n));
  args.push_back("--gtest_filter=" + std::string(filter));
  std::vector<std::string> added = extra_env;
  added.push_back(std::string(kChildMark) + "=1");
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& a : added) replaced = replaced || name_of(a) == name_of(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), added.begin(), added.end());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process of its own killed half-way through writing `target` (through
// the one file writer), as a crash or a kill -9 would: its temporary stays
// beside `target`. Answers whether the child died that way. The child's own
// write first sweeps the folder, taking an earlier kill's temporary there
// with it: one kill per folder.
inline bool kill_mid_write(const std::filesystem::path& target) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    lx_core::files::testing::set_write_probe([](lx_core::files::testing::WriteStep step) {
      if (step == lx_core::files::testing::WriteStep::HalfWritten) ::kill(::getpid(), SIGKILL);
      return 0;
    });
    (void)lx_core::files::replace_file(target, std::string(4096, 'w'));
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace quillmere_lib::testing
