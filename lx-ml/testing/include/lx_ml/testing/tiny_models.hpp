// The tiny ONNX graphs of lx-ml/tests/models/tiny_models.py, written into the
// build tree before any test program is built.
#pragma once

#include <filesystem>
#include <string_view>

namespace lx_ml::testing {

// The folder holding every tiny graph.
std::filesystem::path tiny_models_dir();

// The graph written under `file` ("double.onnx").
inline std::filesystem::path tiny_model(std::string_view file) { return tiny_models_dir() / file; }

}  // namespace lx_ml::testing
