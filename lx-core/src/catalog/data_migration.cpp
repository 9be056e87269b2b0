/*
 * Rewrites stored edit texts in the edits and learned_pairs tables, one named step at a time. A
 * step pairs a marker key with one rewriter per table; the marker's presence in the settings is
 * what keeps a step from running twice. Callers should take the steps in list order, each through
 * its own transaction.
 */
#include "catalog/data_migration.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "catalog/common.hpp"
#include "catalog/try.hpp"
#include "lx_core/tone_dial.hpp"

namespace lx_core::catalog {

namespace {

// Reads every (key, text) row first and only then rewrites: no row is
// changed while its table is still being read.
Result<void> rewrite_column(const sqlite::Connection& db, std::string_view select, std::string_view update,
                            const TextRewriter& rewrite) {
  // A step without a rewriter for this table leaves it alone.
  if (!rewrite) return {};
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    LX_TRY_ASSIGN(auto stmt, db.prepare(select));
    LX_TRY_ASSIGN(rows, stmt.collect(id_and_text));
  }
  for (const auto& [id, text] : rows) {
    std::optional<std::string> changed = rewrite(text);
    // Nothing came back, so the row keeps its stored bytes.
    if (!changed) continue;
    LX_TRY_ASSIGN(auto stmt, db.prepare(update));
    LX_TRY(stmt.bind_all(id, *changed));
    LX_TRY(stmt.run());
  }
  return {};
}

}  // namespace

// The stored-edit dial migrations, in their running order: the dial-range
// extensions in their list order, then the midtones lift.
std::span<const DataMigration> data_migrations() {
  static const std::vector<DataMigration> list = [] {
    std::vector<DataMigration> out;
    for (const tone_dial::DialMigration& m : tone_dial::dial_migrations()) {
      // The captured copy of m still only views its factor list, which must outlive this static
      // vector.
      out.push_back({std::string(m.key),
                     [m](std::string_view text) { return tone_dial::shrink_params_text(m, text); },
                     [m](std::string_view text) { return tone_dial::shrink_record_text(m, text); }});
    }
    out.push_back({std::string(tone_dial::kMidtonesLiftedKey), tone_dial::lift_midtones_text,
                   tone_dial::lift_midtones_record_text});
    return out;
  }();
  return list;
}

// Answers false when the marker exists, whatever its value. Rewrites and marker commit together:
// were the marker lost after a division by 2, 40 would become 20, then 10 on the next run.
Result<bool> run_data_migration(const sqlite::Connection& db, const DataMigration& migration) {
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
  LX_TRY_ASSIGN(auto marker, read_setting(db, migration.marker));
  if (marker) return false;
  LX_TRY(rewrite_column(db, "SELECT photo_id, params_json FROM edits",
                        "UPDATE edits SET params_json=?2 WHERE photo_id=?1", migration.edit));
  LX_TRY(rewrite_column(db, "SELECT id, record_json FROM learned_pairs",
                        "UPDATE learned_pairs SET record_json=?2 WHERE id=?1", migration.record));
  LX_TRY(write_setting(db, migration.marker, "done"));
  LX_TRY(tx.commit());
  return true;
}

}  // namespace lx_core::catalog
