/*
 * Turns each kind of error payload into one line of text: a fixed prefix for the kind, then the
 * payload's own string.
 */
#include "lx_ml/error.hpp"

#include <fmt/format.h>

namespace lx_ml {

std::string Error::text(const Image& i) { return fmt::format("image error: {}", i.text); }
std::string Error::text(const Download& d) { return fmt::format("model download failed: {}", d.text); }
std::string Error::text(const Checksum& c) { return fmt::format("checksum mismatch for {}", c.what); }
std::string Error::text(const Runtime& r) { return fmt::format("onnx runtime error: {}", r.text); }

}  // namespace lx_ml
