// One-time rewrites of stored JSON texts, run by Catalog::open on the bare
// connection before the catalogue is shared.
//
// A migration is done when its marker key is in `settings`, whatever the
// value. Each migration runs in one transaction together with its marker,
// so a failure part-way leaves no row rewritten and no marker, and the next
// open starts it again from the same texts: a rewrite is never applied twice.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lx_core/error.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::catalog {

// Gives the new text, or nothing to leave the row byte for byte (also for
// a text that is not JSON). Must not fail.
using TextRewriter = std::function<std::optional<std::string>(std::string_view)>;

struct DataMigration {
  std::string marker;
  TextRewriter edit;    // over `edits.params_json`
  TextRewriter record;  // over `learned_pairs.record_json`
};

// The migrations every open runs, in order.
std::span<const DataMigration> data_migrations();

// Runs one migration unless its marker is present; true when it ran.
Result<bool> run_data_migration(const sqlite::Connection& db, const DataMigration& migration);

// Opens the file and brings it up to date, running `migrations` in order.
Result<sqlite::Connection> open_connection(const std::filesystem::path& path,
                                           std::span<const DataMigration> migrations);

Result<std::optional<std::string>> read_setting(const sqlite::Connection& db, std::string_view key);
Result<void> write_setting(const sqlite::Connection& db, std::string_view key, std::string_view value);

}  // namespace lx_core::catalog
