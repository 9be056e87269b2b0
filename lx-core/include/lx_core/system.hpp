// Facts about the machine the program runs on.
#pragma once

#include <cstdint>
#include <optional>

namespace lx_core::system {

// The processor threads this process may run on: its CPU affinity set,
// else what the system reports; nullopt when neither can be read.
std::optional<unsigned> available_parallelism() noexcept;

// Gives the heaps' free pages back to the system. Large pieces of earlier
// work (a whole library's rows, an answer's text, the parts of a merge)
// leave pages free but resident in the allocator's heaps, which count as
// the process's memory for as long as it runs. Walks every heap, taking
// each one's lock in turn: for the steps of a job, not inside a loop.
void release_heap() noexcept;
// The same on a thread of its own, a moment after the last of a burst of
// asks: the caller waits for nothing, and what it is about to free (the
// answer it is sending) is freed by then.
void release_heap_soon();
// How many times release_heap_soon has been asked in this process: for a
// check that a large piece of work asks for the heaps' release and a small
// one does not.
std::uint64_t heap_releases_asked() noexcept;

}  // namespace lx_core::system
