// Library changes under load: each runs in its turn, a few wait for it, and
// a change that finds more waiting is refused at once, so a flood of calls
// is answered within moments and never holds every command thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

namespace json = lx_core::json;
namespace files = lx_core::files;

TEST(LibraryChanges, AFloodOfCreationsIsAnsweredWhileOneRunsAndTheOtherCommandsAnswer) {
  testing::StateFixture f;
  ASSERT_TRUE(f.state);
  // The application's own number of command threads.
  commands::Dispatcher d = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(4));
  d.manage(f.state);

  // The first creation's registry write waits for the gate, inside its turn.
  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> first{true};
  files::testing::set_write_probe([&](files::testing::WriteStep step) {
    if (step == files::testing::WriteStep::Opened && first.exchange(false)) opened.wait();
    return 0;
  });
  // Whatever fails below, the gate opens and the probe goes, so the
  // command threads can end.
  struct Release {
    std::promise<void>& gate;
    bool open = false;
    void now() {
      if (!std::exchange(open, true)) gate.set_value();
    }
    ~Release() {
      now();
      files::testing::set_write_probe({});
    }
  } release{gate};

  constexpr int kCalls = 200;
  std::vector<std::future<commands::Reply>> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_shared<std::promise<commands::Reply>>();
    answers.push_back(p->get_future());
    d.call("create_library", *json::parse("{\"name\":\"Shoot " + std::to_string(i) + "\"}"),
           [p](commands::Reply r) { p->set_value(std::move(r)); });
  }
  // A bound far above any answer's time, only so that a hang fails the test.
  constexpr auto kHang = std::chrono::minutes(2);
  // One runs and two wait: every other call is answered while they do.
  auto ready = [&](std::size_t i) { return answers[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const auto until = std::chrono::steady_clock::now() + kHang;
  std::vector<std::size_t> pending;
  for (;;) {
    pending.clear();
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (!ready(i)) pending.push_back(i);
    if (pending.size() <= 3 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pending.size(), 3u) << "calls were left waiting while one creation held its turn";
  int refused = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (std::find(pending.begin(), pending.end(), i) != pending.end()) continue;
    const commands::Reply r = answers[i].get();
    ASSERT_FALSE(r) << "call " << i << " was made while another creation held its turn";
    EXPECT_EQ(r.error(), kBusyChanging);
    ++refused;
  }
  EXPECT_EQ(refused, kCalls - 3);
  // (Not the library list: the held write holds the registry's lock.)
  EXPECT_EQ(testing::reply_text(d, "list_photos", "{}"), "[]");

  release.now();
  for (std::size_t i : pending) {
    ASSERT_EQ(answers[i].wait_for(kHang), std::future_status::ready) << "call " << i << " never answered";
    const commands::Reply r = answers[i].get();
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_EQ(read_registry(f.state->data_dir()).libraries.size(), 4u);
}

}  // namespace
}  // namespace quillmere_lib::state
