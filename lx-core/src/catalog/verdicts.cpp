// Verdicts and the stored organisation.
//
// A verdict row with by_user 0 belongs to the organiser and is replaced
// whole by each organising run (or removed when the run leaves its photo
// out); a row with by_user 1 is the
// photographer's and only ever gets the organiser's latest grade written
// beneath it (auto_grade, auto_reason), so that clearing the hand-set grade
// can bring the automatic one back. `state` is written equal to `grade` for
// older readers and never read here.
#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "catalog/common.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

std::int64_t number(model::Grade g) { return model::grade_number(g); }

Result<std::vector<model::Group>> read_groups(const sqlite::Connection& db, std::uint8_t kind) {
  std::vector<model::Group> out;
  {
    LX_TRY_ASSIGN(auto stmt,
                  db.prepare("SELECT id, key_photo_id, parent_group_id FROM groups WHERE kind = ?1 ORDER BY id"));
    LX_TRY(stmt.bind(1, kind));
    LX_TRY_ASSIGN(out, stmt.collect([&](const sqlite::Statement& row) -> Result<model::Group> {
      model::Group g;
      g.kind = kind;
      LX_TRY_ASSIGN(g.id, row.i64(0));
      LX_TRY_ASSIGN(g.key_photo_id, row.opt_i64(1));
      LX_TRY_ASSIGN(g.parent_group_id, row.opt_i64(2));
      return g;
    }));
  }
  // Equal ranks (only from rows written by other means) fall back to photo id.
  LX_TRY_ASSIGN(auto members,
                db.prepare("SELECT photo_id FROM group_members WHERE group_id = ?1 ORDER BY rank, photo_id"));
  for (model::Group& g : out) {
    members.reset();
    LX_TRY(members.bind(1, g.id));
    LX_TRY_ASSIGN(g.members, members.collect([](const sqlite::Statement& row) { return row.i64(0); }));
  }
  return out;
}

// Inserts the group and its members in rank order through the two
// statements prepared once per call; returns the group's new id.
Result<std::int64_t> store_group(const sqlite::Connection& db, sqlite::Statement& insert, sqlite::Statement& member,
                                 const model::Group& group, std::uint8_t kind, std::optional<std::int64_t> parent) {
  insert.reset();
  LX_TRY(insert.bind_all(kind, group.key_photo_id, parent));
  LX_TRY(insert.run());
  const std::int64_t id = db.last_insert_rowid();
  for (std::size_t rank = 0; rank < group.members.size(); ++rank) {
    member.reset();
    LX_TRY(member.bind_all(id, group.members[rank], static_cast<double>(rank)));
    LX_TRY(member.run());
  }
  return id;
}

