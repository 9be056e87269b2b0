// Linked into every sanitized test executable, so the settings hold however
// the test is started (ctest, by hand, under gdb).

// ONNX Runtime keeps a few process-lifetime allocations that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
