// Linked into every test executable of a ThreadSanitizer build, so the
// settings hold however the test is started.
//
// oneTBB's library is not instrumented: how its workers take tasks and how
// a parallel loop's caller waits for them is invisible to the sanitizer,
// which then reports the loop's own bookkeeping, and every read of data the
// caller wrote before the loop, as races. Reports with a frame in TBB's
// headers are left out: the sanitizer cannot judge them. Races between our
// own threads (the blocking pool, the job queues, the dispatcher) are
// still reported.
//
// For the same reason a race whose stack goes through the binary of oneTBB
// (its own arena bookkeeping when two outside threads start loops at once)
// is left out, and so is one inside Mesa's software Vulkan driver, whose
// threads hand work over through futexes the sanitizer cannot see (it
// reports the driver destroying a mutex its queue thread made). Reports with
// our own frames and none of those binaries are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:/oneapi/tbb/\n"
         "race:libtbb.so.12\n"
         "race:libvulkan_lvp.so\n";
}

