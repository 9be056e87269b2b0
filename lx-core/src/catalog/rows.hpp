// Reading whole photo rows, shared by the catalogue's source files.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

// Photo order, "ORDER BY captured_at IS NULL, captured_at, id": dated
// photographs by time, then the undated; ties by id. Read as two halves,
// each in the order of idx_photos_captured, so that SQLite needs no sort
// (a whole-library sort was most of the grid's listing time).
inline constexpr std::array<std::string_view, 2> kPhotoOrderHalves{
    " WHERE captured_at IS NOT NULL ORDER BY captured_at, id",
    " WHERE captured_at IS NULL ORDER BY id",
};

// Runs a "SELECT * FROM photos ..." statement (already bound) and appends
// every row converted by column name; the first row that fails to convert
// fails all.
Result<void> read_photos(sqlite::Statement& stmt, std::vector<model::Photo>& out);

// Every photograph, whole, in photo order.
Result<std::vector<model::Photo>> read_photos_in_order(const sqlite::Connection& db);

// One edits row (params_json, source, source_key_photo_id from column
// `first`) as an Edit; none, with a logged warning, when its text no longer
// reads.
Result<std::optional<model::Edit>> read_edit(const sqlite::Statement& s, std::int64_t photo_id, int first);

// The verdict columns `read_verdict` reads, in its order.
inline constexpr std::string_view kVerdictColumns = "photo_id, grade, by_user, reason";
// One verdicts row of those columns.
Result<model::Verdict> read_verdict(const sqlite::Statement& row);

// One (photo_id, label_id) row of photo_labels.
Result<std::pair<std::int64_t, std::uint32_t>> read_photo_label(const sqlite::Statement& row);

}  // namespace lx_core::catalog
