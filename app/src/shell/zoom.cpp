// The web view's zoom level and the hold that keeps it at the wanted
// interface zoom: touchpad pinches never reach the view, and any other
// change of its zoom level is put back.
#include <cmath>

#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

// Puts the view back to the wanted factor when it moved more than 0.001.
void keep_zoom(Shell::Impl::Window& w) {
  if (!w.wanted_zoom) return;
  const double wanted = w.wanted_zoom();
  if (std::abs(webkit_web_view_get_zoom_level(w.view) - wanted) > 0.001) webkit_web_view_set_zoom_level(w.view, wanted);
}

gboolean swallow_pinch(GtkWidget*, GdkEvent* event, gpointer) {
  return event->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

void on_zoom_level(GObject*, GParamSpec*, gpointer window) { keep_zoom(*static_cast<Shell::Impl::Window*>(window)); }

}  // namespace

std::expected<double, std::string> Shell::Impl::zoom(const std::string& label) {
  return on_main<double>([this, label]() -> std::expected<double, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    return webkit_web_view_get_zoom_level(w->view);
  });
}

std::expected<void, std::string> Shell::Impl::set_zoom(const std::string& label, double factor) {
  auto r = on_main<bool>([this, label, factor]() -> std::expected<bool, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    webkit_web_view_set_zoom_level(w->view, factor);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Shell::Impl::hold_zoom(const std::string& label, std::function<double()> wanted) {
  auto r = on_main<bool>([this, label, wanted = std::move(wanted)]() mutable -> std::expected<bool, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    const bool first = !w->wanted_zoom;
    w->wanted_zoom = std::move(wanted);
    if (first) {
      gtk_widget_add_events(GTK_WIDGET(w->view), GDK_TOUCHPAD_GESTURE_MASK);
      g_signal_connect(w->view, "event", G_CALLBACK(swallow_pinch), nullptr);
      g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(on_zoom_level), w);
    }
    keep_zoom(*w);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quillmere_lib::shell
