// Reading whole photo rows, shared by the catalogue's source files.
#pragma once

#include <string_view>
#include <vector>

#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

// Photo order: dated photographs by time, then the undated; ties by id.
inline constexpr std::string_view kPhotoOrder = " ORDER BY captured_at IS NULL, captured_at, id";

// Runs a "SELECT * FROM photos ..." statement (already bound) and converts
// every row by column name; the first row that fails to convert fails all.
Result<std::vector<model::Photo>> read_photos(sqlite::Statement& stmt);

}  // namespace lx_core::catalog
