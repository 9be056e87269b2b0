// What a benchmark reports beside its time: CPU time over all threads, the
// peak of resident memory, and the same for a yardstick program run as a
// child process in the same run.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
inline double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0.0;
}

// The one-minute load average of the machine, to say how busy it was.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Resets the kernel's high-water mark of resident memory to the present.
inline bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// One measured run: wall seconds, CPU seconds (user + system, every thread
// or every descendant), peak resident MiB (the whole process; for a child,
// its largest descendant's).
struct Usage {
  double wall_s = 0.0;
  double cpu_s = 0.0;
  double peak_mb = 0.0;
  bool ok = true;
};

// Runs `body` in this process; false from `body` marks the run failed.
template <class Body>
Usage in_process(Body&& body) {
  Usage u;
  reset_peak();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  u.ok = body();
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  u.cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  u.peak_mb = status_mb("VmHWM");
  return u;
}

// Runs a program (found on the PATH) to its end under /usr/bin/time; not
// ok when it cannot start or does not exit with 0. CPU time and peak
// include every process it waited for (a shell's or xargs's children).
// The peak is what time reports: a child started straight from this
// process would inherit this process's peak in its own count.
inline Usage child(std::vector<std::string> args) {
  Usage u;
  const std::string report = std::filesystem::temp_directory_path() / ("quillmere-bench-time-" + std::to_string(::getpid()));
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : timed) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    u.ok = false;
    return u;
  }
  int status = 0;
  rusage r{};
  u.ok = ::wait4(pid, &status, 0, &r) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  u.cpu_s = seconds(r.ru_utime) + seconds(r.ru_stime);
  double kb = 0.0;
  std::ifstream(report) >> kb;
  u.peak_mb = kb / 1024.0;
  std::filesystem::remove(report);
  return u;
}

// Our own run as counters: "ours_s", "ours_cpu_s", "ours_peak_mb".
inline void report_ours(benchmark::State& state, const Usage& ours) {
  state.counters["ours_s"] = ours.wall_s;
  state.counters["ours_cpu_s"] = ours.cpu_s;
  state.counters["ours_peak_mb"] = ours.peak_mb;
}

// A yardstick's run as counters ("<peer>_s", "<peer>_cpu_s",
// "<peer>_peak_mb") and our wall time over its, under `ratio`.
inline void report_peer(benchmark::State& state, const Usage& ours, const Usage& theirs, std::string_view peer,
                        const std::string& ratio) {
  const std::string p(peer);
  state.counters[p + "_s"] = theirs.wall_s;
  state.counters[p + "_cpu_s"] = theirs.cpu_s;
  state.counters[p + "_peak_mb"] = theirs.peak_mb;
  state.counters[ratio] = theirs.wall_s > 0 ? ours.wall_s / theirs.wall_s : 0.0;
}

// Ours beside one yardstick: both runs' counters and "ratio", our wall time
// over theirs.
inline void report(benchmark::State& state, const Usage& ours, const Usage& theirs, std::string_view peer) {
  report_ours(state, ours);
  report_peer(state, ours, theirs, peer, "ratio");
}

}  // namespace bench