// Foreign-key enforcement off for one bulk write whose references the
// writer checks itself, and on again however the write ends. SQLite only
// honours the switch outside a transaction.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(const sqlite::Connection& db) : db_(db) {
    sqlite3_exec(db_.handle(), "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
  }
  ~ForeignKeysOff() { sqlite3_exec(db_.handle(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  const sqlite::Connection& db_;
};

// The check the foreign keys on photos would make of a new organisation:
// every member and key photo must be a photo of the catalogue.
using Placed = std::vector<std::pair<model::Group, std::optional<std::size_t>>>;

Result<void> refer_to_photos(const sqlite::Connection& db, const std::vector<model::Group>& scenes,
                             const Placed& bursts, const Placed& brackets) {
  LX_TRY_ASSIGN(auto stmt, db.prepare("SELECT id FROM photos"));
  LX_TRY_ASSIGN(auto ids, stmt.collect([](const sqlite::Statement& row) { return row.i64(0); }));
  const std::unordered_set<std::int64_t> photos(ids.begin(), ids.end());
  auto known = [&](const model::Group& g) {
    if (g.key_photo_id && !photos.contains(*g.key_photo_id)) return false;
    return std::all_of(g.members.begin(), g.members.end(), [&](std::int64_t m) { return photos.contains(m); });
  };
  const auto placed_known = [&](const Placed& list) {
    return std::all_of(list.begin(), list.end(), [&](const auto& b) { return known(b.first); });
  };
  const bool all_known = std::all_of(scenes.begin(), scenes.end(), known) && placed_known(bursts) && placed_known(brackets);
  if (!all_known) return std::unexpected(Error::database(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"));
  return {};
}

}  // namespace

Result<void> Catalog::set_grade(std::int64_t photo_id, model::Grade grade, const std::optional<std::string>& reason) {
  std::lock_guard lock(mutex_);
  // Kept prepared: grading a whole library makes this write once a photograph.
  LX_TRY_ASSIGN(auto stmt, db_.reuse("INSERT INTO verdicts (photo_id, state, grade, by_user, reason, decided_at) "
                                     "VALUES (?1, ?2, ?2, 1, ?3, ?4) ON CONFLICT(photo_id) DO UPDATE SET "
                                     "state = excluded.state, grade = excluded.grade, by_user = 1, "
                                     "reason = excluded.reason, decided_at = excluded.decided_at"));
  LX_TRY(stmt->bind_all(photo_id, number(grade), reason, now_seconds()));
  return stmt->run();
}

Result<bool> Catalog::clear_grade(std::int64_t photo_id, std::optional<model::Grade> fallback) {
  std::lock_guard lock(mutex_);
  {
    LX_TRY_ASSIGN(auto restore, db_.reuse("UPDATE verdicts SET grade = auto_grade, state = auto_grade, "
                                          "reason = auto_reason, by_user = 0, decided_at = ?2 "
                                          "WHERE photo_id = ?1 AND auto_grade IS NOT NULL"));
    LX_TRY(restore->bind_all(photo_id, now_seconds()));
    LX_TRY(restore->run());
    if (db_.changes() > 0) return true;
  }
  if (!fallback) {
    LX_TRY_ASSIGN(auto del, db_.reuse("DELETE FROM verdicts WHERE photo_id = ?1"));
    LX_TRY(del->bind(1, photo_id));
    LX_TRY(del->run());
    return false;
  }
  LX_TRY_ASSIGN(auto store, db_.reuse("INSERT INTO verdicts (photo_id, state, grade, auto_grade, by_user, reason, "
                                      "decided_at) VALUES (?1, ?2, ?2, ?2, 0, NULL, ?3) ON CONFLICT(photo_id) DO "
                                      "UPDATE SET state = excluded.state, grade = excluded.grade, by_user = 0, "
                                      "reason = NULL, decided_at = excluded.decided_at, "
                                      "auto_grade = excluded.auto_grade"));
  LX_TRY(store->bind_all(photo_id, number(*fallback), now_seconds()));
  LX_TRY(store->run());
  return true;
}

Result<model::Verdict> read_verdict(const sqlite::Statement& row) {
  model::Verdict v;
  LX_TRY_ASSIGN(v.photo_id, row.i64(0));
  LX_TRY_ASSIGN(std::int64_t grade, row.i64(1));
  v.grade = model::grade_from_stored(grade);
  LX_TRY_ASSIGN(std::int64_t by_user, row.i64(2));
  v.by_user = by_user != 0;
  LX_TRY_ASSIGN(v.reason, row.opt_text(3));
  return v;
}

Result<std::vector<model::Verdict>> Catalog::verdicts() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare(std::string("SELECT ") + std::string(kVerdictColumns) + " FROM verdicts"));
  return stmt.collect(read_verdict);
}

Result<std::optional<model::Verdict>> Catalog::verdict(std::int64_t photo_id) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare(std::string("SELECT ") + std::string(kVerdictColumns) +
                                       " FROM verdicts WHERE photo_id = ?1"));
  LX_TRY(stmt.bind(1, photo_id));
  LX_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<model::Verdict>();
  LX_TRY_ASSIGN(model::Verdict v, read_verdict(stmt));
  return std::optional<model::Verdict>(std::move(v));
}

