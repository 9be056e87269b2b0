// Edits and exports. An export is current when the text it was made with
// is the photograph's edit text now, byte for byte (NULL matching NULL):
// times have whole-second resolution and cannot tell an edit made in the
// export's second from none.
#include "catalog/common.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/model/stored.hpp"

namespace lx_core::catalog {

// Reads params_json, source and source_key_photo_id from three adjacent columns starting at
// `first`: get_edit passes 0, while edits passes 1 because its select puts photo_id ahead of them.
Result<std::optional<model::Edit>> read_edit(const sqlite::Statement& s, std::int64_t photo_id, int first) {
  LX_TRY_ASSIGN(std::string text, s.text(first));
  LX_TRY_ASSIGN(std::int64_t source, s.i64(first + 1));
  LX_TRY_ASSIGN(auto key, s.opt_i64(first + 2));
  auto params = model::EditParams::from_json(text);
  if (!params) {
    // An unreadable text is logged and answered as no edit, not as an error, so one bad row cannot
    // make edits() fail for the others.
    model::warn_unreadable(photo_id, "params_json", params.error());
    return std::optional<model::Edit>();
  }
  return std::optional<model::Edit>(
      model::Edit{photo_id, std::move(*params), model::edit_source_from_stored(source), key});
}

// Keeps one row per photograph, a later call replacing its other columns. The text returned is the
// one bound to the row, the same bytes exported_current compares.
Result<std::string> Catalog::set_edit(const model::Edit& edit) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(std::string text, edit.params.serialize());
  LX_TRY_ASSIGN(auto stmt, db_.prepare("INSERT INTO edits (photo_id, params_json, source, source_key_photo_id, "
                                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(photo_id) DO UPDATE SET "
                                       "params_json = excluded.params_json, source = excluded.source, "
                                       "source_key_photo_id = excluded.source_key_photo_id, "
                                       "updated_at = excluded.updated_at"));
  LX_TRY(stmt.bind_all(edit.photo_id, text, static_cast<std::int64_t>(edit.source), edit.source_key_photo_id,
                       now_seconds()));
  LX_TRY(stmt.run());
  return text;
}

// Nothing means either no row or a text that does not parse; edit_json, which never parses, still
// returns the text in the second case.
Result<std::optional<model::Edit>> Catalog::get_edit(std::int64_t photo_id) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt,
                db_.prepare("SELECT params_json, source, source_key_photo_id FROM edits WHERE photo_id=?1"));
  LX_TRY(stmt.bind(1, photo_id));
  LX_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<model::Edit>();
  return read_edit(stmt, photo_id, 0);
}

Result<std::vector<model::Edit>> Catalog::edits() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, params_json, source, source_key_photo_id FROM edits"));
  std::vector<model::Edit> out;
  // Unreadable rows are skipped, so the result can be shorter than the table, and without an ORDER
  // BY its order is not fixed.
  LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
    LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
    LX_TRY_ASSIGN(auto edit, read_edit(row, id, 1));
    if (edit) out.push_back(std::move(*edit));
    return {};
  }));
  return out;
}

Result<std::optional<std::string>> Catalog::edit_json(std::int64_t photo_id) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT params_json FROM edits WHERE photo_id=?1"));
  LX_TRY(stmt.bind(1, photo_id));
  LX_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<std::string>();
  return stmt.opt_text(0);
}

// Succeeds when there is no row. The exports row stays: one recorded with a text stops being
// current, one recorded with NULL becomes current again.
Result<void> Catalog::delete_edit(std::int64_t photo_id) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM edits WHERE photo_id=?1"));
  LX_TRY(stmt.bind(1, photo_id));
  return stmt.run();
}

// The caller passes the text the export was made with; it is not read from edits here, so an edit
// saved while the export was being made leaves that export out of date.
Result<void> Catalog::record_export(std::int64_t photo_id, const std::optional<std::string>& params_json) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("INSERT INTO exports (photo_id, params_json, exported_at) VALUES (?1, ?2, ?3) "
                                       "ON CONFLICT(photo_id) DO UPDATE SET params_json = excluded.params_json, "
                                       "exported_at = excluded.exported_at"));
  LX_TRY(stmt.bind_all(photo_id, params_json, now_seconds()));
  return stmt.run();
}

Result<std::set<std::int64_t>> Catalog::exported_current() const {
  std::lock_guard lock(mutex_);
  // The LEFT JOIN keeps exports of photographs without an edit, whose e.params_json is then NULL.
  // IS makes NULL match NULL, where = would drop the row: NULL exported with no edit is current,
  // NULL exported with an edit text present is not.
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT x.photo_id FROM exports x LEFT JOIN edits e ON e.photo_id = x.photo_id "
                                       "WHERE x.params_json IS e.params_json"));
  LX_TRY_ASSIGN(auto ids, stmt.collect([](const sqlite::Statement& row) { return row.i64(0); }));
  return std::set<std::int64_t>(ids.begin(), ids.end());
}

}  // namespace lx_core::catalog
