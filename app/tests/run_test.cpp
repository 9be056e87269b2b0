/*
 * Tests the start-up from two sides. The StartUp tests run the built program through a shell in an
 * otherwise empty environment, then compare its exit status and captured output with texts mostly
 * built by the same preflight functions. The other tests call the context thread and the worker
 * pool directly in this process. Program runs share file names derived from the process id, so
 * within one process they must follow one another. The log and the pool's size outlast a single
 * call, so those tests depend on what ran before.
 */
#include "quillmere_lib/run.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/version.hpp"

namespace quillmere_lib {
namespace {

// The status is -1 when the command did not end by a normal exit, which no expected status
// matches.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A home of this test process's own, so that test runs side by side never
// share a data directory.
std::string run_home() { return ::testing::TempDir() + "quillmere-run-home-" + std::to_string(::getpid()); }

// Runs the real program under `env -i` with exactly the given environment.
Outcome run_program(const std::string& environment) {
  const std::string base = ::testing::TempDir() + "quillmere-run-" + std::to_string(::getpid());
  const std::string home = run_home();
  // The variables are pasted in as shell text before the program's path, so one string can carry
  // several assignments separated by spaces. Starting from an empty environment keeps the DISPLAY
  // or WAYLAND_DISPLAY of the machine running the tests from reaching the program.
  const std::string cmd = "env -i HOME=" + home + " XDG_DATA_HOME=" + home + "/data NO_COLOR=1 " +
                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + environment +
                          " " QUILLMERE_BINARY " >" + base + ".out 2>" + base + ".err";
  // This is a wait status, not an exit code: on Linux an exit with 78 arrives as 78 * 256 = 19968,
  // and WEXITSTATUS turns it back into 78.
  const int raw = std::system(cmd.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base + ".out"), slurp(base + ".err")};
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  // With an error code the removal reports failure instead of throwing. Clearing the home after
  // each run lets the next case start without data left by the last.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return outcome;
}

// True as soon as one candidate can be opened for reading. The APPDIR case below needs this, as
// what it expects depends on the host.
bool wayland_candidate_exists() {
  for (std::string_view c : preflight::kWaylandCandidates)
    if (std::ifstream(std::string(c)).good()) return true;
  return false;
}

TEST(StartUp, WithoutAGraphicalSessionExits78WithTheMessage) {
  const Outcome o = run_program("");
  EXPECT_EQ(o.status, 78);
  // The whole of standard error is compared, so one extra line there fails the test; the log lines
  // are looked for on standard output.
  EXPECT_EQ(o.err, preflight::session::no_display_message() + "\n");
  EXPECT_NE(o.out.find(fmt::format("INFO quillmere_lib: {} {} on linux x86_64, data at {}/data/Quillmere\n",
                                   kProductName, kVersion, run_home())),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("ERROR quillmere_lib::preflight: Quillmere found no graphical session"), std::string::npos);
  EXPECT_EQ(o.out.find("cores, one left for the interface"), std::string::npos);  // no pool before the check
}

TEST(StartUp, EnvironmentDecidesWhatIsLoggedBeforeTheDisplayCheck) {
  struct Case {
    const char* environment;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string dmabuf_appimage =
      "INFO quillmere_lib::preflight: webkit's DMABUF renderer is off because the app is running from an AppImage";
  const std::vector<Case> cases = {
      // Only warnings: no start-up line.
      {"QUILLMERE_LOG=warn", 78, {"ERROR quillmere_lib::preflight: Quillmere found no graphical session"},
       {fmt::format("{} {} on", kProductName, kVersion)}},
      // Another backend is trusted past the check; the shell then fails to
      // open a display, which ends as no session does.
      {"GDK_BACKEND=wayland", 78, {"oneTBB: ", "ERROR quillmere_lib::preflight: Quillmere found no graphical session"},
       {"panicked"}},
      {"WAYLAND_DISPLAY=no-such-socket", 78,
       {"oneTBB: ", "ERROR quillmere_lib::preflight: Quillmere could not open a window on the graphical session"},
       {"panicked"}},
      {"WEBKIT_DISABLE_DMABUF_RENDERER=0", 78,
       {"WEBKIT_DISABLE_DMABUF_RENDERER was already set; leaving it as it is"}, {}},
      {"QUILLMERE_KEEP_DMABUF=1", 78, {"keeping webkit's DMABUF renderer, as QUILLMERE_KEEP_DMABUF asks"}, {}},
      {"APPIMAGE=/x.AppImage QUILLMERE_NO_LIB_PRELOAD=yes", 78,
       {dmabuf_appimage, "the bundle's own libraries are in use: asked not to"}, {}},
      // Re-executed once with the host's library (when this host has one): no preload finding.
      {"APPDIR=", 78, {dmabuf_appimage},
       {wayland_candidate_exists() ? "the bundle's own libraries" : "re-executed"}},
  };
  // Both lists are searched for in standard output only, in no particular order. A failed
  // expectation does not stop the loop, so one run reports every case that differs.
  for (const Case& c : cases) {
    const Outcome o = run_program(c.environment);
    EXPECT_EQ(o.status, c.status) << c.environment << "\n" << o.out << o.err;
    for (const auto& text : c.present) EXPECT_NE(o.out.find(text), std::string::npos) << c.environment << ": " << text << "\n" << o.out;
    for (const auto& text : c.absent) EXPECT_EQ(o.out.find(text), std::string::npos) << c.environment << ": " << text;
  }
}

// A display that is named but cannot be opened (its server gone, or
// refusing) is not "neither is set": the message says which one was tried.
TEST(StartUp, ADisplayThatCannotBeOpenedIsNamedInTheMessage) {
  struct Case {
    const char* environment;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"DISPLAY=:65123", preflight::session::unopenable_display_message(":65123", std::nullopt)},
      {"WAYLAND_DISPLAY=no-such-socket", preflight::session::unopenable_display_message(std::nullopt, "no-such-socket")},
      {"DISPLAY=:65123 WAYLAND_DISPLAY=no-such-socket",
       preflight::session::unopenable_display_message(":65123", "no-such-socket")},
      // GDK_BACKEND alone passes the check; nothing was named, so nothing is set.
      {"GDK_BACKEND=wayland", preflight::session::no_display_message()},
  };
  for (const Case& c : cases) {
    const Outcome o = run_program(c.environment);
    EXPECT_EQ(o.status, 78) << c.environment;
    // Searched for rather than compared whole, so other lines may surround the message; the added
    // newline ensures that nothing follows it on its own line.
    EXPECT_NE(o.err.find(c.err + "\n"), std::string::npos) << c.environment << "\n" << o.err;
  }
  const std::string both = preflight::session::unopenable_display_message(":65123", "no-such-socket");
  EXPECT_NE(both.find("(DISPLAY is \":65123\" and WAYLAND_DISPLAY is \"no-such-socket\")"), std::string::npos) << both;
  EXPECT_EQ(both.find("neither"), std::string::npos);
  // A hostile value is quoted cut, not whole.
  const std::string long_value(5000, 'x');
  // 5000 characters go in, yet the complete message must stay under 600.
  EXPECT_LT(preflight::session::unopenable_display_message(long_value, std::nullopt).size(), 600u);
}

// The builder measures the stack of the thread it runs on and writes the size into a local of this
// test. That is read only after the call has returned the builder's result. The comparison is "at
// least", which leaves room for a stack larger than requested.
TEST(ContextThread, BuildsOnAnOwn8MiBStack) {
  std::size_t stack = 0;
  const ContextBuilder builder = [&](std::span<const shell::EmbeddedFile> assets) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return shell::build_context(assets);
  };
  auto context = build_context_on_thread(builder, shell::embedded_files());
  ASSERT_TRUE(context);
  EXPECT_GE(stack, kContextStack);
  ASSERT_EQ(context->windows.size(), 1u);
  EXPECT_EQ(context->windows[0].label, "main");
  EXPECT_FALSE(context->windows[0].visible);
}

