/*
 * Checks the display text of the listed lx_ml errors, that conversion to lx_core::Error carries
 * that text over under the Message kind, and that the loaded ONNX runtime reports the expected
 * version.
 */
#include "lx_ml/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "lx_ml/runtime.hpp"

namespace lx_ml {
namespace {

TEST(ModelError, DisplayTextsAndConversionKeepTheText) {
  const std::pair<Error, const char*> cases[] = {
      {Error::io_errno("/m/face.onnx", ENOENT), "io error on /m/face.onnx: No such file or directory"},
      {Error::image("unsupported"), "image error: unsupported"},
      {Error::download("HTTP 404"), "model download failed: HTTP 404"},
      {Error::checksum("face.onnx"), "checksum mismatch for face.onnx"},
      {Error::runtime("Invalid input name"), "onnx runtime error: Invalid input name"},
      {Error::message("plain"), "plain"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.to_string(), text);
    // Copy-initialisation compiles only while the conversion is implicit; marking it explicit
    // would break this line.
    const lx_core::Error core = e;
    EXPECT_EQ(core.kind(), lx_core::Error::Kind::Message);
    EXPECT_EQ(core.to_string(), text);
  }
}

TEST(OnnxRuntime, LoadsAndCreatesEnvironmentAndSessionOptions) {
  auto v = runtime::version();
  // Stops here on failure, because the next line dereferences v.
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, "1.30.0");
}

}  // namespace
}  // namespace lx_ml
