// The job-event broadcast: one ring of the last `capacity` events shared by
// every receiver. Each event gets a sequence number; a receiver remembers the
// number of the next event it wants. A receiver whose next number has fallen
// out of the ring lost events: it is told how many and moves to the oldest
// event still held. Sending overwrites the oldest slot and never waits.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"

namespace lx_core::jobs {

namespace detail {

// Carries job events from any number of senders to any number of receivers, and renders an event
// as JSON text. Sender and receiver handles share this state through a shared_ptr, and its mutex
// guards the ring, head and both counts. A send fills a slot, advances head and wakes the waiting
// receivers, which each read at their own position. When the last sender goes, receivers first
// drain what the ring still holds for them and then get Closed.
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), ring(capacity) {}

  // Must stay declared before ring, whose size is initialised from it. It is at least 1, so the
  // modulo never divides by zero.
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;
  std::vector<JobEvent> ring;  // slot of event n: n % capacity
  std::uint64_t head = 0;      // sequence number of the next event sent
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // With capacity 4 and head 10 the ring holds events 6 to 9, so this gives 6. Call it with the
  // mutex held.
  std::uint64_t oldest() const noexcept { return head > capacity ? head - capacity : 0; }
};

}  // namespace detail

std::string_view phase_name(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::Started: return "started";
    case JobPhase::Progress: return "progress";
    case JobPhase::Done: return "done";
    case JobPhase::Error: return "error";
    case JobPhase::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

std::string payload_json(const JobEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("job_id");
  w.uinteger(event.id);
  w.key("job_kind");
  w.string(event.kind);
  w.key("phase");
  w.string(phase_name(event.phase));
  w.key("done");
  w.uinteger(event.done);
  w.key("total");
  w.uinteger(event.total);
  w.key("message");
  if (event.message) {
    w.string(*event.message);
  } else {
    // An absent message is written as null, so the key is present in every payload.
    w.null();
  }
  w.key("stage");
  w.string(event.stage);
  w.end_object();
  // Only numbers can make the writer fail, and these are all integers.
  return std::move(w).finish().value_or(std::string());
}

// ------------------------------------------------------------ sender

EventSender make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  // The constructor below does not count itself, so the first sender is counted here. No lock is
  // needed while no other thread can see the state.
  state->senders = 1;
  return EventSender(std::move(state));
}

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) noexcept : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& other) noexcept {
  if (this != &other) {
    // The copy is counted before the old channel is released, and the move then hands that count
    // over without touching it again.
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays as it is: the moved-from sender is left empty, and its release does nothing.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() noexcept {
  if (!state_) return;
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the mutex so that a receiver cannot test the count, miss the wake-up and then
    // sleep for good.
    closed = --state_->senders == 0;
  }
  if (closed) state_->readable.notify_all();
  state_.reset();
}

bool EventSender::send(JobEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // Without receivers the event is dropped and head stays put.
    if (state_->receivers == 0) return false;
    state_->ring[state_->head % state_->capacity] = std::move(event);
    ++state_->head;
  }
  state_->readable.notify_all();
  return true;
}

EventReceiver EventSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // Starting at head means a new receiver sees only events sent from now on.
  return EventReceiver(state_, state_->head);
}

std::size_t EventSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

// ------------------------------------------------------------ receiver

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next) noexcept
    : state_(std::move(state)), next_(next) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Nobody is notified, because senders never wait for receivers.
    --state_->receivers;
  }
  state_.reset();
}

namespace {

// One step of a receive with the lock held and something to report.
std::expected<JobEvent, RecvError> take(detail::ChannelState& s, std::uint64_t& next) {
  const std::uint64_t oldest = s.oldest();
  if (next < oldest) {
    // If next is 3 and the oldest held event is 6, this reports 3 missed and moves next to 6; the
    // following call returns event 6.
    const std::uint64_t missed = oldest - next;
    next = oldest;
    return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
  }
  // The event is copied out, not moved, because other receivers may still have to read the slot.
  return s.ring[next++ % s.capacity];
}

}  // namespace

std::expected<JobEvent, RecvError> EventReceiver::recv() {
  if (!state_) return std::unexpected(RecvError{});
  std::unique_lock lock(state_->mutex);
  state_->readable.wait(lock, [&] { return next_ < state_->head || state_->senders == 0; });
  // True only when the senders are gone and this receiver has read everything, so events sent
  // before the close are still delivered.
  if (next_ >= state_->head) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return take(*state_, next_);
}

std::optional<std::expected<JobEvent, RecvError>> EventReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  if (!state_) return std::unexpected(RecvError{});
  std::unique_lock lock(state_->mutex);
  // False means the deadline passed with no event and a sender still alive; the empty result sets
  // that apart from Closed.
  if (!state_->readable.wait_until(lock, deadline, [&] { return next_ < state_->head || state_->senders == 0; }))
    return std::nullopt;
  if (next_ >= state_->head) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return take(*state_, next_);
}

std::optional<std::expected<JobEvent, RecvError>> EventReceiver::try_recv() {
  if (!state_) return std::unexpected(RecvError{});
  std::lock_guard lock(state_->mutex);
  // Checked before the sender count so that a closed channel is drained first.
  if (next_ < state_->head) return take(*state_, next_);
  if (state_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return std::nullopt;
}

}  // namespace lx_core::jobs
