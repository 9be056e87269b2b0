// The ONNX Runtime the model library runs on.
#pragma once

#include <string>

#include "lx_ml/error.hpp"

namespace lx_ml::runtime {

// The loaded runtime's version ("1.30.0"), after proving that an
// environment and session options can be created.
Result<std::string> version();

}  // namespace lx_ml::runtime
