// The GTK shell's innards, shared by its source files: the event loop and
// the Host calls (shell.cpp), windows (window.cpp), the page's command
// channel and the shell's own commands (channel.cpp), dialogs (dialogs.cpp),
// URL schemes (schemes.cpp), the zoom hold (zoom.cpp) and WebDriver
// automation (automation.cpp).
// Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib::shell {
namespace detail {

inline constexpr std::string_view kTarget = "quillmere_lib::shell";
inline constexpr const char* kPageScheme = "quillmere";
inline constexpr std::string_view kPageOrigin = "quillmere://localhost/";
inline constexpr const char* kChannel = "quillmere";
// The command, bound only under automation, by which a test answers the
// file dialogs the page opens (see automation.cpp).
inline constexpr std::string_view kDialogAnswersCommand = "automation_dialog_answers";

// While a blocking message dialog is up, nothing else may run in the event
// loop (its nested loop would otherwise show the window or answer the page):
// tasks and page messages wait in deferred_tasks() (main thread only) and
// are posted again when the dialog closes.
extern std::atomic<bool> g_blocked;
std::vector<std::function<void()>>& deferred_tasks();

}  // namespace detail

struct Shell::Impl final : Host, std::enable_shared_from_this<Impl> {
  struct Window {
    Impl* impl = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkCssProvider* css = nullptr;
    bool fullscreen = false;
    std::function<double()> wanted_zoom;  // set by hold_zoom
  };

  std::thread::id main_thread;
  std::atomic<bool> accepting{false};
  AppContext context;
  ShellOptions options;
  WebKitWebContext* web_context = nullptr;
  bool composited = true;  // whether web views draw through WebKit's compositor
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

  // Runs `f` on the main thread and waits for its result. Any thread.
  template <class R>
  std::expected<R, std::string> on_main(std::function<std::expected<R, std::string>()> f) {
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    if (!post([f = std::move(f), promise] { promise->set_value(f()); }))
      return std::unexpected(std::string("the event loop has ended"));
    return future.get();
  }

  // ---- Host (shell.cpp; message_dialog in dialogs.cpp) ----
  std::vector<std::string> window_labels() override;
  std::expected<bool, std::string> is_visible(const std::string& label) override;
  std::expected<void, std::string> show(const std::string& label) override;
  std::expected<void, std::string> set_background(const std::string& label, Rgba colour) override;
  bool post(std::function<void()> task) override;
  void emit(const std::string& event, const lx_core::json::Value& payload) override;
  void message_dialog(const std::string& title, const std::string& text) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void exit(int status) override;
  // The web view's zoom and its hold (zoom.cpp).
  std::expected<double, std::string> zoom(const std::string& label) override;
  std::expected<void, std::string> set_zoom(const std::string& label, double factor) override;
  std::expected<void, std::string> hold_zoom(const std::string& label, std::function<double()> wanted) override;

  // Creates the windows, calls the set-up hook and runs the loop until it ends.
  std::expected<int, std::string> run();

  // ---- windows (window.cpp) ----
  void apply_background(Window& w, Rgba colour);
  PageKind page_kind(const Window& w) const;
  void create_window(const WindowConfig& config);

  // ---- the command channel and the shell's own commands (channel.cpp) ----
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer window);
  Reply run_builtin(Window& w, const std::string& name, const lx_core::json::Value& args);
  // The last message's script context, held so that the next ones share it
  // (main thread only; see keep_message_context).
  JSCContext* message_context = nullptr;
  void keep_message_context(JSCContext* context);

  // ---- dialogs (dialogs.cpp) ----
  Reply page_message_dialog(Window& w, const lx_core::json::Value& args);
  Reply file_dialog(Window& w, bool save, const lx_core::json::Value& args);

  // ---- URL schemes (schemes.cpp) ----
  // The page's own scheme and the options' schemes, on the web context.
  void register_schemes();

  // ---- automation (automation.cpp) ----
  // Lets WebKitWebDriver drive the first window.
  void allow_automation();
  // Under automation no native file dialog opens: each is answered from a
  // queue the test fills, so the page runs its real path. The test's
  // command appends answers and takes the dialogs asked since its last call.
  std::deque<lx_core::json::Value> dialog_answers;  // main thread only
  lx_core::json::Value::Array dialogs_asked;       // main thread only
  Reply automation_dialog_answers(const lx_core::json::Value& args);
  Reply automated_file_dialog(bool save, const lx_core::json::Value& options);
};

}  // namespace quillmere_lib::shell
