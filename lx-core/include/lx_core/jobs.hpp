// Background jobs: the queue, the context a job body gets, and job events.
//
// Design note (invariants):
// - Ids come from one atomic counter starting at 1; they are never reused
//   while the queue lives.
// - A job is registered (its cancellation token is in the token map) from
//   just before its "started" event until just before its terminal event.
// - Every job sends exactly one "started" event, then any number of
//   "progress" events, then exactly one terminal event ("done", "error" or
//   "cancelled"), and nothing after that. The terminal event always carries
//   done 0, total 0 and the stage current when the body ended.
// - An exception escaping a body ends only that job, as an "error" whose
//   message is panic_message(); the queue, the pool and other jobs go on.
// - Event sends never wait for a receiver: the channel keeps the last 1024
//   events, and a receiver that falls further behind loses the oldest ones
//   and is told how many on its next receive.
// - Cancellation only marks a token; bodies test it between units of work.
// - Locks: the token map's mutex guards one insert, remove, lookup or
//   cancel-all pass; the channel's mutex one send or one receive; a job's
//   stage mutex one read or write. No lock is held while another is taken,
//   and none while a body runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lx_core/error.hpp"

namespace lx_core::jobs {

// ------------------------------------------------------------ cancellation

// A shared flag: every copy sees the same state. Setting it stops nothing by
// itself.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ------------------------------------------------------------ events

enum class JobPhase : std::uint8_t { Started, Progress, Done, Error, Cancelled };

// "started", "progress", "done", "error", "cancelled".
std::string_view phase_name(JobPhase phase) noexcept;

// A stage name. Stages are fixed texts of the program ("scanning", "exif",
// ...), so events can carry them without copying; the consteval constructors
// keep a temporary string from being passed by mistake.
class StageName {
 public:
  consteval StageName(const char* text) : text_(text) {}  // NOLINT: implicit by design
  consteval StageName(std::string_view text) : text_(text) {}  // NOLINT
  constexpr std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

struct JobEvent {
  std::uint64_t id = 0;
  std::string kind;
  JobPhase phase = JobPhase::Started;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> message;
  std::string_view stage;  // always a static text ("" when none)

  bool operator==(const JobEvent&) const = default;
};

// The payload of the page event "job": compact JSON with the keys job_id,
// job_kind, phase, done, total, message (null when none), stage, in that
// order.
std::string payload_json(const JobEvent& event);

inline constexpr std::size_t kEventCapacity = 1024;

namespace detail {
struct ChannelState;
}

class EventReceiver;

// The sending side of the job-event broadcast. Copies share the channel; the
// channel closes for its receivers when the last sender is gone (after they
// have read what is left).
class EventSender {
 public:
  EventSender(const EventSender& other) noexcept;
  EventSender& operator=(const EventSender& other) noexcept;
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Never waits. With no receiver the event is dropped and false returned.
  // A receiver holding kEventCapacity unread events loses its oldest one.
  bool send(JobEvent event) const;
  // A receiver that sees every event sent after this call.
  EventReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend EventSender make_channel(std::size_t capacity);
  explicit EventSender(std::shared_ptr<detail::ChannelState> state) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

struct RecvError {
  enum class Kind : std::uint8_t { Closed, Lagged };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged: events overwritten before they were read
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event in send order, blocking until one is there. Lagged when
  // events were lost since the last receive (the next call returns the
  // oldest event still held); Closed when every sender is gone and nothing
  // is left to read.
  std::expected<JobEvent, RecvError> recv();
  // As recv, but never blocks: nullopt when nothing is there yet.
  std::optional<std::expected<JobEvent, RecvError>> try_recv();
  // As recv, but waits no later than `deadline`: nullopt when nothing came.
  std::optional<std::expected<JobEvent, RecvError>> recv_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend class EventSender;
  EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
  std::uint64_t next_ = 0;
};

// A new channel with no receiver yet: events sent before the first
// subscribe are lost.
EventSender make_channel(std::size_t capacity = kEventCapacity);

// ------------------------------------------------------------ blocking pool

using Task = std::move_only_function<void()>;

// Runs tasks later, on some other thread: what the command dispatcher and
// the job queue need of a pool, so tests can hand them a queue of their own.
class Executor {
 public:
  virtual ~Executor() = default;
  // Queues `task` and returns at once, never running it in place. An
  // executor that cannot take it any more destroys it unrun; callers that
  // must answer exactly once rely on their task's destructor for that case.
  virtual void spawn(Task task) = 0;
};

// The one pool for blocking work: job bodies and "photo" requests share one
// (the application state's), command bodies run on another: at most
// max_threads tasks at once, the rest waiting in arrival order. Threads
// start on demand and live as long as the pool. Destroying the pool runs
// every task already queued, then joins its threads (a pool destroyed from
// one of its own tasks detaches that thread instead); a task spawned once
// destruction has begun is destroyed unrun.
class BlockingPool final : public Executor {
 public:
  static constexpr std::size_t kDefaultThreads = 8;

