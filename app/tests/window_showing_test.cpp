/*
 * Checks how hidden windows get shown, either directly or from a thread that waits first and then
 * posts the work to the main loop. A fake host holds the windows and the posted tasks, and a log
 * capture holds the lines written, so each test compares window state with log output. The capture
 * must be in place before the call under test, or its lines would be missed.
 */
#include "quillmere_lib/window_showing.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace quillmere_lib {
namespace {

using lx_core::log::Level;
using testing::FakeHost;

TEST(ShowWindows, ShowsOnlyHiddenWindowsAndGoesOnAfterAFailure) {
  struct Case {
    FakeHost::Window window;
    bool shown_after;
    bool info_line;
    bool error_line;
  };
  // The info line is written before the window is asked to show itself, so the last case has both
  // lines although the window stays hidden.
  const Case cases[] = {
      {{.visible = false}, true, true, false},
      {{.visible = true}, true, false, false},                       // left alone, no line
      {{.visible = true, .query_fails = true}, true, true, false},  // a failed query counts as hidden
      {{.visible = false, .show_fails = true}, false, true, true},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<FakeHost>();
    host->windows["a"] = c.window;
    host->windows["main"] = {};
    lx_core::log::ScopedCapture cap;
    show_windows(shell::Handle(host), kPaintedReason);
    EXPECT_EQ(host->windows["a"].visible, c.shown_after);
    EXPECT_TRUE(host->windows["main"].visible);  // the next window is still shown
    EXPECT_EQ(cap->contains(Level::Info, "quillmere_lib",
                            "showing the window a: the interface painted its first frame"),
              c.info_line);
    EXPECT_EQ(cap->contains(Level::Error, "quillmere_lib", "could not show the window: the window system said no"),
              c.error_line);
  }
}

TEST(ShowWindows, NoWindowMeansNothingAtAll) {
  auto host = std::make_shared<FakeHost>();
  lx_core::log::ScopedCapture cap;
  show_windows(shell::Handle(host), kWaitReason);
  // With no windows there is not even a log line.
  EXPECT_TRUE(cap->entries().empty());
}

TEST(ShowWindowThread, PostsTheShowingWithItsReasonOrWarnsWhenTheLoopIsGone) {
  for (bool accepting : {true, false}) {
    auto host = std::make_shared<FakeHost>();
    host->windows["main"] = {};
    host->accepting = accepting;
    lx_core::log::ScopedCapture cap;
    // A wait of zero makes the thread post at once.
    start_show_window_thread(shell::Handle(host), std::chrono::milliseconds(0));
    // Wait for the thread's single post (or its warning); no time limit is asserted.
    while (host->posted_count() == 0 && cap->entries().empty()) std::this_thread::yield();
    if (accepting) {
      // The task is moved out before the queue is cleared, as clearing would destroy it, and is
      // then run here in place of the main loop.
      auto task = std::move(host->posted.front());
      host->posted.clear();  // the task holds the host: no cycle left behind
      task();
      EXPECT_TRUE(host->windows["main"].visible);
      EXPECT_TRUE(cap->contains(Level::Info, "quillmere_lib", "showing the window main: the wait for a first frame ran out"));
    } else {
      // A host that accepts no tasks stands for a loop that has ended: the thread can only leave a
      // warning.
      EXPECT_TRUE(cap->contains(Level::Warn, "quillmere_lib", "could not reach the main thread to show the window"));
    }
  }
}

}  // namespace
}  // namespace quillmere_lib
