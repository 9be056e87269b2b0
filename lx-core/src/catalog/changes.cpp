// What changed in the photo list since a change number.
//
// photo_changes holds one row per photograph the catalogue ever held: the
// number of its latest change and whether its row is gone. Triggers on
// photos, verdicts, edits, exports and photo_labels keep it (catalog/
// schema.cpp), so every writer of those tables, the organiser's bulk SQL
// included, is counted without each having to remember it. Numbers grow:
// each change takes one more than the largest there is.
//
// A window (after, upto] is read whole under the lock: the rows of its
// photographs that exist and what the list needs of the other tables for
// them, each read narrowed to the window's photographs, so the cost follows
// the size of the window and not of the library. The window ends at the
// `limit`-th change; changes that share its last number come along, so a
// following window that starts at `upto` misses none.
//
// Each photograph also keeps the number of its latest change to anything
// but its verdict and labels (`row_seq`), and that of its latest change to
// its labels (`label_seq`). A reader that held the whole list at `whole`
// and has read windows since holds every photograph as it was at `whole`
// or later, so one whose row has not changed since then needs only its
// verdict, and its labels when they changed since. `whole`, not the
// window's start: a photograph whose row changed
// within an earlier window's span, and whose verdict changed again beyond
// that window's end before it was read, was left to a later window, which
// is the first to bring its row.
#include <algorithm>
#include <cstdint>

#include "catalog/common.hpp"
#include "catalog/data_migration.hpp"
#include "catalog/grid_cache.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

// The window's photographs, for the readers of the other tables.
constexpr std::string_view kInWindow = " WHERE photo_id IN (SELECT photo_id FROM photo_changes WHERE seq > ?1 AND seq <= ?2)";

}  // namespace

Result<GridChanges> Catalog::grid_changes(std::int64_t after, std::size_t limit, bool with_embedding,
                                          std::int64_t whole) const {
  GridChanges out;
  detail::GridRead read;
  {
    std::lock_guard lock(mutex_);
    LX_TRY_ASSIGN(auto epoch, read_setting(db_, kChangeEpochKey));
    out.epoch = epoch.value_or("");

    {
      LX_TRY_ASSIGN(auto last, db_.prepare("SELECT coalesce(max(seq), 0) FROM photo_changes"));
      LX_TRY(last.step());
      LX_TRY_ASSIGN(out.latest, last.i64(0));
    }
    // The window's end: the number of the limit-th change after `after`,
    // or the last change there is.
    ChangeWindow w{after, std::max(after, out.latest)};
    if (limit < static_cast<std::size_t>(INT64_MAX)) {
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT seq FROM photo_changes WHERE seq > ?1 ORDER BY seq LIMIT 1 OFFSET ?2"));
      LX_TRY(stmt.bind_all(after, static_cast<std::int64_t>(limit == 0 ? 0 : limit - 1)));
      LX_TRY_ASSIGN(bool found, stmt.step());
      if (found) {
        LX_TRY_ASSIGN(w.upto, stmt.i64(0));
      }
    }
    out.more = w.upto < out.latest;
    out.upto = w.upto;
    if (w.upto == after) return out;

    LX_TRY(read_window_rows(w, with_embedding, out.rows, read));
    read.changes = grid_cache_->changes;
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id FROM photo_changes WHERE seq > ?1 AND seq <= ?2 AND gone != 0 "
                                           "ORDER BY photo_id"));
      LX_TRY(stmt.bind_all(w.after, w.upto));
      LX_TRY_ASSIGN(out.removed, stmt.collect([](const sqlite::Statement& row) { return row.i64(0); }));
    }
    if (whole > 0) {
      const std::int64_t held = std::min(whole, after);
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, label_seq > ?3 FROM photo_changes WHERE seq > ?1 AND seq <= ?2 "
                                           "AND gone = 0 AND row_seq <= ?3 ORDER BY photo_id"));
      LX_TRY(stmt.bind_all(w.after, w.upto, held));
      LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
        LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
        LX_TRY_ASSIGN(std::int64_t labels, row.i64(1));
        out.narrow.push_back(id);
        if (labels != 0) out.narrow_labels.push_back(id);
        return {};
      }));
    }
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare(std::string("SELECT ") + std::string(kVerdictColumns) +
                                           ", auto_grade, auto_reason FROM verdicts" + std::string(kInWindow)));
      LX_TRY(stmt.bind_all(w.after, w.upto));
      LX_TRY_ASSIGN(out.verdicts, stmt.collect([](const sqlite::Statement& row) -> Result<GridVerdict> {
        GridVerdict v;
        LX_TRY_ASSIGN(v.verdict, read_verdict(row));
        LX_TRY_ASSIGN(auto grade, row.opt_i64(4));
        if (grade) v.auto_grade = model::grade_from_stored(*grade);
        LX_TRY_ASSIGN(v.auto_reason, row.opt_text(5));
        return v;
      }));
    }
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, params_json, source, source_key_photo_id FROM edits" +
                                           std::string(kInWindow)));
      LX_TRY(stmt.bind_all(w.after, w.upto));
      LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
        LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
        LX_TRY_ASSIGN(auto edit, read_edit(row, id, 1));
        if (edit) out.edits.emplace_back(id, edit->source);
        return {};
      }));
    }
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT x.photo_id FROM exports x LEFT JOIN edits e ON e.photo_id = x.photo_id "
                                           "WHERE x.params_json IS e.params_json AND x.photo_id IN "
                                           "(SELECT photo_id FROM photo_changes WHERE seq > ?1 AND seq <= ?2)"));
      LX_TRY(stmt.bind_all(w.after, w.upto));
      LX_TRY_ASSIGN(auto ids, stmt.collect([](const sqlite::Statement& row) { return row.i64(0); }));
      out.exported = std::set<std::int64_t>(ids.begin(), ids.end());
    }
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, label_id FROM photo_labels" + std::string(kInWindow) +
                                           " ORDER BY photo_id, assigned_at, label_id"));
      LX_TRY(stmt.bind_all(w.after, w.upto));
      LX_TRY_ASSIGN(out.labels, stmt.collect(read_photo_label));
    }
  }
  detail::parse_grid_texts(out.rows, read);
  {
    std::lock_guard lock(mutex_);
    detail::keep_parsed(*grid_cache_, out.rows, read);
  }
  return out;
}

}  // namespace lx_core::catalog
