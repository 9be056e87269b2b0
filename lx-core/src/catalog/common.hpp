// Small helpers shared by the catalogue's source files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/sqlite.hpp"
#include "lx_core/text.hpp"

namespace lx_core::catalog {

// The settings key of the catalogue's change epoch (see GridChanges).
inline constexpr std::string_view kChangeEpochKey = "photo_changes_epoch";

// Whole seconds since 1970-01-01 UTC from the wall clock; 0 when the clock
// reads earlier.
inline std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<std::int64_t>(s) : 0;
}

// Deletes every group left without members (and not a scene holding
// bursts), including groups that had none before.
inline constexpr std::string_view kDeleteEmptyGroups =
    "DELETE FROM groups WHERE id NOT IN (SELECT group_id FROM group_members) "
    "AND id NOT IN (SELECT parent_group_id FROM groups WHERE parent_group_id IS NOT NULL)";

// A path as stored: its bytes as text, ill-formed UTF-8 replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

// A row of (INTEGER, TEXT), for Statement::collect.
inline Result<std::pair<std::int64_t, std::string>> id_and_text(const sqlite::Statement& row) {
  auto id = row.i64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto text = row.text(1);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::pair{*id, std::move(*text)};
}

// Ends a read transaction however the read ends. Ending a transaction that
// wrote nothing cannot lose anything, so its failure is not worth more
// than the read's own result.
struct ReadScope {
  const sqlite::Connection* db = nullptr;
  std::string_view end;
  ReadScope() = default;
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope() { finish(); }
  void finish() {
    if (db) (void)db->execute(end);
    db = nullptr;
  }
};

}  // namespace lx_core::catalog
