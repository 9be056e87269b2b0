// Facts about the machine the program runs on.
#pragma once

#include <optional>

namespace lx_core::system {

// The processor threads this process may run on: its CPU affinity set,
// else what the system reports; nullopt when neither can be read.
std::optional<unsigned> available_parallelism() noexcept;

}  // namespace lx_core::system
