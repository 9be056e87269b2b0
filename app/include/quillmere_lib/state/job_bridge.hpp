// The job-event bridge: one long-lived thread that hands every job event to
// the page as the event "job".
//
// It forwards events one at a time in the order they were sent (a job's
// progress paced when asked, see start_job_bridge). When the
// page side is slow and the channel has dropped events the bridge did not
// read, it logs how many and goes on with the oldest event still held; an
// emitter that fails or throws loses that one event only. The thread ends
// only when every sender of the channel is gone.
#pragma once

#include <chrono>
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

// How often at most a job's progress reaches the page: each event costs
// the page's main thread its handling and a redraw of what shows the job,
// and a count changing more often than this is not read any better.
inline constexpr std::chrono::milliseconds kJobProgressGap{50};

// Starts the bridge over `events`. The caller joins the thread (after the
// channel closes) or detaches it to run as long as the program. With a
// `progress_gap`, a job's progress events are paced to one per gap at most
// (lx_core::jobs::relay_paced: its newest progress stands for the older
// ones not sent yet; no other event is held back or lost).
std::thread start_job_bridge(lx_core::jobs::EventReceiver events, JobEmitter emit,
                             std::chrono::steady_clock::duration progress_gap = {});

}  // namespace quillmere_lib::state
