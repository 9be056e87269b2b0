/*
 * Runs the job bridge on its own thread against a real job channel and checks what its callback
 * receives: payload text, order, loss while the callback stalls, thinning of a paced burst, and
 * carrying on after a throw. Each test subscribes, sends, closes the channel by moving the sender
 * into a local that dies at once, then joins. The callbacks fill plain vectors and counters on the
 * bridge thread without a lock, so the test thread reads them only after the join.
 */
#include "quillmere_lib/state/job_bridge.hpp"

#include <algorithm>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "quillmere_lib/commands/reply.hpp"

namespace quillmere_lib::state {
namespace {

using lx_core::jobs::JobEvent;
using lx_core::jobs::JobPhase;

JobEvent progress(std::uint64_t id, std::uint64_t done) {
  return JobEvent{id, "ingest", JobPhase::Progress, done, 2000, std::nullopt, "previews"};
}

TEST(JobBridge, ForwardsEveryEventAsThePagePayloadInOrder) {
  auto sender = lx_core::jobs::make_channel();
  std::vector<std::string> seen;
  // subscribe() runs here on the test thread, before the bridge starts, so the first send already
  // has a receiver.
  std::thread bridge = start_job_bridge(sender.subscribe(), [&](const lx_core::json::Value& payload) {
    seen.push_back(commands::json_text(payload));
  });
  sender.send(JobEvent{7, "ingest", JobPhase::Started, 0, 0, std::nullopt, ""});
  sender.send(JobEvent{7, "ingest", JobPhase::Progress, 3, 10, "a.jpg", "exif"});
  sender.send(JobEvent{7, "ingest", JobPhase::Error, 0, 0, "io error on /x: gone", "exif"});
  { auto closing = std::move(sender); }
  bridge.join();  // the channel closed: the bridge ends after what was left
  // Compared as whole text, so key order counts too: a message of nullopt becomes null, while an
  // empty stage stays "".
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"job_id":7,"job_kind":"ingest","phase":"started","done":0,"total":0,"message":null,"stage":""})",
                      R"({"job_id":7,"job_kind":"ingest","phase":"progress","done":3,"total":10,"message":"a.jpg","stage":"exif"})",
                      R"({"job_id":7,"job_kind":"ingest","phase":"error","done":0,"total":0,"message":"io error on /x: gone","stage":"exif"})",
                  }));
}

TEST(JobBridge, SkipsWhatItMissedAndGoesOnInOrder) {
  lx_core::log::ScopedCapture cap;
  auto sender = lx_core::jobs::make_channel();
  std::latch first_taken(1);
  std::latch release(1);
  std::vector<std::uint64_t> done_values;
  std::thread bridge = start_job_bridge(sender.subscribe(), [&](const lx_core::json::Value& payload) {
    const auto done = payload.find("done")->if_number()->lexeme;
    done_values.push_back(std::stoull(done));
    // Only the first call blocks; counting either latch down below zero would be undefined.
    if (done_values.size() == 1) {
      first_taken.count_down();
      release.wait();  // the page side is stuck while events pile up
    }
  });
  sender.send(progress(1, 0));
  // Event 0 must have left the channel before the pile starts, or it would be among the oldest
  // lost and the counts below would shift by one.
  first_taken.wait();
  // With a capacity of C, the values 1 to C + 100 are sent while nothing is taken: 1 to 100 drop
  // out and 101 to C + 100 remain.
  const std::uint64_t piled = lx_core::jobs::kEventCapacity + 100;
  for (std::uint64_t i = 1; i <= piled; ++i) sender.send(progress(1, i));
  // Released only after the whole pile is sent, so the bridge cannot drain it early, and before
  // the join, which would otherwise never return.
  release.count_down();
  { auto closing = std::move(sender); }
  bridge.join();

  // The 100 oldest of the pile were lost; everything after them arrived in
  // order.
  ASSERT_EQ(done_values.size(), 1 + lx_core::jobs::kEventCapacity);
  EXPECT_EQ(done_values[0], 0u);
  EXPECT_EQ(done_values[1], 101u);
  EXPECT_EQ(done_values.back(), piled);
  for (std::size_t i = 2; i < done_values.size(); ++i) EXPECT_EQ(done_values[i], done_values[i - 1] + 1);
  EXPECT_TRUE(cap->contains(lx_core::log::Level::Warn, "lx_core::jobs", "missed 100 events"));
}

// Paced as the application runs it: a job's burst of progress reaches the
// page as fewer events, in order, its start first, its last count and then
// its end always.
TEST(JobBridge, PacedBurstKeepsTheStartTheLastCountAndTheEnd) {
  auto sender = lx_core::jobs::make_channel();
  std::vector<std::string> phases;
  std::vector<std::uint64_t> counts;
  std::thread bridge = start_job_bridge(
      sender.subscribe(),
      [&](const lx_core::json::Value& payload) {
        phases.emplace_back(*payload.find("phase")->if_string());
        if (phases.back() == "progress") counts.push_back(std::stoull(payload.find("done")->if_number()->lexeme));
      },
      kJobProgressGap);
  sender.send(JobEvent{9, "export", JobPhase::Started, 0, 0, std::nullopt, ""});
  for (std::uint64_t i = 1; i <= 900; ++i) sender.send(JobEvent{9, "export", JobPhase::Progress, i, 900, "Wrote", ""});
  sender.send(JobEvent{9, "export", JobPhase::Done, 0, 0, std::nullopt, ""});
  { auto closing = std::move(sender); }
  bridge.join();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "started");
  EXPECT_EQ(phases.back(), "done");
  // With the front and back checks above, a sum of 2 means exactly one start and one end.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "started") + std::count(phases.begin(), phases.end(), "done"), 2);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 900u);
  // Sorted still allows equal neighbours; the next check rules them out, so the counts strictly
  // rise.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end());  // none twice
}

TEST(JobBridge, SurvivesAThrowingEmitter) {
  auto sender = lx_core::jobs::make_channel();
  int calls = 0;
  std::thread bridge = start_job_bridge(sender.subscribe(), [&](const lx_core::json::Value&) {
    ++calls;
    // An exception leaving a thread's function would terminate the process, so the bridge has to
    // catch it around each call to reach all 5.
    throw std::runtime_error("no page");
  });
  for (std::uint64_t i = 0; i < 5; ++i) sender.send(progress(2, i));
  { auto closing = std::move(sender); }
  bridge.join();
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace quillmere_lib::state
