// Our small shell over GTK 3 and WebKitGTK 4.1: one hidden window per
// configured window, each with a web view showing the embedded page under
// the "quillmere" scheme; the page's command channel (a script message
// handler with reply) behind the page gate; events to the page; custom URL
// schemes answered asynchronously; work posted to the main thread.
//
// Design note. All GTK and WebKit objects live on the main thread. A Handle
// may be used from any thread: what must touch a window is carried to the
// main thread (and waited for when it answers something). Command answers
// and scheme responses may be given from any thread, once; they are carried
// to the main loop, and one that is dropped unanswered answers with an error
// so the page never waits forever.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/json.hpp"
#include "quillmere_lib/shell/context.hpp"

namespace quillmere_lib::shell {

// A command's answer: its JSON value, or its error text.
using Reply = std::expected<lx_core::json::Value, std::string>;
// Handles every application command of the page (names without "plugin:").
// Called on the main thread; `done` may be called later from any thread.
using Dispatcher =
    std::function<void(std::string name, lx_core::json::Value args, std::function<void(Reply)> done)>;

struct SchemeRequest {
  std::string uri;   // "photo://thumb/12?px=256"
  std::string path;  // "/12" ("thumb" is the host)
  std::string host;
  std::string query;  // without "?"
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request, once, from any thread.
using Responder = std::function<void(SchemeResponse)>;

class Handle;
using SchemeHandler = std::function<void(const Handle& app, SchemeRequest request, Responder respond)>;

// What the rest of the program may ask of the shell. The GTK shell is one
// host; tests use their own.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
  virtual std::expected<void, std::string> show(const std::string& label) = 0;
  // The window's background and then its web view's.
  virtual std::expected<void, std::string> set_background(const std::string& label, Rgba colour) = 0;
  // The web view's zoom level, and setting it. Main thread or not: the
  // call is carried there and waited for.
  virtual std::expected<double, std::string> zoom(const std::string& label) = 0;
  virtual std::expected<void, std::string> set_zoom(const std::string& label, double factor) = 0;
  // Keeps the web view at `wanted()`: touchpad pinches are swallowed, a
  // zoom change that moves it more than 0.001 away is put back, and it is
  // set to `wanted()` at once when it differs by more than that.
  virtual std::expected<void, std::string> hold_zoom(const std::string& label, std::function<double()> wanted) = 0;
  // False when the event loop no longer accepts work.
  virtual bool post(std::function<void()> task) = 0;
  virtual void emit(const std::string& event, const lx_core::json::Value& payload) = 0;
  // Blocks until the user closes it. Main thread only.
  virtual void message_dialog(const std::string& title, const std::string& text) = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  // Ends the event loop; run() returns `status`.
  virtual void exit(int status) = 0;
};

// A copyable reference to the running application, usable from any thread.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  Host* operator->() const { return host_.get(); }
  explicit operator bool() const { return host_ != nullptr; }

 private:
  std::shared_ptr<Host> host_;
};

// A colour as the shell reads one: "#rrggbb", "#rgb", "rgb(...)", names...
std::optional<Rgba> parse_colour(std::string_view text);

struct ShellOptions {
  // Lets WebKitWebDriver drive the window. Off unless the command line asks.
  bool automation = false;
  std::vector<std::string> plugins;  // "dialog"
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::function<void(const Handle&)> setup;  // once, on the main thread, when the loop is ready
  Dispatcher dispatcher;
};

// run()'s error when no display can be opened through any backend.
inline constexpr std::string_view kCannotOpenDisplay = "cannot open the display";

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Valid before run(), so callables given to run() can hold one.
  Handle handle() const;

  // Creates the windows of the context (hidden unless configured visible),
  // calls the set-up hook, and runs the event loop on this thread until
  // exit() or the last window is closed. The error when the shell cannot
  // start: kCannotOpenDisplay when there is no display.
  std::expected<int, std::string> run(AppContext context, ShellOptions options);

  // The GTK side, defined and used only by the shell's own sources.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere_lib::shell
