/*
 * Checks background jobs from the thread pool up to the text sent to the window. A job's body runs
 * on a BlockingPool thread, and its started, progress and terminal events pass through a bounded
 * channel to every receiver subscribed by then. The relays read one receiver and turn its events
 * into JSON payloads, the paced one holding back rapid progress. Tests learn that work is over
 * from terminal events, latches or the pool's destructor, so receivers must subscribe before jobs
 * are spawned.
 */
#include "lx_core/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lx_core/log.hpp"

namespace lx_core::jobs {
namespace {

using log::Level;

bool is_terminal(JobPhase p) { return p == JobPhase::Done || p == JobPhase::Error || p == JobPhase::Cancelled; }

// Reads events until every job in `ids` has sent its terminal event, and
// gives each job's events; fails the test on a lost event (nothing here
// sends enough to lag).
std::map<std::uint64_t, std::vector<JobEvent>> events_of(EventReceiver& rx, const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::vector<JobEvent>> out;
  std::size_t ended = 0;
  while (ended < ids.size()) {
    auto e = rx.recv();
    if (!e) {
      ADD_FAILURE() << "receive failed";
      return out;
    }
    out[e->id].push_back(*e);
    if (is_terminal(e->phase)) ++ended;
  }
  return out;
}

// The element is copied into the return value before the temporary map goes.
std::vector<JobEvent> events_of(EventReceiver& rx, std::uint64_t id) { return events_of(rx, std::vector{id})[id]; }

// The member order matters: the queue is built on the pool and the receiver on the queue, and they
// are destroyed the other way round. Subscribing here, before any job exists, makes sure the
// started event is seen.
struct Fixture {
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
  JobQueue queue{pool};
  EventReceiver rx = queue.subscribe();
};

TEST(JobQueue, FirstJobIsOneAndItsEventsAreExactPayloads) {
  Fixture f;
  const auto id = f.queue.spawn_blocking("ingest", [](JobCtx&) -> Result<void> { return {}; });
  // Fatal, because the payloads below have the id 1 written into them.
  ASSERT_EQ(id, 1u);
  const auto events = events_of(f.rx, id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payload_json(events[0]),
            R"({"job_id":1,"job_kind":"ingest","phase":"started","done":0,"total":0,"message":null,"stage":""})");
  EXPECT_EQ(payload_json(events[1]),
            R"({"job_id":1,"job_kind":"ingest","phase":"done","done":0,"total":0,"message":null,"stage":""})");
  // The next id follows even though the first job has ended.
  const auto second = f.queue.spawn_blocking("export", [](JobCtx&) {});
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(events_of(f.rx, second).back().phase, JobPhase::Done);
  // A body with a value: only its success or failure counts.
  const auto third = f.queue.spawn_blocking("analyzing", [](JobCtx&) -> Result<std::uint64_t> { return 7; });
  EXPECT_EQ(events_of(f.rx, third).back().phase, JobPhase::Done);
  const auto fourth = f.queue.spawn_blocking(
      "analyzing", [](JobCtx&) -> Result<std::uint64_t> { return error::fail(Error::message("no")); });
  EXPECT_EQ(events_of(f.rx, fourth).back().message, "no");
}

struct SequenceCase {
  const char* name;
  std::function<Result<void>(JobCtx&)> body;
  // Each sequence is compared whole, so an extra, missing or reordered event fails the case.
  std::vector<JobEvent> expected;  // ids filled in by the test
};

TEST(JobQueue, BodiesEndWithTheirOutcomesEvents) {
  // The words "while previews" come from the stage the body had entered. The second sentence lacks
  // them, as that body throws before entering one, and an int offers no text to quote.
  const std::string ingest_panic =
      "Something went wrong inside Quillmere during the ingest job while previews, so it stopped. This is a fault in "
      "the application rather than anything wrong with your photographs. The developer log has the technical "
      "details: boom";
  const std::string plain_panic =
      "Something went wrong inside Quillmere during the ingest job, so it stopped. This is a fault in the "
      "application rather than anything wrong with your photographs. The developer log has the technical details: "
      "no further detail";
  // A terminal event carries done 0 and total 0 even after progress of 5 of 10, but keeps the last
  // stage entered. A cancelled job has no message, while a failed one has the error's text.
  const std::vector<SequenceCase> cases = {
      {"success", [](JobCtx&) -> Result<void> { return {}; },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""}, {0, "ingest", JobPhase::Done, 0, 0, {}, ""}}},
      {"error after progress",
       [](JobCtx& ctx) -> Result<void> {
         // Entering a stage sends no event of its own; it shows up in the events that follow.
         ctx.enter("exif");
         ctx.progress(5, 10);
         return error::fail(Error::message("T"));
       },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""},
        {0, "ingest", JobPhase::Progress, 5, 10, {}, "exif"},
        {0, "ingest", JobPhase::Error, 0, 0, "T", "exif"}}},
      {"cancelled error",
       [](JobCtx& ctx) -> Result<void> {
         ctx.enter("scanning");
         ctx.progress(0, 0, "scanning /x");
         return error::fail(Error::cancelled());
       },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""},
        {0, "ingest", JobPhase::Progress, 0, 0, "scanning /x", "scanning"},
        {0, "ingest", JobPhase::Cancelled, 0, 0, {}, "scanning"}}},
      {"database error text unchanged",
       [](JobCtx&) -> Result<void> { return error::fail(Error::database(1, "no such table: photos")); },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""},
        {0, "ingest", JobPhase::Error, 0, 0, "database error: no such table: photos", ""}}},
      {"throw during a stage",
       [](JobCtx& ctx) -> Result<void> {
         ctx.enter("previews");
         ctx.progress(1, 2, "building previews");
         throw std::runtime_error("boom");
       },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""},
        {0, "ingest", JobPhase::Progress, 1, 2, "building previews", "previews"},
        {0, "ingest", JobPhase::Error, 0, 0, ingest_panic, "previews"}}},
      {"throw of a value without text",
       [](JobCtx&) -> Result<void> { throw 42; },
       {{0, "ingest", JobPhase::Started, 0, 0, {}, ""}, {0, "ingest", JobPhase::Error, 0, 0, plain_panic, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Fixture f;
    auto body = c.body;
    const auto id = f.queue.spawn_blocking("ingest", [body](JobCtx& ctx) { return body(ctx); });
    auto expected = c.expected;
    // The ids in the table are 0 and are replaced by the one the queue gave.
    for (auto& e : expected) e.id = id;
    EXPECT_EQ(events_of(f.rx, id), expected);
    // Nothing follows the terminal event: the queue is idle and sends no more.
    EXPECT_FALSE(f.rx.try_recv().has_value());
    // The terminal event has just been read, so a job must leave the running count before that
    // event is sent. Otherwise this check would race with the pool's thread.
    EXPECT_EQ(f.queue.running(), 0u);
  }
}

TEST(JobQueue, ThrowingBodyLogsTheExactLineAndTheQueueGoesOn) {
  log::ScopedCapture cap;
  Fixture f;
  // Two jobs run to their end first, so that the throwing one gets id 3, which the log line
  // quotes.
  events_of(f.rx, f.queue.spawn_blocking("ingest", [](JobCtx&) {}));
  events_of(f.rx, f.queue.spawn_blocking("ingest", [](JobCtx&) {}));
  const auto id = f.queue.spawn_blocking("export", [](JobCtx&) -> Result<void> { throw std::string("P"); });
  ASSERT_EQ(id, 3u);
  const auto events = events_of(f.rx, id);
  // No stage was entered, hence the blank before the colon. The line must be logged before the
  // terminal event goes out, since the test looks for it as soon as that event is read.
  EXPECT_TRUE(cap->contains(Level::Error, "lx_core::jobs", "job 3 (export) panicked during : P"));
  const std::string& message = *events.back().message;
  EXPECT_TRUE(message.starts_with("Something went wrong inside Quillmere during the export job, so it stopped."));
  EXPECT_TRUE(message.ends_with(": P"));
  // Later jobs still run.
  EXPECT_EQ(events_of(f.rx, f.queue.spawn_blocking("export", [](JobCtx&) {})).back().phase, JobPhase::Done);
}

TEST(JobQueue, CancelEndsAWaitingBodyAndLaterCancelsDoNothing) {
  Fixture f;
  f.queue.cancel_all();  // nothing running: nothing happens
  f.queue.cancel(99);    // unknown id
  // Waiting for the body to begin makes sure that cancel meets a running job and that the count of
  // 1 is certain.
  std::latch running(1);
  const auto id = f.queue.spawn_blocking("analyzing", [&](JobCtx& ctx) -> Result<void> {
    running.count_down();
    while (!ctx.is_cancelled()) std::this_thread::yield();
    // Cancelling only sets what is_cancelled reports; the job ends when its body notices and
    // returns.
    return error::fail(Error::cancelled());
  });
  running.wait();
  EXPECT_EQ(f.queue.running(), 1u);
  f.queue.cancel(id);
  f.queue.cancel(id);
  const auto events = events_of(f.rx, id);
  // Cancelling twice must not add a second terminal event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].phase, JobPhase::Cancelled);
  EXPECT_EQ(events[1].message, std::nullopt);
  f.queue.cancel(id);  // after the end
  EXPECT_EQ(f.queue.running(), 0u);
}

TEST(JobQueue, CancelAllReachesEveryRunningJob) {
  Fixture f;
  // No body leaves before it is cancelled, so the wait returns only if the pool runs three jobs at
  // once.
  std::latch running(3);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(f.queue.spawn_blocking("eyes", [&](JobCtx& ctx) -> Result<void> {
      running.count_down();
      while (!ctx.is_cancelled()) std::this_thread::yield();
      return error::fail(Error::cancelled());
    }));
  }
  running.wait();
  f.queue.cancel_all();
  // Reading all three endings also keeps the latch alive for as long as a body may use it, since
  // it is destroyed before the fixture.
  auto events = events_of(f.rx, ids);
  for (auto id : ids) EXPECT_EQ(events[id].back().phase, JobPhase::Cancelled);
}

