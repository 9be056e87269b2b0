// The shell's event loop, the Host calls and the main-thread task queue.
#include "quillmere_lib/shell/shell.hpp"

#include <utility>

#include "lx_core/log.hpp"
#include "lx_core/product.hpp"
#include "quillmere_lib/shell/painting.hpp"
#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace detail {

std::atomic<bool> g_blocked{false};

std::vector<std::function<void()>>& deferred_tasks() {
  static std::vector<std::function<void()>> tasks;  // main thread only
  return tasks;
}

}  // namespace detail

namespace {

// How often WebKit measures the web process's memory (see run()).
constexpr double kMemoryPollSeconds = 300;

struct TaskBox {
  std::function<void()> task;
};

gboolean run_task(gpointer data) {
  auto* box = static_cast<TaskBox*>(data);
  if (detail::g_blocked.load()) {
    detail::deferred_tasks().push_back(std::move(box->task));
    return G_SOURCE_REMOVE;
  }
  try {
    box->task();
  } catch (const std::exception& e) {
    lx_core::log::error(detail::kTarget, "a task on the main thread failed: {}", e.what());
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

std::vector<std::string> Shell::Impl::window_labels() {
  auto r = on_main<std::vector<std::string>>([this]() -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> out;
    for (auto& w : windows) out.push_back(w->config.label);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

std::expected<bool, std::string> Shell::Impl::is_visible(const std::string& label) {
  return on_main<bool>([this, label]() -> std::expected<bool, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

std::expected<void, std::string> Shell::Impl::show(const std::string& label) {
  auto r = on_main<bool>([this, label]() -> std::expected<bool, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    gtk_window_present(GTK_WINDOW(w->window));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Shell::Impl::set_background(const std::string& label, Rgba colour) {
  auto r = on_main<bool>([this, label, colour]() -> std::expected<bool, std::string> {
    Window* w = find(label);
    if (!w) return std::unexpected("no window labelled " + label);
    apply_background(*w, colour);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

bool Shell::Impl::post(std::function<void()> task) {
  if (!accepting.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new TaskBox{std::move(task)}, free_task);
  return true;
}

// Every event reaches the page through one fixed function, the event's name
// and its payload's JSON text handed over as its arguments: the engine
// compiles the function's text once and finds it in its code cache from then
// on. A script with the payload pasted into it was a program of its own for
// every event, parsed, compiled and held with its source for a while: an
// export of a whole archive sends hundreds a second. The payload is parsed
// on the page, which makes it the same value as the script's literal did.
constexpr std::string_view kDeliverEvent =
    "const q = window.__QUILLMERE__; if (q) q.event(name, JSON.parse(payload));";

void Shell::Impl::emit(const std::string& event, const lx_core::json::Value& payload) {
  post([this, event, text = lx_core::json::json_text(payload)] {
    GVariant* args = nullptr;
    for (auto& w : windows) {
      if (page_kind(*w) != PageKind::Local) continue;  // events are for the own page only
      if (!args) {
        // The writer's text is UTF-8 (it mends what is not), as a GVariant
        // string must be.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
        args = g_variant_ref_sink(g_variant_builder_end(&b));
      }
      webkit_web_view_call_async_javascript_function(w->view, kDeliverEvent.data(),
                                                     static_cast<gssize>(kDeliverEvent.size()), args, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    }
    if (args) g_variant_unref(args);
  });
}

std::expected<std::filesystem::path, std::string> Shell::Impl::resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot tell where the program is: " + ec.message());
  return exe.parent_path();
}

void Shell::Impl::exit(int status) {
  exit_status = status;
  if (on_main_thread()) {
    gtk_main_quit();
  } else {
    post([] { gtk_main_quit(); });
  }
}

std::expected<int, std::string> Shell::Impl::run() {
  main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(kCannotOpenDisplay));

  // WebKit's own storage (local storage, its caches) lives inside the
  // application's folders; by default it would make a second, lower-case
  // folder beside each of them.
  const std::string webkit_data = (lx_core::product::data_dir() / "webkit").string();
  const std::string webkit_cache = (lx_core::product::cache_dir() / "webkit").string();
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", webkit_data.c_str(), "base-cache-directory",
                                      webkit_cache.c_str(), nullptr);
  // WebKit measures the web process's memory every poll interval (30 s by
  // default) on the page's own thread, by reading the whole of
  // /proc/self/smaps: with a library of tens of thousands of photographs
  // that read takes 25 ... 45 ms and more, a frame the page cannot draw,
  // so every half minute a scroll or a dial drag stutters. Measured every
  // five minutes instead, it still catches a page that outgrows its limits
  // (the thresholds stay WebKit's own).
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data_manager);
  // No picture is kept for an element that does not show it. A web
  // browser's cache model keeps pictures no longer shown (a long scroll's
  // thumbnails, the inspector's large previews) in the web process's memory
  // cache, a document browser up to a quarter of some 96 MB: at archive
  // scale some 20 to 25 MB of a web process the photo list already fills. A
  // document viewer keeps none, and no element takes another's picture from
  // it either, so the page holds what it shows itself: a tile loads its
  // picture into its own element, the viewer holds its neighbours'
  // pictures on its shelf, and what is asked for ahead (the viewer's and
  // the editor's next renders) is asked only so that the back end has it
  // made. A picture shown again (a scroll back) is asked of the back end
  // again, which answers it from its own caches.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Without a GPU the compositor would draw every frame a second time
  // through software GL (painting.hpp).
  composited = has_render_node();
  if (!composited) lx_core::log::info(detail::kTarget, "no GPU render node: the page is drawn without WebKit's compositor");
  register_schemes();
  if (options.automation) allow_automation();

  for (const WindowConfig& config : context.windows) create_window(config);
  accepting = true;
  if (options.setup) {
    post([this] { options.setup(self()); });
  }
  gtk_main();
  accepting = false;
  if (message_context) g_object_unref(std::exchange(message_context, nullptr));
  return exit_status;
}

Shell::Shell() : impl_(std::make_shared<Impl>()) {}
Shell::~Shell() = default;

Handle Shell::handle() const { return Handle(impl_); }

std::expected<int, std::string> Shell::run(AppContext context, ShellOptions options) {
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  return impl_->run();
}

}  // namespace quillmere_lib::shell