TEST(ContextThread, AFaultingBuilderIsReportedAndAnswered101) {
  // Emptied first, so that the last record examined below comes from this test.
  devlog::clear();
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not fit a builder returning a context.
  const ContextBuilder builder = [](std::span<const shell::EmbeddedFile>) -> shell::AppContext {
    throw std::runtime_error("no context today");
  };
  ::testing::internal::CaptureStderr();
  auto context = build_context_on_thread(builder, shell::embedded_files());
  // Capturing ends here, before the assertions, so their own output is not swallowed. The
  // exception must not escape the thread: it comes back as the error value 101.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), 101);
  EXPECT_TRUE(err.ends_with("no context today\ncreating the generated application context panicked\n")) << err;
  const auto records = devlog::since(0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "panic");
  EXPECT_EQ(records.back().message, "panicked at an unknown place:\nno context today");
}

TEST(WorkerPool, LeavesOneCoreToTheInterfaceFromThreeCoresOn) {
  struct Case {
    std::optional<unsigned> available;
    unsigned cores;
    std::optional<unsigned> workers;
  };
  // An unknown core count is planned as four, giving three workers. One or two cores yield no
  // worker count at all, and from three on it is the cores minus one, so 8 gives 7.
  const Case cases[] = {{std::nullopt, 4, 3}, {1, 1, std::nullopt}, {2, 2, std::nullopt}, {3, 3, 2}, {8, 8, 7}};
  for (const Case& c : cases) {
    const PoolPlan p = plan_pool(c.available);
    EXPECT_EQ(p.cores, c.cores);
    EXPECT_EQ(p.workers, c.workers);
  }
}

// The order of the calls matters. The one with two cores must not use up the single sizing, the
// first with eight performs it, and the second finds it done and only warns. Sizing the pool
// earlier in the same process would break the middle expectation.
TEST(WorkerPool, IsSizedOnceAndLogsEachOutcome) {
  lx_core::log::ScopedCapture cap;
  reserve_a_core_for_the_interface(2u);
  EXPECT_TRUE(cap->entries().empty());  // too few cores: left alone, nothing logged
  reserve_a_core_for_the_interface(8u);
  EXPECT_TRUE(cap->contains(lx_core::log::Level::Info, "quillmere_lib", "oneTBB: 7 of 8 cores, one left for the interface"));
  reserve_a_core_for_the_interface(8u);
  EXPECT_TRUE(cap->contains(lx_core::log::Level::Warn, "quillmere_lib", "could not size the oneTBB pool"));
}

}  // namespace
}  // namespace quillmere_lib