TEST(JobPanic, SentencesAndTexts) {
  struct Case {
    const char* kind;
    const char* stage;
    const char* begins;
  };
  const Case cases[] = {
      {"ingest", "previews", "Something went wrong inside Quillmere during the ingest job while previews, so it stopped."},
      {"ingest", "", "Something went wrong inside Quillmere during the ingest job, so it stopped."},
      {"rebuild previews", "organising",
       "Something went wrong inside Quillmere during the rebuild previews job while organising, so it stopped."},
  };
  // Only the opening varies with kind and stage; the rest of the sentence is the same for all
  // cases and ends with the detail.
  for (const auto& c : cases) {
    const std::string text = panic_message(c.kind, c.stage, "D");
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
    EXPECT_TRUE(text.ends_with(" This is a fault in the application rather than anything wrong with your "
                               "photographs. The developer log has the technical details: D"))
        << text;
  }
  // Exceptions give their what(), and strings and character pointers give themselves. Other types
  // get the fallback text. A null pointer needs its own check, because rethrowing one is
  // undefined.
  EXPECT_EQ(panic_text(std::make_exception_ptr(std::runtime_error("r"))), "r");
  EXPECT_EQ(panic_text(std::make_exception_ptr(std::string("s"))), "s");
  EXPECT_EQ(panic_text(std::make_exception_ptr("c")), "c");
  EXPECT_EQ(panic_text(std::make_exception_ptr(7)), "no further detail");
  EXPECT_EQ(panic_text(nullptr), "no further detail");
}

