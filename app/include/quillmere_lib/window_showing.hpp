// The window is created hidden and shown by the first of two triggers: the
// page's report that it painted its first frame (the command
// interface_painted), or the show-window thread's wait running out. A window
// already visible is left alone and gets no log line.
#pragma once

#include <chrono>
#include <string_view>

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

inline constexpr std::string_view kPaintedReason = "the interface painted its first frame";
inline constexpr std::string_view kWaitReason = "the wait for a first frame ran out";
inline constexpr std::chrono::milliseconds kShowWait{2000};

// Shows every window that is not visible yet. Any thread.
void show_windows(const shell::Handle& app, std::string_view reason);

// Starts the detached thread that waits `wait` and then posts show_windows
// to the main thread.
void start_show_window_thread(shell::Handle app, std::chrono::milliseconds wait = kShowWait);

}  // namespace quillmere_lib
