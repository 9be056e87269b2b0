/*
 * Runs each job's body on the blocking pool and reports its life as events: Started, any Progress
 * the body sends, then one terminal event. spawn_erased registers a cancellation token, announces
 * the job and queues a task; the task runs the body through run_contained, which turns its result
 * or exception into an outcome. Shared holds the sender, the id counter and the tokens, and each
 * task keeps it alive, so a job can still finish after the JobQueue object is gone.
 */
#include <map>
#include <mutex>

#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"

namespace lx_core::jobs {

namespace {
constexpr std::string_view kTarget = "lx_core::jobs";
}

// ------------------------------------------------------------ context

struct JobCtx::StageHolder {
  mutable std::mutex mutex;
  // Only a view is kept, so the characters behind it must outlive every later read of the stage.
  std::string_view stage;
};

JobCtx::JobCtx(std::uint64_t id, std::string kind, CancellationToken cancel, EventSender sender)
    : id_(id),
      kind_(std::move(kind)),
      cancel_(std::move(cancel)),
      stage_(std::make_shared<StageHolder>()),
      sender_(std::move(sender)) {}

void JobCtx::enter(StageName stage) const {
  std::lock_guard lock(stage_->mutex);
  stage_->stage = stage.text();
}

std::string_view JobCtx::stage() const {
  std::lock_guard lock(stage_->mutex);
  return stage_->stage;
}

void JobCtx::progress(std::uint64_t done, std::uint64_t total, std::optional<std::string> message) const {
  sender_.send(JobEvent{id_, kind_, JobPhase::Progress, done, total, std::move(message), stage()});
}

// ------------------------------------------------------------ panics

std::string panic_text(std::exception_ptr payload) {
  // Otherwise the exception is thrown again, as its type can only be found by catching it.
  if (!payload) return "no further detail";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, hence the test.
    return s ? std::string(s) : std::string("no further detail");
  } catch (...) {
  }
  return "no further detail";
}

std::string panic_message(std::string_view kind, std::string_view stage, std::string_view detail) {
  // An empty stage leaves the clause out; "reading files" would give " while reading files" after
  // the word "job".
  const std::string during = stage.empty() ? std::string() : fmt::format(" while {}", stage);
  return fmt::format(
      "Something went wrong inside Quillmere during the {} job{}, so it stopped. This is a fault in the application "
      "rather than anything wrong with your photographs. The developer log has the technical details: {}",
      kind, during, detail);
}

// ------------------------------------------------------------ queue

struct JobQueue::Shared {
  explicit Shared(EventSender s) : sender(std::move(s)) {}

  EventSender sender;
  std::atomic<std::uint64_t> next_id{1};
  mutable std::mutex tokens_mutex;
  // Holds an entry from spawn until just before the terminal event, so jobs still waiting for a
  // thread are included.
  std::map<std::uint64_t, CancellationToken> tokens;

  void unregister(std::uint64_t id) {
    std::lock_guard lock(tokens_mutex);
    tokens.erase(id);
  }
};

JobQueue::JobQueue(std::shared_ptr<BlockingPool> runtime)
    : shared_(std::make_shared<Shared>(make_channel(kEventCapacity))), runtime_(std::move(runtime)) {}

// Cancels nothing. If this drops the last reference to the pool, the pool's destructor runs the
// tasks still queued and joins its threads.
JobQueue::~JobQueue() = default;

namespace {

struct Outcome {
  JobPhase phase;
  std::optional<std::string> message;
};

// Runs the body with every exception contained and chooses the terminal
// phase and message.
Outcome run_contained(JobQueue::Body& body, JobCtx& ctx) {
  std::exception_ptr panic;
  try {
    Result<void> r = body(ctx);
    if (r) return {JobPhase::Done, std::nullopt};
    // Cancelled is reported only when the body itself returns the cancelled error; a body that
    // succeeds after a cancel request still counts as Done.
    if (r.error().is_cancelled()) return {JobPhase::Cancelled, std::nullopt};
    return {JobPhase::Error, r.error().to_string()};
  } catch (...) {
    panic = std::current_exception();
  }
  // The stage is read again after the body has stopped for good.
  const std::string detail = panic_text(panic);
  const std::string_view stage = ctx.stage();
  log::error(kTarget, "job {} ({}) panicked during {}: {}", ctx.id(), ctx.kind(), stage, detail);
  return {JobPhase::Error, panic_message(ctx.kind(), stage, detail)};
}

}  // namespace

std::uint64_t JobQueue::spawn_erased(std::string kind, Body body) {
  // Relaxed order is enough, since ids need only be unique.
  const std::uint64_t id = shared_->next_id.fetch_add(1, std::memory_order_relaxed);
  CancellationToken token;
  {
    std::lock_guard lock(shared_->tokens_mutex);
    // Registered before Started is sent, so a listener that reacts to that event can already
    // cancel the job.
    shared_->tokens.emplace(id, token);
  }
  JobCtx ctx(id, kind, token, shared_->sender);
  // Sent before the task is queued, so it precedes whatever the body sends. A receiver may see it
  // before the caller has the id.
  shared_->sender.send(JobEvent{id, kind, JobPhase::Started, 0, 0, std::nullopt, ""});

  runtime_->spawn([shared = shared_, ctx = std::move(ctx), body = std::move(body)]() mutable {
    Outcome outcome{JobPhase::Error, std::nullopt};
    try {
      outcome = run_contained(body, ctx);
    } catch (...) {
      // Only a failure to build the panic text itself (out of memory) gets
      // here; the job still ends, as an error without detail.
      outcome = {JobPhase::Error, std::nullopt};
    }
    // The body's captures may own large things (a pipeline, a catalogue);
    // let them go before the job is reported as ended.
    body = nullptr;
    // Done before the terminal event, so a receiver reacting to that event no longer finds this
    // job in running().
    shared->unregister(ctx.id());
    ctx.sender().send(JobEvent{ctx.id(), ctx.kind(), outcome.phase, 0, 0, std::move(outcome.message), ctx.stage()});
  });
  return id;
}

void JobQueue::cancel(std::uint64_t id) {
  std::lock_guard lock(shared_->tokens_mutex);
  // An unknown id, or one whose job has already been unregistered, is ignored.
  if (auto it = shared_->tokens.find(id); it != shared_->tokens.end()) it->second.cancel();
}

void JobQueue::cancel_all() {
  std::lock_guard lock(shared_->tokens_mutex);
  // Touches only the jobs registered now; later ones start with fresh tokens.
  for (auto& [id, token] : shared_->tokens) token.cancel();
}

EventReceiver JobQueue::subscribe() { return shared_->sender.subscribe(); }

std::size_t JobQueue::running() const {
  std::lock_guard lock(shared_->tokens_mutex);
  return shared_->tokens.size();
}

}  // namespace lx_core::jobs
