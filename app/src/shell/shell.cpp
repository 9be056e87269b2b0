#include "quillmere_lib/shell/shell.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "lx_core/log.hpp"

namespace quillmere_lib::shell {
namespace {

constexpr std::string_view kTarget = "quillmere_lib::shell";
constexpr const char* kPageScheme = "quillmere";
constexpr std::string_view kPageOrigin = "quillmere://localhost/";
constexpr const char* kChannel = "quillmere";

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::string json_text(const lx_core::json::Value& v) {
  lx_core::json::Writer w;
  w.value(v);
  auto text = std::move(w).finish();
  return text ? *text : "null";
}

std::string json_string(std::string_view s) {
  std::string out;
  lx_core::json::write_string(s, out);
  return out;
}

struct TaskBox {
  std::function<void()> task;
};

// While a blocking message dialog is up, nothing else may run in the event
// loop (its nested loop would otherwise show the window or answer the page):
// tasks wait here and are posted again when the dialog closes.
std::atomic<bool> g_blocked{false};
std::vector<std::function<void()>>& deferred_tasks() {
  static std::vector<std::function<void()>> tasks;  // main thread only
  return tasks;
}

gboolean run_task(gpointer data) {
  auto* box = static_cast<TaskBox*>(data);
  if (g_blocked.load()) {
    deferred_tasks().push_back(std::move(box->task));
    return G_SOURCE_REMOVE;
  }
  try {
    box->task();
  } catch (const std::exception& e) {
    lx_core::log::error(kTarget, "a task on the main thread failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<TaskBox*>(data); }

}  // namespace

std::optional<Rgba> parse_colour(std::string_view text) {
  GdkRGBA c;
  if (!gdk_rgba_parse(&c, std::string(text).c_str())) return std::nullopt;
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  return Rgba{byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha)};
}

struct Shell::Impl final : Host, std::enable_shared_from_this<Impl> {
  struct Window {
    Impl* impl = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkCssProvider* css = nullptr;
    bool fullscreen = false;
  };

  std::thread::id main_thread;
  std::atomic<bool> accepting{false};
  AppContext context;
  ShellOptions options;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  int exit_status = 0;
  std::atomic<std::uint64_t> next_listener{1};

  Handle self() { return Handle(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  Window* find(const std::string& label) {
    for (auto& w : windows)
      if (w->config.label == label) return w.get();
    return nullptr;
  }

  // Runs `f` on the main thread and waits for its result.
  template <class R>
  std::expected<R, std::string> on_main(std::function<std::expected<R, std::string>()> f) {
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    if (!post([f = std::move(f), promise] { promise->set_value(f()); }))
      return std::unexpected(std::string("the event loop has ended"));
    return future.get();
  }

  // ---- Host ----

  std::vector<std::string> window_labels() override {
    auto r = on_main<std::vector<std::string>>([this]() -> std::expected<std::vector<std::string>, std::string> {
      std::vector<std::string> out;
      for (auto& w : windows) out.push_back(w->config.label);
      return out;
    });
    return r ? *r : std::vector<std::string>{};
  }

  std::expected<bool, std::string> is_visible(const std::string& label) override {
    return on_main<bool>([this, label]() -> std::expected<bool, std::string> {
      Window* w = find(label);
      if (!w) return std::unexpected("no window labelled " + label);
      return static_cast<bool>(gtk_widget_get_visible(w->window));
    });
  }

  std::expected<void, std::string> show(const std::string& label) override {
    auto r = on_main<bool>([this, label]() -> std::expected<bool, std::string> {
      Window* w = find(label);
      if (!w) return std::unexpected("no window labelled " + label);
      gtk_window_present(GTK_WINDOW(w->window));
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::expected<void, std::string> set_background(const std::string& label, Rgba colour) override {
    auto r = on_main<bool>([this, label, colour]() -> std::expected<bool, std::string> {
      Window* w = find(label);
      if (!w) return std::unexpected("no window labelled " + label);
      apply_background(*w, colour);
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  bool post(std::function<void()> task) override {
    if (!accepting.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new TaskBox{std::move(task)}, free_task);
    return true;
  }

  void emit(const std::string& event, const lx_core::json::Value& payload) override {
    std::string script = "window.__QUILLMERE__&&window.__QUILLMERE__.event(" + json_string(event) + "," +
                         json_text(payload) + ")";
    post([this, script = std::move(script)] {
      for (auto& w : windows) {
        if (page_kind(*w) != PageKind::Local) continue;  // events are for the own page only
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }

  void message_dialog(const std::string& title, const std::string& text) override {
    GtkWindow* parent = windows.empty() ? nullptr : GTK_WINDOW(windows.front()->window);
    if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    const bool was_blocked = g_blocked.exchange(true);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_blocked = was_blocked;
    if (!was_blocked) {
      for (auto& task : std::exchange(deferred_tasks(), {})) post(std::move(task));
    }
  }

  std::expected<std::filesystem::path, std::string> resource_dir() override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot tell where the program is: " + ec.message());
    return exe.parent_path();
  }

  void exit(int status) override {
    exit_status = status;
    if (on_main_thread()) {
      gtk_main_quit();
    } else {
      post([] { gtk_main_quit(); });
    }
  }

  // ---- windows ----

  void apply_background(Window& w, Rgba colour) {
    const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", colour.r, colour.g,
                                        colour.b, colour.a / 255.0);
    gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
    const GdkRGBA c = to_gdk(colour);
    webkit_web_view_set_background_color(w.view, &c);
  }

  PageKind page_kind(const Window& w) const {
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri && std::string_view(uri).starts_with(kPageOrigin) ? PageKind::Local : PageKind::Remote;
  }

  void create_window(const WindowConfig& config) {
    auto w = std::make_unique<Window>();
    w->impl = this;
    w->config = config;

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::quillmere", G_CALLBACK(on_message), w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           manager, "is-controlled-by-automation", options.automation, nullptr));
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_zoom_text_only(settings, FALSE);
    // Under automation the page's console goes to standard output, for the test logs.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());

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
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
    const std::string uri = std::string(kPageOrigin) + config.url;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (config.visible) gtk_widget_show(w->window);
    windows.push_back(std::move(w));
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    // Closing the (last) window ends the program.
    gtk_main_quit();
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  // The window shows only the own page: other navigations are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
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
    lx_core::log::warn(kTarget, "the window stays on its own page; refused to open {}", u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the command channel ----

  struct PendingReply {
    Impl* impl;
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // the message's, where the answer's value is made
    std::string name;
    std::atomic<bool> answered{false};

    void answer(Reply r) {
      if (answered.exchange(true)) return;
      WebKitScriptMessageReply* rep = reply;
      JSCContext* ctx = context;
      auto finish = [rep, ctx, r = std::move(r)] {
        if (r) {
          JSCValue* value = jsc_value_new_from_json(ctx, json_text(*r).c_str());
          webkit_script_message_reply_return_value(rep, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(rep, r.error().c_str());
        }
        webkit_script_message_reply_unref(rep);
        g_object_unref(ctx);
      };
      if (!impl->post(std::move(finish))) {
        // The loop has ended; nobody waits for the answer any more.
      }
    }

    ~PendingReply() {
      if (!answered.load()) answer(std::unexpected("Command " + name + " gave no answer"));
    }
  };

  static std::function<void(Reply)> make_done(Impl* impl, JSCValue* message, WebKitScriptMessageReply* reply,
                                              std::string name) {
    auto pending = std::make_shared<PendingReply>(impl, webkit_script_message_reply_ref(reply),
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                                  std::move(name));
    return [pending](Reply r) { pending->answer(std::move(r)); };
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    if (g_blocked.load()) {
      // Answered once the blocking dialog has closed.
      JSCValue* held = JSC_VALUE(g_object_ref(message));
      WebKitScriptMessageReply* reply_held = webkit_script_message_reply_ref(reply);
      deferred_tasks().push_back([held, reply_held, w] {
        on_message(nullptr, held, reply_held, w);
        webkit_script_message_reply_unref(reply_held);
        g_object_unref(held);
      });
      return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    auto parsed = lx_core::json::parse(text ? text : "null");
    g_free(text);
    const lx_core::json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    if (!cmd || !cmd->if_string()) {
      webkit_script_message_reply_return_error_message(reply, "a command call needs {cmd, args}");
      return TRUE;
    }
    std::string name = *cmd->if_string();
    lx_core::json::Value args = lx_core::json::Value::Object{};
    if (const lx_core::json::Value* a = parsed->find("args"); a && !a->is_null()) args = *a;

    const GateDecision decision = gate(impl->context.authority, name, impl->page_kind(*w), w->config.label);
    lx_core::log::trace(kTarget, "command {} from the window {}", name, w->config.label);
    auto done = make_done(impl, message, reply, name);
    switch (decision.kind) {
      case GateDecision::Kind::Refuse: done(std::unexpected(decision.error)); break;
      case GateDecision::Kind::RunBuiltin: done(impl->run_builtin(*w, name, args)); break;
      case GateDecision::Kind::Dispatch:
        if (impl->options.dispatcher) {
          try {
            impl->options.dispatcher(std::move(name), std::move(args), std::move(done));
          } catch (const std::exception& e) {
            lx_core::log::error(kTarget, "the command dispatcher failed: {}", e.what());
          }
        } else {
          done(std::unexpected("Command " + name + " not found"));
        }
        break;
    }
    return TRUE;
  }

  // The shell's own commands that the page uses; the rest of the granted
  // names have no body in this shell.
  Reply run_builtin(Window& w, const std::string& name, const lx_core::json::Value& args) {
    using lx_core::json::Value;
    const std::string command = name.substr(name.find('|') + 1);
    const std::string plugin = name.substr(7, name.find('|') - 7);
    auto flag = [&](std::string_view key) {
      const Value* v = args.find(key);
      return v && v->if_bool() && *v->if_bool();
    };
    auto text = [&](const Value& from, std::string_view key) -> std::string {
      const Value* v = from.find(key);
      return v && v->if_string() ? *v->if_string() : std::string();
    };
    if (plugin == "window" && command == "set_fullscreen") {
      flag("value") ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
      return Value(nullptr);
    }
    if (plugin == "window" && command == "is_fullscreen") return Value(w.fullscreen);
    if (plugin == "window" && command == "is_visible") return Value(static_cast<bool>(gtk_widget_get_visible(w.window)));
    if (plugin == "window" && command == "title") return Value(std::string(gtk_window_get_title(GTK_WINDOW(w.window))));
    if (plugin == "webview" && command == "set_webview_zoom") {
      const Value* v = args.find("value");
      const lx_core::json::Number* n = v ? v->if_number() : nullptr;
      if (!n) return std::unexpected(std::string("set_webview_zoom needs a number"));
      const double zoom = std::strtod(n->lexeme.c_str(), nullptr);
      if (!(zoom > 0.0 && zoom < 100.0)) return std::unexpected(std::string("zoom out of range"));
      webkit_web_view_set_zoom_level(w.view, zoom);
      return Value(nullptr);
    }
    if (plugin == "event" && command == "listen") return Value(next_listener.fetch_add(1));
    if (plugin == "event" && command == "unlisten") return Value(nullptr);
    if (plugin == "app" && command == "name") return Value(context.identity.product_name);
    if (plugin == "app" && command == "version") return Value(context.identity.version);
    if (plugin == "app" && command == "identifier") return Value(context.identity.identifier);
    if (plugin == "dialog" && command == "message") {
      const std::string kind = text(args, "kind");
      const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                                 text(args, "message").c_str());
      const std::string title = text(args, "title");
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return Value(true);
    }
    if (plugin == "dialog" && (command == "open" || command == "save")) return file_dialog(w, command == "save", args);
    return std::unexpected("Command " + name + " not found");
  }

  Reply file_dialog(Window& w, bool save, const lx_core::json::Value& args) {
    using lx_core::json::Value;
    const Value* options = args.find("options");
    const Value& o = options ? *options : args;
    auto flag = [&](std::string_view key) {
      const Value* v = o.find(key);
      return v && v->if_bool() && *v->if_bool();
    };
    const Value* title_v = o.find("title");
    const Value* default_v = o.find("defaultPath");
    const bool directory = !save && flag("directory");
    const bool multiple = !save && flag("multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = title_v && title_v->if_string() ? *title_v->if_string() : "";
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (default_v && default_v->if_string()) {
      const std::filesystem::path p(*default_v->if_string());
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    }
    Value result(nullptr);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(fc);
      Value::Array paths;
      for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(std::string(static_cast<char*>(f->data)));
        g_free(f->data);
      }
      g_slist_free(files);
      if (multiple) {
        result = Value(std::move(paths));
      } else if (!paths.empty()) {
        result = paths.front();
      }
    }
    g_object_unref(chooser);
    return result;
  }

  // ---- URL schemes ----

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file = find_file(impl->context.assets, path ? path : "/");
    std::optional<std::string> body = file ? unpack(*file) : std::nullopt;
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path ? path : "/");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    finish(request, SchemeResponse{200, std::string(file->content_type), {}, std::move(*body)});
  }

  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces what was set before it: the type goes in too.
    if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  struct SchemeBinding {
    Impl* impl;
    SchemeHandler handler;
  };

  struct PendingResponse {
    Impl* impl;
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};

    void answer(SchemeResponse r) {
      if (answered.exchange(true)) return;
      WebKitURISchemeRequest* req = request;
      impl->post([req, r = std::move(r)] {
        finish(req, r);
        g_object_unref(req);
      });
    }
    ~PendingResponse() {
      if (!answered.load()) answer(SchemeResponse{500, "text/plain", {{"Cache-Control", "no-store"}}, "no answer"});
    }
  };

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    SchemeRequest r;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    if (GUri* uri = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* host = g_uri_get_host(uri)) r.host = host;
      if (const char* path = g_uri_get_path(uri)) r.path = path;
      if (const char* query = g_uri_get_query(uri)) r.query = query;
      g_uri_unref(uri);
    }
    auto pending = std::make_shared<PendingResponse>(binding->impl, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    Responder respond = [pending](SchemeResponse response) { pending->answer(std::move(response)); };
    try {
      binding->handler(binding->impl->self(), std::move(r), std::move(respond));
    } catch (const std::exception& e) {
      lx_core::log::error(kTarget, "a scheme handler failed: {}", e.what());
    }
  }

  // ---- automation ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.identity.product_name.c_str());
    webkit_application_info_set_version(info, 0, 6, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    return impl->windows.empty() ? nullptr : impl->windows.front()->view;
  }

  std::expected<int, std::string> run() {
    main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

    web_context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_page, this, nullptr);
    for (auto& [scheme, handler] : options.schemes) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme,
                                             new SchemeBinding{this, handler}, [](gpointer p) {
                                               delete static_cast<SchemeBinding*>(p);
                                             });
    }
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    for (const WindowConfig& config : context.windows) create_window(config);
    accepting = true;
    if (options.setup) {
      post([this] { options.setup(self()); });
    }
    gtk_main();
    accepting = false;
    return exit_status;
  }
};

Shell::Shell() : impl_(std::make_shared<Impl>()) {}
Shell::~Shell() = default;

Handle Shell::handle() const { return Handle(impl_); }

std::expected<int, std::string> Shell::run(AppContext context, ShellOptions options) {
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  return impl_->run();
}

}  // namespace quillmere_lib::shell
