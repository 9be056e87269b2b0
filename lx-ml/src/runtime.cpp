#include "lx_ml/runtime.hpp"

#include <onnxruntime_cxx_api.h>

namespace lx_ml::runtime {

Result<std::string> version() {
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quillmere");
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return Ort::GetVersionString();
  } catch (const Ort::Exception& e) {
    return std::unexpected(Error::runtime(e.what()));
  }
}

}  // namespace lx_ml::runtime
