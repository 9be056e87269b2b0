// Command tests that start jobs: a real state whose job events reach a
// recording emitter through the real bridge, the dispatcher over it, and a
// card holding one small JPEG.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/jobs.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "quillmere_lib/state/job_bridge.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands::testing_jobs {

namespace json = lx_core::json;

// A 96 x 64 JPEG of ramps.
inline std::string tiny_jpeg() {
  lx_image::RgbImage frame(96, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 96; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = 90;
    }
  auto bytes = lx_image::encode::encode_jpeg(frame, 85, true, false);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The "job" payloads as the page would receive them.
class Emitted {
 public:
  void add(const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(json_text(payload));
    parsed_.push_back(payload);
    changed_.notify_all();
  }
  // Every payload of job `id`, once its terminal one has arrived (empty
  // when it never does; the bound keeps a broken job from hanging the run,
  // and is long enough for a job on a machine loaded far beyond its cores).
  static constexpr auto kJobBound = std::chrono::minutes(6);
  std::vector<json::Value> until_end(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    std::vector<json::Value> of;
    changed_.wait_for(lock, kJobBound, [&] {
      of.clear();
      for (const auto& p : parsed_)
        if (number(p, "job_id") == id) of.push_back(p);
      return !of.empty() && text(of.back(), "phase") != "started" && text(of.back(), "phase") != "progress";
    });
    return of;
  }
  // Waits until a payload of job `id` satisfies `seen` and answers it, or
  // nothing once the job has ended without one (bounded like until_end).
  std::optional<json::Value> wait_for(std::uint64_t id, const std::function<bool(const json::Value&)>& seen) {
    std::unique_lock lock(mutex_);
    std::optional<json::Value> found;
    changed_.wait_for(lock, kJobBound, [&] {
      for (const auto& p : parsed_) {
        if (number(p, "job_id") != id) continue;
        if (seen(p)) {
          found = p;
          return true;
        }
        const std::string phase = text(p, "phase");
        if (phase != "started" && phase != "progress") return true;
      }
      return false;
    });
    return found;
  }
  // The payloads of job `id` so far.
  std::vector<json::Value> events_of(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> of;
    for (const auto& p : parsed_)
      if (number(p, "job_id") == id) of.push_back(p);
    return of;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->if_string() ? *m->if_string() : std::string("<none>");
  }
  static std::uint64_t number(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (!m) return 0;
    auto n = json::from_value<std::uint64_t>(*m);
    return n ? *n : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<json::Value> parsed_;
};

// The messages of the "progress" payloads among `events`, in order.
inline std::vector<std::string> progress_messages(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (Emitted::text(e, "phase") == "progress") out.push_back(Emitted::text(e, "message"));
  return out;
}

// The real dispatcher over a real state whose job events go through the
// real bridge to a recording emitter; one JPEG on a "card".
struct Jobs : testing::StateFixture {
  std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
  testing::TempDir card;
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  std::thread bridge;

  // `parts` without a preview maker get the image library's; `adjust`
  // changes the state's options before it is built.
  explicit Jobs(state::PipelineParts parts = {}, const std::function<void(state::AppStateOptions&)>& adjust = {})
      : testing::StateFixture(with_previews(std::move(parts)), 8, adjust) {
    if (!state) return;
    dispatcher.manage(state);
    bridge = state::start_job_bridge(state->jobs().subscribe(),
                                     [e = emitted](const json::Value& payload) { e->add(payload); });
    testing::put_file(card.path() / "IMG_0001.JPG", tiny_jpeg());
  }
  ~Jobs() {
    // The bridge ends when the queue's sender goes with the state.
    dispatcher.manage<state::AppState>(nullptr);
    state.reset();
    if (bridge.joinable()) bridge.join();
  }
  static state::PipelineParts with_previews(state::PipelineParts p) {
    if (!p.proxy_source) p.proxy_source = std::make_shared<const lx_image::proxy::ImageProxySource>();
    return p;
  }

  Reply call(std::string_view name, std::string_view args) { return testing::call_command(dispatcher, name, args); }
  std::string text(std::string_view name, std::string_view args) {
    return testing::reply_text(dispatcher, name, args);
  }
  std::uint64_t job(std::string_view name, std::string_view args) {
    const std::string t = text(name, args);
    auto id = json::from_text<std::uint64_t>(t);
    EXPECT_TRUE(id) << name << ": " << t;
    return id ? *id : 0;
  }
  std::string card_json() const { return json_text(json::Value(card.path().string())); }
};

// The stages a job's events made visible, each once, in order of first sight.
inline std::vector<std::string> stages_seen(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string s = Emitted::text(e, "stage");
    if (!s.empty() && (out.empty() || out.back() != s)) out.push_back(s);
  }
  return out;
}

}  // namespace quillmere_lib::commands::testing_jobs
