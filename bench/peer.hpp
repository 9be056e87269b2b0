// Running a peer tool beside our own code in a benchmark: its process
// started without a shell (arguments passed as they are), optionally fed a
// file on standard input and writing standard output to a file, and the
// wall time of a piece of work.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Starts `args[0]` (looked up on the PATH) with `args`; standard input from
// `in` (or /dev/null) and standard output to `out` (or /dev/null), standard
// error to /dev/null. The process id, or -1 when it could not be started.
inline pid_t spawn_tool(const std::vector<std::string>& args, const std::string& in = "",
                        const std::string& out = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for a started tool; true when it exited with status 0.
inline bool finished_well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a tool to its end; empty when it succeeded, else what went wrong.
inline std::string run_tool(const std::vector<std::string>& args, const std::string& in = "",
                            const std::string& out = "") {
  const pid_t pid = spawn_tool(args, in, out);
  if (pid < 0) return args[0] + " did not start (is it installed?)";
  if (!finished_well(pid)) return args[0] + " failed";
  return {};
}

// The wall time of `body` in seconds.
inline double seconds_of(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of the runs, the upper middle one of an even count; 0 for none.
inline double median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace bench
