// The shell's windows: one GTK window per configured window, each holding a
// web view of the embedded page that never navigates anywhere else.
#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

using detail::kPageOrigin;

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Shell::Impl::Window*>(data);
  w->window = nullptr;
  // Closing the (last) window ends the program.
  gtk_main_quit();
}

// The page's answer to a close: whether it holds it (see on_delete).
void on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Shell::Impl::Window*>(data);
  GError* error = nullptr;
  JSCValue* held = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool holds = held && jsc_value_is_boolean(held) && jsc_value_to_boolean(held);
  if (held) g_object_unref(held);
  if (error) g_error_free(error);
  if (!holds && w->window) gtk_widget_destroy(w->window);
}

// The window's close button asks the page first: a page that still owes the
// back end changes it has shown (a grade given to a whole archive is stored
// over minutes) holds the close, tells the photographer, and closes the
// window itself once they are stored (or when told to close at once). A
// page that does not answer is not asked; one that cannot (still loading,
// or failing) lets the window close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Shell::Impl::Window*>(data);
  if (!webkit_web_view_get_is_web_process_responsive(w->view)) return FALSE;
  static constexpr std::string_view kAsk = "window.__quillmereHoldClose?.() === true";
  webkit_web_view_evaluate_javascript(w->view, kAsk.data(), static_cast<gssize>(kAsk.size()), nullptr, nullptr,
                                      nullptr, on_close_answer, w);
  return TRUE;
}

// The page closed the window itself (window.close()).
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Shell::Impl::Window*>(data);
  if (w->window) gtk_widget_destroy(w->window);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Shell::Impl::Window*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// The window shows only the own page: other navigations are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (u.starts_with(kPageOrigin) || u.starts_with("about:"))) {
    return FALSE;
  }
  lx_core::log::warn(detail::kTarget, "the window stays on its own page; refused to open {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A crashed page would leave the photographer a blank window: say why in the
// log (the one trace a bug report carries) and load the page again, which
// asks the back end for everything it shows. A page that ended on purpose
// stays ended.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
  lx_core::log::error(detail::kTarget, "the page's web process ended ({}); loading the page again", why);
  webkit_web_view_reload(view);
}

}  // namespace

void Shell::Impl::apply_background(Window& w, Rgba colour) {
  const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", colour.r, colour.g,
                                      colour.b, colour.a / 255.0);
  gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
  const GdkRGBA c = to_gdk(colour);
  webkit_web_view_set_background_color(w.view, &c);
}

PageKind Shell::Impl::page_kind(const Window& w) const {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && std::string_view(uri).starts_with(kPageOrigin) ? PageKind::Local : PageKind::Remote;
}

void Shell::Impl::create_window(const WindowConfig& config) {
  auto w = std::make_unique<Window>();
  w->impl = this;
  w->config = config;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, detail::kChannel, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::quillmere", G_CALLBACK(on_message), w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         manager, "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  // Under automation the page's console goes to standard output, for the test logs.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  if (!composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(w->window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w->window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(w->window), config.closable);
  if (context.window_icon.size() == 32 * 32 * 4) {
    auto* pixels = static_cast<guchar*>(g_memdup2(context.window_icon.data(), context.window_icon.size()));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, [](guchar* p, gpointer) { g_free(p); }, nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
  }
  w->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(w->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  apply_background(*w, config.background);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
  const std::string uri = std::string(kPageOrigin) + config.url;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (config.visible) gtk_widget_show(w->window);
  windows.push_back(std::move(w));
}

}  // namespace quillmere_lib::shell
