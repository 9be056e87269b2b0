// Where command bodies run: any executor of the core (the application's own
// blocking pool, a test's manual queue). The dispatcher only needs "run this
// later, on some thread".
#pragma once

#include "lx_core/jobs.hpp"

namespace quillmere_lib::runtime {

using lx_core::jobs::Executor;
using lx_core::jobs::Task;

}  // namespace quillmere_lib::runtime
