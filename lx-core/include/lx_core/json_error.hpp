// The error of the strict JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lx_core::json {

// What failed, in the reader's words ("missing field `ev`", "duplicate
// field `x`", "invalid type: string \"a\", expected f32" ...). A read from
// text also knows where: line and column are 1-based, 0 when unknown.
struct JsonError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // Byte offset into the text being read, while the position is still to
  // be turned into a line and column; kNoOffset once it has been.
  std::size_t offset = kNoOffset;

  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  // "{message}" or "{message} at line {line} column {column}".
  std::string to_string() const;
};

}  // namespace lx_core::json