// The number serves as both job id and done count, so an event can be recognised from either
// field.
JobEvent numbered(std::uint64_t n) { return JobEvent{n, "k", JobPhase::Progress, n, 0, {}, ""}; }

TEST(EventChannel, LateSubscribersAndLaggingReceiversLoseTheOldest) {
  auto tx = make_channel();
  EXPECT_FALSE(tx.send(numbered(0)));  // no receiver: dropped
  auto rx = tx.subscribe();
  // Subscribed but never read: a receiver that stands still must neither block the sender nor hold
  // back the others.
  auto idle = tx.subscribe();
  for (std::uint64_t n = 1; n <= kEventCapacity + 1; ++n) EXPECT_TRUE(tx.send(numbered(n)));
  auto late = tx.subscribe();
  // 1025 sent while rx read nothing: the first is lost, then 2 … 1025 in order.
  auto first = rx.recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, RecvError::Kind::Lagged);
  // The lag is reported once, with the number lost, and the receiver then goes on at the oldest
  // event still kept, number 2.
  EXPECT_EQ(first.error().missed, 1u);
  for (std::uint64_t n = 2; n <= kEventCapacity + 1; ++n) {
    auto e = rx.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->id, n);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(late.try_recv().has_value());  // saw nothing sent before it subscribed
  // Sent while both receivers are up to date, so that exactly one event is left to read after the
  // sender is gone.
  tx.send(numbered(5000));
  { auto gone = std::move(tx); }
  // After the last sender: what is left is still read, then Closed.
  EXPECT_EQ(late.recv()->id, 5000u);
  auto closed = late.recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(rx.recv()->id, 5000u);
  (void)idle;
}

