#include "quillmere_lib/window_showing.hpp"

#include <thread>

#include "lx_core/log.hpp"

namespace quillmere_lib {

void show_windows(const shell::Handle& app, std::string_view reason) {
  for (const std::string& label : app->window_labels()) {
    // A failed query counts as not visible: better shown twice than never.
    if (auto visible = app->is_visible(label); visible && *visible) continue;
    lx_core::log::info("quillmere_lib", "showing the window {}: {}", label, reason);
    if (auto shown = app->show(label); !shown) lx_core::log::error("quillmere_lib", "could not show the window: {}", shown.error());
  }
}

void start_show_window_thread(shell::Handle app, std::chrono::milliseconds wait) {
  std::thread([app = std::move(app), wait]() mutable {
    // sleep_until on the monotonic clock goes on after an interrupted wait.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + wait);
    const bool posted = app->post([app] { show_windows(app, kWaitReason); });
    if (!posted)
      lx_core::log::warn("quillmere_lib", "could not reach the main thread to show the window: {}",
                         "the event loop no longer accepts work");
  }).detach();
}

}  // namespace quillmere_lib
