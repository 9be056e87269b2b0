#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"

namespace lx_core::jobs {

void relay(EventReceiver receiver, const std::function<void(const std::string& payload)>& emit) {
  for (;;) {
    auto event = receiver.recv();
    if (!event) {
      if (event.error().kind == RecvError::Kind::Closed) return;
      // The page keeps a job listed until it sees its terminal event, so a
      // lost terminal event leaves a job hanging there; say so in the log
      // and carry on with the oldest event still held rather than stop
      // forwarding for the rest of the session.
      log::warn("lx_core::jobs", "the job event relay fell behind and missed {} events", event.error().missed);
      continue;
    }
    try {
      emit(payload_json(*event));
    } catch (...) {
      // An emit failure concerns one event only.
    }
  }
}

}  // namespace lx_core::jobs
