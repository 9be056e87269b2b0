// Linked into every sanitized test executable, so the settings hold however
// the test is started (ctest, by hand, under gdb).

// ONNX Runtime keeps a few process-lifetime allocations that it never frees.
// The Vulkan driver is not passed over here: the GPU engine tells the leak
// checker to pass over its own one-time set-up (lx-image/src/gpu/vulkan.cpp),
// where the driver keeps a little of its own, so a Vulkan object made later
// and never destroyed is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