TEST(JobRelay, ForwardsPayloadsLogsMissedEventsAndKeepsGoing) {
  log::ScopedCapture cap;
  auto tx = make_channel();
  auto rx = tx.subscribe();
  // Six more than the channel keeps. Events 1 to 6 are pushed out before the relay starts reading,
  // and 7 to 1030 remain, which is 1024 payloads with 7 at the front.
  const std::uint64_t sent = kEventCapacity + 6;
  for (std::uint64_t n = 1; n <= sent; ++n) tx.send(numbered(n));
  { auto gone = std::move(tx); }
  std::vector<std::string> payloads;
  // The sender is already gone, so relay can run on this thread: it returns once the remaining
  // events are read.
  relay(std::move(rx), [&](const std::string& p) {
    payloads.push_back(p);
    // Thrown after the payload is stored, so the count below stays full only if the relay carries
    // on after a failing callback.
    if (payloads.size() == 1) throw std::runtime_error("window gone");  // ignored
  });
  EXPECT_TRUE(cap->contains(Level::Warn, "lx_core::jobs", "the job event relay fell behind and missed 6 events"));
  ASSERT_EQ(payloads.size(), kEventCapacity);
  EXPECT_EQ(payloads.front(),
            R"({"job_id":7,"job_kind":"k","phase":"progress","done":7,"total":0,"message":null,"stage":""})");
}

// Two jobs' events as a burst the relay reads at once, paced with a gap no
// test outlasts: of each run of one stage's progress only the first and the
// newest go; nothing else is held back, and each job's order stays.
TEST(JobRelay, PacedKeepsEachJobsOrderAndItsLastProgressAndDropsNothingElse) {
  auto tx = make_channel();
  auto rx = tx.subscribe();
  // `stage` is a literal, as stage names are.
  const auto progress = [](std::uint64_t id, std::uint64_t done, std::string_view stage,
                           std::optional<std::string> message = std::nullopt) {
    return JobEvent{id, "export", JobPhase::Progress, done, 600, std::move(message), stage};
  };
  // All 625 events are queued before the relay reads the first, which is below the channel's
  // capacity, so none is lost to lag.
  tx.send(JobEvent{1, "export", JobPhase::Started, 0, 0, {}, ""});
  // Number 1 goes out at once. From 2 on, each event replaces the one held before it.
  for (std::uint64_t n = 1; n < 500; ++n) tx.send(progress(1, n, "x", "Wrote " + std::to_string(n)));
  tx.send(progress(1, 500, "x"));  // no message of its own: the page goes on showing the last one
  // The change of stage pushes out the held 500, which has taken over the message "Wrote 499". The
  // new stage doesn't restart the gap, so 501 is held and replaced in turn up to 600.
  for (std::uint64_t n = 501; n <= 600; ++n) tx.send(progress(1, n, "y"));
  // Goes out at once, ahead of job 1's held progress: order is kept within a job, not between
  // jobs.
  tx.send(JobEvent{2, "export", JobPhase::Started, 0, 0, {}, ""});
  for (std::uint64_t n = 1; n <= 10; ++n) tx.send(progress(2, n, "x"));
  // An ending first pushes out its own job's held progress, here 600. Job 2's stays held and moves
  // on from 10 to 20.
  tx.send(JobEvent{1, "export", JobPhase::Done, 0, 0, {}, "y"});
  for (std::uint64_t n = 11; n <= 20; ++n) tx.send(progress(2, n, "x"));
  tx.send(JobEvent{3, "export", JobPhase::Started, 0, 0, {}, ""});
  tx.send(JobEvent{3, "export", JobPhase::Error, 0, 0, "disk full", ""});
  { auto gone = std::move(tx); }

  std::vector<std::string> seen;
  // With a gap of an hour, a held progress can leave only through a later event of its job or the
  // close of the channel.
  relay_paced(std::move(rx), [&](const std::string& p) { seen.push_back(p); }, std::chrono::hours(1));
  const auto row = [](std::uint64_t id, std::string_view phase, std::uint64_t done, std::uint64_t total,
                      std::string_view message, std::string_view stage) {
    // Doubled braces stand for single ones in the format text. The message is put in as it is, so
    // callers pass null or text already in quotes.
    return fmt::format(R"({{"job_id":{},"job_kind":"export","phase":"{}","done":{},"total":{},"message":{},"stage":"{}"}})",
                       id, phase, done, total, message, stage);
  };
  EXPECT_EQ(seen, (std::vector<std::string>{
                      row(1, "started", 0, 0, "null", ""),
                      row(1, "progress", 1, 600, R"("Wrote 1")", "x"),  // a job's first progress goes at once
                      row(1, "progress", 500, 600, R"("Wrote 499")", "x"),  // the stage's last, before the next stage
                      row(2, "started", 0, 0, "null", ""),
                      row(2, "progress", 1, 600, "null", "x"),
                      row(1, "progress", 600, 600, "null", "y"),  // the last progress, before the end
                      row(1, "done", 0, 0, "null", "y"),
                      row(3, "started", 0, 0, "null", ""),
                      row(3, "error", 0, 0, R"("disk full")", ""),
                      row(2, "progress", 20, 600, "null", "x"),  // held until the channel closed
                  }));
}

