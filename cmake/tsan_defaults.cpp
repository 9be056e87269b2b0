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
extern "C" const char* __tsan_default_suppressions() { return "race:/oneapi/tbb/\n"; }

