// Time from process start to the page's first painted frame, in a real
// window under Xvfb. Needs Xvfb on the PATH and the quillmere executable
// built beside the benchmarks (../app/quillmere). Each iteration starts the
// program, waits for its log line "showing the window main: the interface
// painted its first frame", and ends it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::filesystem::path program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "quillmere";
}

// Starts Xvfb on a free display; returns its pid and display name.
std::pair<pid_t, std::string> start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return {pid, ":" + number};
}

void BM_StartToFirstPaintedFrame(benchmark::State& state) {
  const auto [xvfb, display] = start_xvfb();
  if (xvfb < 0 || display == ":") {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  const std::string home = std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(getpid()));
  const std::string exe = program();
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) break;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      setenv("DISPLAY", display.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("NO_COLOR", "1", 1);
      setenv("QUILLMERE_LOG", "info", 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execl(exe.c_str(), exe.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    bool painted = false;
    for (ssize_t n; !painted && (n = read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
      painted = text.find("showing the window main: the interface painted its first frame") != std::string::npos;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    if (!painted) {
      state.SkipWithError("the program never reported its first frame");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartToFirstPaintedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