Result<void> Catalog::apply_auto_verdicts(const std::vector<model::Verdict>& verdicts) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  // Rows are updated in place rather than deleted and inserted again: an
  // update that leaves photo_id alone needs no foreign-key lookup, which on
  // a whole library cost more than the writing itself. The first verdict of
  // a photo in this call replaces an automatic row whole and leaves a
  // hand-set one its grade; a repeat within the call only changes the
  // automatic grade beneath.
  LX_TRY_ASSIGN(auto upsert,
                db_.prepare("INSERT INTO verdicts (photo_id, state, grade, auto_grade, by_user, reason, auto_reason, "
                            "decided_at) VALUES (?1, ?2, ?2, ?2, 0, ?3, ?3, ?4) ON CONFLICT(photo_id) DO UPDATE SET "
                            "auto_grade = excluded.auto_grade, auto_reason = excluded.auto_reason, "
                            "state = iif(by_user = 0, excluded.state, state), "
                            "grade = iif(by_user = 0, excluded.grade, grade), "
                            "reason = iif(by_user = 0, excluded.reason, reason), "
                            "decided_at = iif(by_user = 0, excluded.decided_at, decided_at)"));
  LX_TRY_ASSIGN(auto beneath, db_.prepare("UPDATE verdicts SET auto_grade = ?2, auto_reason = ?3 WHERE photo_id = ?1"));
  // Automatic rows of photos this run does not grade go.
  std::unordered_set<std::int64_t> stale;
  {
    LX_TRY_ASSIGN(auto automatic, db_.prepare("SELECT photo_id FROM verdicts WHERE by_user = 0"));
    LX_TRY(automatic.each_row([&](const sqlite::Statement& row) -> Result<void> {
      LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
      stale.insert(id);
      return {};
    }));
  }
  std::unordered_set<std::int64_t> done;
  done.reserve(verdicts.size());
  const std::int64_t now = now_seconds();
  for (const model::Verdict& v : verdicts) {
    if (done.insert(v.photo_id).second) {
      upsert.reset();
      LX_TRY(upsert.bind_all(v.photo_id, number(v.grade), v.reason, now));
      LX_TRY(upsert.run());
      stale.erase(v.photo_id);
    } else {
      beneath.reset();
      LX_TRY(beneath.bind_all(v.photo_id, number(v.grade), v.reason));
      LX_TRY(beneath.run());
    }
  }
  LX_TRY_ASSIGN(auto remove, db_.prepare("DELETE FROM verdicts WHERE photo_id = ?1 AND by_user = 0"));
  for (std::int64_t id : stale) {
    remove.reset();
    LX_TRY(remove.bind(1, id));
    LX_TRY(remove.run());
  }
  return tx.commit();
}

Result<void> Catalog::replace_organization(const std::vector<model::Group>& scenes, const Placed& bursts,
                                           const Placed& brackets) {
  std::lock_guard lock(mutex_);
  // Checked here once instead of by SQLite row by row: the lookups into the
  // photo rows, and the row-by-row deletes that enforcement forces, cost
  // three times the writing itself on a whole library. Every reference the
  // keys guard is either checked against the photos below or made in this
  // call (group ids, parents); nothing outside refers to groups but their
  // members, which all go.
  const ForeignKeysOff unchecked(db_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  LX_TRY(refer_to_photos(db_, scenes, bursts, brackets));
  LX_TRY(db_.execute_batch("DELETE FROM group_members; DELETE FROM groups;"));
  LX_TRY_ASSIGN(auto insert,
                db_.prepare("INSERT INTO groups (kind, key_photo_id, parent_group_id) VALUES (?1, ?2, ?3)"));
  LX_TRY_ASSIGN(auto member, db_.prepare("INSERT INTO group_members (group_id, photo_id, rank) VALUES (?1, ?2, ?3)"));
  std::vector<std::int64_t> scene_ids;
  scene_ids.reserve(scenes.size());
  for (const model::Group& scene : scenes) {
    LX_TRY_ASSIGN(std::int64_t id, store_group(db_, insert, member, scene, model::kGroupScene, std::nullopt));
    scene_ids.push_back(id);
  }
  for (const auto& [list, kind] : {std::pair{&bursts, model::kGroupBurst}, std::pair{&brackets, model::kGroupBracket}}) {
    for (const auto& [group, scene] : *list) {
      std::optional<std::int64_t> parent;
      if (scene && *scene < scene_ids.size()) parent = scene_ids[*scene];
      LX_TRY(store_group(db_, insert, member, group, kind, parent));
    }
  }
  return tx.commit();
}

Result<std::vector<model::Group>> Catalog::groups(std::uint8_t kind) const {
  std::lock_guard lock(mutex_);
  return read_groups(db_, kind);
}

Result<std::vector<model::Group>> Catalog::scenes_or_singletons() const {
  // One hold of the lock for both reads, so the answer is for one state.
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto scenes, read_groups(db_, model::kGroupScene));
  if (!scenes.empty()) return scenes;
  LX_TRY_ASSIGN(auto photos, read_photos_in_order(db_));
  std::vector<model::Group> out;
  out.reserve(photos.size());
  for (const model::Photo& p : photos) {
    out.push_back(model::Group{-p.id, model::kGroupScene, p.id, std::nullopt, {p.id}});
  }
  return out;
}

}  // namespace lx_core::catalog
