// The interface zoom: one process-wide wanted factor, and the hold that
// keeps every web view at it (a touchpad pinch or WebKit's own zoom keys
// would otherwise drift the page away from what the photographer chose).
#pragma once

#include <atomic>
#include <string>

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib::zoom {

// The factors the page may ask for.
inline constexpr double kSmallest = 0.2;
inline constexpr double kLargest = 5.0;

// The wanted interface zoom, 1.0 at start. Written by set_interface_zoom,
// read by the hold and by zoom_report.
inline std::atomic<double> WANTED{1.0};

// `factor` within [kSmallest, kLargest].
double clamp(double factor);

// Asks the shell to keep the window's web view at WANTED: pinches on a
// touchpad are swallowed, a zoom change that moves it more than 0.001 away
// is put back, and it is set to WANTED at once. When the shell refuses,
// logs a warning (target quillmere_lib::zoom) and returns.
void hold(const shell::Handle& app, const std::string& label);

}  // namespace quillmere_lib::zoom
