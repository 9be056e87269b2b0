/*
 * Starts a thread that parses each job event as JSON and hands it to the emitter, paced when the
 * gap is above zero and straight through otherwise.
 */
#include "quillmere_lib/state/job_bridge.hpp"

#include <pthread.h>

#include "lx_core/log.hpp"
#include "quillmere_lib/panic.hpp"

namespace quillmere_lib::state {

std::thread start_job_bridge(lx_core::jobs::EventReceiver events, JobEmitter emit,
                             std::chrono::steady_clock::duration progress_gap) {
  return std::thread([events = std::move(events), emit = std::move(emit), progress_gap]() mutable {
    pthread_setname_np(pthread_self(), "job-bridge");
    try {
      const auto to_page = [&](const std::string& payload) {
        auto value = lx_core::json::parse(payload);
        // An event that does not parse is logged and dropped, and the relay goes on.
        if (!value) {
          lx_core::log::error("quillmere_lib::state", "a job event could not be read back: {}", payload);
          return;
        }
        emit(*value);
      };
      if (progress_gap > progress_gap.zero()) {
        lx_core::jobs::relay_paced(std::move(events), to_page, progress_gap);
      } else {
        lx_core::jobs::relay(std::move(events), to_page);
      }
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it ends here.
      panic::report(std::current_exception(), "job-bridge");
    }
  });
}

}  // namespace quillmere_lib::state