// A held progress goes once its gap is over, with no further event to
// push it out (a job busy with one large photograph after a quick run).
TEST(JobRelay, PacedSendsAHeldProgressWhenItsGapIsOver) {
  auto tx = make_channel();
  auto rx = tx.subscribe();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> done;
  std::thread relaying([&] {
    relay_paced(std::move(rx), [&](const std::string& p) {
      // The searched text is seven characters long, so this points at the first digit, and stoull
      // stops at the comma after the number.
      const auto at = p.find(R"("done":)") + 7;
      // The callback runs on the relay's thread while the test reads the same vector.
      std::lock_guard lock(m);
      done.push_back(std::stoull(p.substr(at)));
      cv.notify_all();
    }, std::chrono::milliseconds(20));
  });
  for (std::uint64_t n = 1; n <= 3; ++n) tx.send(JobEvent{4, "export", JobPhase::Progress, n, 3, {}, ""});
  {
    std::unique_lock lock(m);
    // The sender is still open here, so only the end of the 20 ms gap can release number 3. The 30
    // seconds are just a limit for a failing run.
    const bool third = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !done.empty() && done.back() == 3; });
    // Not fatal on purpose: returning early would destroy a thread that hasn't been joined, which
    // ends the program.
    EXPECT_TRUE(third) << "the newest progress stayed held while the channel was open";
    EXPECT_EQ(done.front(), 1u);
  }
  { auto gone = std::move(tx); }
  // The relay returns only once the channel is closed, so the sender has to go before the join.
  relaying.join();
  EXPECT_EQ(done.back(), 3u);  // and was not sent twice at the close
  // Numbers 1 and 3 are certain; 2 also goes if its gap ends before 3 arrives.
  EXPECT_LE(done.size(), 3u);
}

TEST(BlockingPool, OneThreadRunsTasksInArrivalOrder) {
  std::vector<int> order;
  {
    // With one thread the vector needs no lock: only that thread appends, and it has finished
    // before the test reads.
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) pool.spawn([&order, i] { order.push_back(i); });
  }  // the destructor runs what was queued
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A throwing task is logged with what it threw, and the pool goes on with
// the next one on the same thread.
TEST(BlockingPool, AThrowingTaskIsLoggedAndThePoolGoesOn) {
  log::ScopedCapture cap(log::Filter(Level::Error));
  std::atomic<bool> after{false};
  {
    BlockingPool pool(1);
    pool.spawn([] { throw std::runtime_error("disk on fire"); });
    // An int has no text, so its log line falls back to "no further detail".
    pool.spawn([] { throw 42; });
    pool.spawn([&] { after = true; });
  }
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(cap->contains(Level::Error, "lx_core::jobs", "a blocking task failed: disk on fire"));
  EXPECT_TRUE(cap->contains(Level::Error, "lx_core::jobs", "a blocking task failed: no further detail"));
}

TEST(BlockingPool, EightTasksRunTogetherAndNeverMore) {
  std::atomic<int> now{0}, peak{0};
  std::latch all_eight(8);
  {
    BlockingPool pool(8);
    for (int i = 0; i < 24; ++i) {
      pool.spawn([&, i] {
        const int n = ++now;
        int p = peak.load();
        // Raises the peak to n unless it is already as high. A failed exchange reloads p, so the
        // loop ends once another task has stored a larger value.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        // The first eight meet here: this only returns if eight run at once.
        if (i < 8) all_eight.arrive_and_wait();
        // Keeps tasks overlapping for a while, so that a ninth running at the same time would show
        // in the peak.
        for (int k = 0; k < 100; ++k) std::this_thread::yield();
        --now;
      });
    }
  }
  EXPECT_EQ(peak.load(), 8);
}

