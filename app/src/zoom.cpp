/*
 * Limits zoom factors and holds a window's zoom; a failed hold is only logged.
 */
#include "quillmere_lib/zoom.hpp"

#include <algorithm>

#include "lx_core/log.hpp"

namespace quillmere_lib::zoom {

double clamp(double factor) { return std::clamp(factor, kSmallest, kLargest); }

void hold(const shell::Handle& app, const std::string& label) {
  // WANTED is read whenever the callback runs, not once here.
  if (auto held = app->hold_zoom(label, [] { return WANTED.load(); }); !held)
    lx_core::log::warn("quillmere_lib::zoom", "could not hold the zoom on window '{}': {}", label, held.error());
}

}  // namespace quillmere_lib::zoom
