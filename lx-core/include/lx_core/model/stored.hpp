// Reading records kept as JSON text in a photo's catalogue columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lx_core/json_record.hpp"

namespace lx_core::model {

// Logs, at warning level under "lx_core::model", that the stored text of
// `column` for photo `photo_id` does not read, with the reader's error.
void warn_unreadable(std::int64_t photo_id, std::string_view column, const json::JsonError& error);

// Reads a record from a stored JSON column of photo `photo_id`. A text that
// does not read is treated as absent and says so in a warning naming the
// photo, the column and the reader's error: it is never dropped silently.
template <class T>
std::optional<T> read_stored(std::int64_t photo_id, std::string_view column, std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) {
    warn_unreadable(photo_id, column, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace lx_core::model