// 50 jobs on the shared pool: some succeed after progress, some throw, some
// fail, some are cancelled, while three slow receivers read. The total of
// events stays under the channel's capacity, so every receiver must see
// every event: exactly one started and one terminal event per job, nothing
// after the terminal one.
TEST(JobQueueStress, FiftyJobsEachEndOnceWithSlowReceivers) {
  log::ScopedCapture cap(log::Filter(Level::Warn));
  constexpr int kJobs = 50;
  // The jobs fall into five modes of ten each. Modes 0, 2 and 4 send 12 events per job, mode 1
  // sends 7 and mode 3 sends 2, which makes 450 in all.
  constexpr int kProgress = 10;
  auto pool = std::make_shared<BlockingPool>();
  auto queue = std::make_unique<JobQueue>(pool);
  std::vector<EventReceiver> receivers;
  // All receivers are in the vector before the first reader starts, as a growing vector would move
  // them under the threads. Each reader fills its own list in seen, so no lock is needed until the
  // join.
  for (int r = 0; r < 3; ++r) receivers.push_back(queue->subscribe());

  std::vector<std::vector<JobEvent>> seen(3);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        auto e = receivers[r].recv();
        if (!e) {
          // Closing is the one way out of the loop; a lag is reported as a failure and reading
          // goes on.
          if (e.error().kind == RecvError::Kind::Closed) return;
          ADD_FAILURE() << "receiver " << r << " lagged";
          continue;
        }
        seen[r].push_back(*e);
        std::this_thread::sleep_for(std::chrono::microseconds(20 * (r + 1)));  // slow reader
      }
    });
  }

  std::map<std::uint64_t, JobPhase> expected;
  std::atomic<int> inside{0}, peak{0};
  for (int j = 0; j < kJobs; ++j) {
    // Copied into the body, because this loop variable is gone by the time many bodies run.
    const int mode = j % 5;
    const auto id = queue->spawn_blocking("stress", [&, mode](JobCtx& ctx) -> Result<void> {
      const int n = ++inside;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      // Counts the job out on every way out of the body: return, failure or throw.
      struct Leave {
        std::atomic<int>& c;
        ~Leave() { --c; }
      } leave{inside};
      ctx.enter("previews");
      for (int k = 1; k <= kProgress; ++k) {
        // Waits before the first progress call, so a cancelled job sends only its started and
        // cancelled events.
        if (mode == 3) {
          while (!ctx.is_cancelled()) std::this_thread::yield();
          return error::fail(Error::cancelled());
        }
        ctx.progress(k, kProgress, "building previews");
        if (mode == 1 && k == 5) throw std::runtime_error("fault in job");
      }
      if (mode == 2) return error::fail(Error::message("failed"));
      return {};
    });
    expected[id] = mode == 0 || mode == 4 ? JobPhase::Done
                   : mode == 3            ? JobPhase::Cancelled
                                          : JobPhase::Error;
    // May come before or after the body has begun. The job must send one started and one cancelled
    // event either way, and without the cancel it would occupy a pool thread for good.
    if (mode == 3) queue->cancel(id);
  }
  // Jobs may still be waiting or running here; they must finish and send their events without the
  // queue object.
  queue.reset();  // the channel closes when the last job has ended
  for (auto& t : readers) t.join();

  EXPECT_LE(peak.load(), 8);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    std::map<std::uint64_t, int> started, terminal;
    std::map<std::uint64_t, JobPhase> phase;
    for (const auto& e : seen[r]) {
      // Looked up before this event is counted, so a second terminal event fails here too.
      EXPECT_EQ(terminal[e.id], 0) << "event after the terminal one, job " << e.id;
      if (e.phase == JobPhase::Started) ++started[e.id];
      if (is_terminal(e.phase)) {
        ++terminal[e.id];
        phase[e.id] = e.phase;
        EXPECT_EQ(e.done, 0u);
        EXPECT_EQ(e.total, 0u);
      }
    }
    // One recorded ending per job; a missing one would otherwise read as a default phase below.
    ASSERT_EQ(phase.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [id, p] : expected) {
      EXPECT_EQ(started[id], 1) << id;
      EXPECT_EQ(terminal[id], 1) << id;
      EXPECT_EQ(phase[id], p) << id;
    }
  }
  // The job's number is left out of the text, as any of the ten throwing jobs will do.
  EXPECT_TRUE(cap->contains(Level::Error, "lx_core::jobs", "(stress) panicked during previews: fault in job"));
}

}  // namespace
}  // namespace lx_core::jobs
