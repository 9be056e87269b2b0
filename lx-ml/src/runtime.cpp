/*
 * Returns ONNX Runtime's version text, after first calling env and constructing session options
 * inside contained.
 */
#include "lx_ml/runtime.hpp"

#include "lx_ml/session.hpp"

namespace lx_ml::runtime {

Result<std::string> version() {
  return session::onnx::contained([]() -> Result<std::string> {
    session::onnx::env();
    Ort::SessionOptions options;
    return Ort::GetVersionString();
  });
}

}  // namespace lx_ml::runtime
