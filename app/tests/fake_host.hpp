// A shell host that records what it is asked, for tests of the start-up
// steps that talk to windows.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "lx_core/log.hpp"
#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib::testing {

// Stands in for the window system with plain in-memory state: a test fills `windows` first, sets
// the failure flags it wants, runs the code under test, then reads the fields back. Posted tasks
// only queue up until the test calls `run_posted`, so the test decides when the main loop turns.
// One mutex covers the task queue, the event list and the zoom calls, so a test thread can wait
// for events that another thread emits.
class FakeHost final : public shell::Host {
 public:
  struct Window {
    bool visible = false;
    bool query_fails = false;
    bool show_fails = false;
    std::optional<shell::Rgba> background = std::nullopt;
    double zoom = 1.0;
    std::function<double()> held = nullptr;  // what hold_zoom keeps the zoom at
    // Fails both `set_zoom` and `hold_zoom`, while `zoom` still reads the stored factor.
    bool zoom_fails = false;
  };

  // Most calls look a label up with `at`, which throws for one that was not added here;
  // `hold_zoom` returns an error instead.
  std::map<std::string, Window> windows;
  std::vector<std::pair<std::string, std::string>> dialogs;  // title, text
  std::vector<std::function<void()>> posted;
  bool accepting = true;
  std::optional<std::filesystem::path> resources = std::filesystem::path("/opt/quillmere");

  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  std::expected<bool, std::string> is_visible(const std::string& label) override {
    if (windows.at(label).query_fails) return std::unexpected(std::string("query failed"));
    return windows.at(label).visible;
  }
  std::expected<void, std::string> show(const std::string& label) override {
    if (windows.at(label).show_fails) return std::unexpected(std::string("the window system said no"));
    windows.at(label).visible = true;
    return {};
  }
  std::expected<void, std::string> set_background(const std::string& label, shell::Rgba colour) override {
    windows.at(label).background = colour;
    return {};
  }
  std::expected<double, std::string> zoom(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows.at(label).zoom;
  }
  std::expected<void, std::string> set_zoom(const std::string& label, double factor) override {
    std::lock_guard lock(mutex_);
    if (windows.at(label).zoom_fails) return std::unexpected(std::string("the web view said no"));
    windows.at(label).zoom = factor;
    return {};
  }
  std::expected<void, std::string> hold_zoom(const std::string& label, std::function<double()> wanted) override {
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    if (it == windows.end() || it->second.zoom_fails) return std::unexpected(std::string("no web view to hold"));
    it->second.held = std::move(wanted);
    // The callback is asked once, here, with the mutex held, so it must not call back into a
    // method that locks. A later `set_zoom` changes the factor without consulting it.
    it->second.zoom = it->second.held();
    return {};
  }
  // Runs the tasks posted so far, in order, as the main loop would.
  void run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue out lets the tasks run unlocked, so a task may itself post or set a
      // zoom. What it posts waits for the next `run_posted`.
      tasks.swap(posted);
    }
    for (auto& t : tasks) t();
  }
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    // A refused task is dropped, not kept for later.
    if (!accepting) return false;
    posted.push_back(std::move(task));
    return true;
  }
  // Events sent to the page, in order; waiters on `emitted` are woken.
  void emit(const std::string& event, const lx_core::json::Value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events.emplace_back(event, payload);
    }
    emitted.notify_all();
  }
  // Blocks until `pred` holds for the events sent so far.
  template <class P>
  void wait_for_events(P pred) {
    std::unique_lock lock(mutex_);
    // There is no timeout: a predicate that never holds blocks the test. It runs under the mutex,
    // so it should look only at the list it is given.
    emitted.wait(lock, [&] { return pred(events); });
  }
  std::vector<std::pair<std::string, lx_core::json::Value>> events;
  std::condition_variable emitted;
  void message_dialog(const std::string& title, const std::string& text) override { dialogs.emplace_back(title, text); }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    if (!resources) return std::unexpected(std::string("no resources here"));
    return *resources;
  }
  void exit(int) override {}

  std::size_t posted_count() {
    std::lock_guard lock(mutex_);
    return posted.size();
  }

 private:
  std::mutex mutex_;
};

}  // namespace quillmere_lib::testing
