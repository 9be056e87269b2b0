#include <map>

#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"

namespace lx_core::jobs {
namespace {

using Clock = std::chrono::steady_clock;

void forward(const std::function<void(const std::string& payload)>& emit, const JobEvent& event) {
  try {
    emit(payload_json(event));
  } catch (...) {
    // An emit failure concerns one event only.
  }
}

// The page keeps a job listed until it sees its terminal event, so a lost
// terminal event leaves a job hanging there; say so in the log and carry on
// with the oldest event still held rather than stop forwarding for the rest
// of the session.
void log_missed(const RecvError& error) {
  log::warn("lx_core::jobs", "the job event relay fell behind and missed {} events", error.missed);
}

}  // namespace

void relay(EventReceiver receiver, const std::function<void(const std::string& payload)>& emit) {
  for (;;) {
    auto event = receiver.recv();
    if (!event) {
      if (event.error().kind == RecvError::Kind::Closed) return;
      log_missed(event.error());
      continue;
    }
    forward(emit, *event);
  }
}

void relay_paced(EventReceiver receiver, const std::function<void(const std::string& payload)>& emit,
                 Clock::duration gap) {
  // Per job that has sent progress and not yet ended: when its last
  // progress went, and the newest one not sent yet.
  struct Pace {
    Clock::time_point sent;
    std::optional<JobEvent> held;
  };
  std::map<std::uint64_t, Pace> jobs;  // by id: the oldest job's held event goes first
  const auto send_held = [&](Pace& pace) {
    if (!pace.held) return;
    forward(emit, *pace.held);
    pace.held.reset();
    pace.sent = Clock::now();
  };
  for (;;) {
    // What is due goes first, also while events keep coming (a burst read
    // from the channel's backlog never waits).
    std::optional<Clock::time_point> due;
    const auto now = Clock::now();
    for (auto& [id, pace] : jobs) {
      if (pace.held && pace.sent + gap <= now) send_held(pace);
      if (pace.held && (!due || pace.sent + gap < *due)) due = pace.sent + gap;
    }
    auto got = due ? receiver.recv_until(*due) : std::optional(receiver.recv());
    if (!got) continue;  // something is due
    auto& event = *got;
    if (!event) {
      if (event.error().kind == RecvError::Kind::Closed) {
        for (auto& [id, pace] : jobs) send_held(pace);
        return;
      }
      log_missed(event.error());
      continue;
    }
    JobEvent& e = *event;
    if (e.phase == JobPhase::Progress) {
      auto [it, first] = jobs.try_emplace(e.id);
      Pace& pace = it->second;
      if (pace.held && pace.held->stage != e.stage) send_held(pace);  // each stage's last count is seen
      if (pace.held) {
        if (!e.message) e.message = std::move(pace.held->message);
        pace.held = std::move(e);
      } else if (first || Clock::now() - pace.sent >= gap) {
        forward(emit, e);
        pace.sent = Clock::now();
      } else {
        pace.held = std::move(e);
      }
      continue;
    }
    if (auto it = jobs.find(e.id); it != jobs.end()) {
      send_held(it->second);
      if (e.phase != JobPhase::Started) jobs.erase(it);
    }
    forward(emit, e);
  }
}

}  // namespace lx_core::jobs