  explicit BlockingPool(std::size_t max_threads = kDefaultThreads);
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task. A task that throws is logged with what it threw and
  // forgotten; the pool goes on.
  void spawn(Task task) override;
  std::size_t max_threads() const noexcept;

 private:
  struct State;
  static void work(State& state);
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------ job context

// What a job body gets. Its methods may be called from any thread (the
// body may fan work out over the data-parallel pool).
class JobCtx {
 public:
  JobCtx(std::uint64_t id, std::string kind, CancellationToken cancel, EventSender sender);

  std::uint64_t id() const noexcept { return id_; }
  const std::string& kind() const noexcept { return kind_; }
  const CancellationToken& token() const noexcept { return cancel_; }
  bool is_cancelled() const noexcept { return cancel_.is_cancelled(); }

  // Makes `stage` the current stage; events sent afterwards carry it. Sends
  // nothing itself.
  void enter(StageName stage) const;
  // The current stage, "" before the first enter.
  std::string_view stage() const;
  // Sends a "progress" event. Never blocks, reports nothing.
  void progress(std::uint64_t done, std::uint64_t total, std::optional<std::string> message = std::nullopt) const;

  const EventSender& sender() const noexcept { return sender_; }

 private:
  struct StageHolder;
  std::uint64_t id_;
  std::string kind_;
  CancellationToken cancel_;
  std::shared_ptr<StageHolder> stage_;
  EventSender sender_;
};

// ------------------------------------------------------------ panics

// The text of a contained exception: what() of a std::exception, the text
// of a thrown string or C string, else "no further detail".
std::string panic_text(std::exception_ptr payload);

// The sentence shown for a job whose body threw.
std::string panic_message(std::string_view kind, std::string_view stage, std::string_view detail);

// ------------------------------------------------------------ queue

class JobQueue {
 public:
  using Body = std::move_only_function<Result<void>(JobCtx&)>;

  explicit JobQueue(std::shared_ptr<BlockingPool> runtime);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Starts a job and returns its id at once. The body takes JobCtx& and
  // returns Result<void>, nothing, or a Result<T> whose value is dropped
  // (only success or failure reaches the page).
  template <class F>
  std::uint64_t spawn_blocking(std::string kind, F body) {
    using R = std::invoke_result_t<F&, JobCtx&>;
    if constexpr (std::is_void_v<R>) {
      return spawn_erased(std::move(kind), [b = std::move(body)](JobCtx& ctx) mutable -> Result<void> {
        b(ctx);
        return {};
      });
    } else if constexpr (std::is_same_v<R, Result<void>>) {
      return spawn_erased(std::move(kind), Body(std::move(body)));
    } else {
      return spawn_erased(std::move(kind), [b = std::move(body)](JobCtx& ctx) mutable -> Result<void> {
        R r = b(ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      });
    }
  }

  // Cancels a registered job's token; unknown or ended ids are ignored.
  void cancel(std::uint64_t id);
  void cancel_all();
  EventReceiver subscribe();
  // Jobs started and not yet ended.
  std::size_t running() const;

 private:
  std::uint64_t spawn_erased(std::string kind, Body body);
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<BlockingPool> runtime_;
};

// ------------------------------------------------------------ relay

// Forwards every event to `emit` as its "job" payload, one at a time in the
// channel's order, until the channel closes. A failing emit is ignored.
// When the receiver fell behind, the loss is logged with its count and the
// relay goes on with the oldest event still held.
void relay(EventReceiver receiver, const std::function<void(const std::string& payload)>& emit);

// As relay, but a job's "progress" events go at most one per `gap`: a
// progress event that comes sooner after the job's last one sent is held,
// and a later one of the same stage takes its place (keeping its message
// when it brings none, as the page would show it). What is held goes once
// its gap is over, before the job's next event of another stage or phase,
// or when the channel closes. Every other event ("started", the terminal
// one) goes at once; each job's events keep their order and its last
// progress before its end always goes. An export of an archive reports
// hundreds of photographs a second, more than the page can use.
void relay_paced(EventReceiver receiver, const std::function<void(const std::string& payload)>& emit,
                 std::chrono::steady_clock::duration gap);

}  // namespace lx_core::jobs
