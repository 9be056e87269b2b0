// Linked into every sanitized test executable, so the settings hold however
// the test is started (ctest, by hand, under gdb).

// ONNX Runtime keeps a few process-lifetime allocations that it never frees.
// Mesa's software Vulkan driver (lavapipe), which the GPU engine's tests run
// on, leaks a little inside itself; the GPU engine is kept to the end of the
// process, so the driver stays loaded and the report can name it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libvulkan_lvp.so\n";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
