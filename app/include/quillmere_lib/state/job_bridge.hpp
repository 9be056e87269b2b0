// The job-event bridge: one long-lived thread that hands every job event to
// the page as the event "job".
//
// It forwards events one at a time in the order they were sent. When the
// page side is slow and the channel has dropped events the bridge did not
// read, it logs how many and goes on with the oldest event still held; an
// emitter that fails or throws loses that one event only. The thread ends
// only when every sender of the channel is gone.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"

namespace quillmere_lib::state {

inline constexpr std::string_view kJobEvent = "job";

// Takes one event's payload: {"job_id", "job_kind", "phase", "done",
// "total", "message", "stage"}.
using JobEmitter = std::function<void(const lx_core::json::Value& payload)>;

// Starts the bridge over `events`. The caller joins the thread (after the
// channel closes) or detaches it to run as long as the program.
std::thread start_job_bridge(lx_core::jobs::EventReceiver events, JobEmitter emit);

}  // namespace quillmere_lib::state
