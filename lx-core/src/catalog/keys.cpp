#include "catalog/keys.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "catalog/common.hpp"
#include "catalog/data_migration.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/ingest/scan.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/roots.hpp"

namespace lx_core::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourcesKey = "sources";

// Ingest-state bits of the stages whose results a photograph loses with a
// file: EXIF read, previews built, analysed.
constexpr std::int64_t kFileStages = 1 | 2 | 4;

struct Row {
  std::int64_t id = 0;
  std::optional<std::string> raw;
  std::optional<std::string> jpeg;
  std::string key;
  bool graded_by_hand = false;

  const std::optional<std::string>& primary() const { return raw ? raw : jpeg; }
};

// The folder a file's key names, as the key spells it.
std::string folder_of(const std::string& file) {
  const std::string key = ingest::pair_key(file);
  return key.substr(0, key.rfind('/'));
}

// The folder that was scanned when `file` was stored under the old `key`:
// the file's folder, gone up once per folder of the key's part before its
// last "/" (which was the folder relative to that scan).
std::optional<fs::path> old_scan_root(const fs::path& file, std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view relative = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  std::size_t ups = 0;
  for (const auto& c : paths::components(fs::path(relative))) {
    if (c.kind != paths::ComponentKind::Current) ++ups;
  }
  auto folder = paths::parent(file);
  for (std::size_t i = 0; folder && i < ups; ++i) folder = paths::parent(*folder);
  return folder;
}

Result<void> write_json(const sqlite::Connection& db, std::string_view key, const auto& value) {
  auto text = json::to_text(value);
  if (!text) return std::unexpected(Error::json(std::move(text.error())));
  return write_setting(db, key, *text);
}

// A list of sources that was only ever derived from the old keys: worked
// out from them once, as it was, and stored.
Result<void> keep_sources(const sqlite::Connection& db, std::span<const Row> rows) {
  LX_TRY_ASSIGN(auto stored, read_setting(db, kSourcesKey));
  if (stored && json::from_text<std::vector<std::string>>(*stored)) return {};
  std::vector<fs::path> roots;
  for (const Row& r : rows) {
    if (!r.primary()) continue;
    if (auto root = old_scan_root(*r.primary(), r.key)) roots.push_back(std::move(*root));
  }
  if (roots.empty()) return {};
  std::vector<std::string> texts;
  for (const fs::path& root : pipeline::minimal_roots(roots)) texts.push_back(paths::display(root));
  return write_json(db, kSourcesKey, texts);
}

// Runs `sql` with its parameters bound in order.
template <class... Args>
Result<void> run(const sqlite::Connection& db, std::string_view sql, const Args&... args) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
  LX_TRY(stmt.bind_all(args...));
  return stmt.run();
}

// What ranks one photograph's row of `table` over another's, when two
// photographs become one: a larger `rank` wins, the keeper's on a tie.
struct OneRowTable {
  std::string_view table;
  std::string_view rank;
};
constexpr OneRowTable kOneRowTables[] = {
    {"edits", "coalesce(updated_at, 0)"},
    // By hand over automatic, then the later (seconds stay far below 2^40).
    {"verdicts", "by_user * 1099511627776 + coalesce(decided_at, 0)"},
    {"exports", "exported_at"},
};

Result<std::optional<std::int64_t>> rank_of(const sqlite::Connection& db, const OneRowTable& t, std::int64_t id) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(fmt::format("SELECT {} FROM {} WHERE photo_id = ?1", t.rank, t.table)));
  LX_TRY(stmt.bind(1, id));
  LX_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<std::int64_t>();
  LX_TRY_ASSIGN(auto rank, stmt.opt_i64(0));
  return std::optional<std::int64_t>(rank.value_or(0));
}

// Makes `gone` part of `keeper`: what the catalogue holds of it moves over
// or is dropped, then its row goes (children before parents, so every
// foreign key holds at each step).
Result<void> fold_into(const sqlite::Connection& db, std::int64_t keeper, std::int64_t gone) {
  for (const OneRowTable& t : kOneRowTables) {
    LX_TRY_ASSIGN(auto kept, rank_of(db, t, keeper));
    LX_TRY_ASSIGN(auto other, rank_of(db, t, gone));
    if (other && (!kept || *other > *kept)) {
      LX_TRY(run(db, fmt::format("DELETE FROM {} WHERE photo_id = ?1", t.table), keeper));
      LX_TRY(run(db, fmt::format("UPDATE {} SET photo_id = ?1 WHERE photo_id = ?2", t.table), keeper, gone));
    } else {
      LX_TRY(run(db, fmt::format("DELETE FROM {} WHERE photo_id = ?1", t.table), gone));
    }
  }
  constexpr std::string_view kMoves[] = {
      "UPDATE edits SET source_key_photo_id = ?1 WHERE source_key_photo_id = ?2",
      "INSERT OR IGNORE INTO photo_labels (photo_id, label_id, assigned_at) "
      "SELECT ?1, label_id, assigned_at FROM photo_labels WHERE photo_id = ?2",
      "INSERT OR IGNORE INTO tags (photo_id, tag, confidence, source) "
      "SELECT ?1, tag, confidence, source FROM tags WHERE photo_id = ?2",
  };
  for (const std::string_view sql : kMoves) LX_TRY(run(db, sql, keeper, gone));
  constexpr std::string_view kDrops[] = {
      "DELETE FROM photo_labels WHERE photo_id = ?1",
      "DELETE FROM tags WHERE photo_id = ?1",
      // Groups are the organiser's, made again by its next run.
      "DELETE FROM group_members WHERE photo_id = ?1",
      "UPDATE groups SET key_photo_id = NULL WHERE key_photo_id = ?1",
      "DELETE FROM photos WHERE id = ?1",
  };
  for (const std::string_view sql : kDrops) LX_TRY(run(db, sql, gone));
  return {};
}

Result<std::vector<Row>> read_rows(const sqlite::Connection& db) {
  LX_TRY_ASSIGN(auto stmt, db.prepare("SELECT p.id, p.raw_path, p.jpeg_path, p.pair_key, coalesce(v.by_user, 0) "
                                      "FROM photos p LEFT JOIN verdicts v ON v.photo_id = p.id ORDER BY p.id"));
  return stmt.collect([](const sqlite::Statement& s) -> Result<Row> {
    Row r;
    LX_TRY_ASSIGN(r.id, s.i64(0));
    LX_TRY_ASSIGN(r.raw, s.opt_text(1));
    LX_TRY_ASSIGN(r.jpeg, s.opt_text(2));
    LX_TRY_ASSIGN(r.key, s.text(3));
    LX_TRY_ASSIGN(std::int64_t by_user, s.i64(4));
    r.graded_by_hand = by_user != 0;
    return r;
  });
}

}  // namespace

Result<void> store_keys(const sqlite::Connection& db, std::span<const std::pair<std::int64_t, std::string>> keys) {
  if (keys.empty()) return {};
  // "\x01" and the id: no file's key begins with a control character.
  LX_TRY_ASSIGN(auto park, db.prepare("UPDATE photos SET pair_key = char(1) || id WHERE id = ?1"));
  for (const auto& [id, key] : keys) {
    park.reset();
    LX_TRY(park.bind(1, id));
    LX_TRY(park.run());
  }
  LX_TRY_ASSIGN(auto set, db.prepare("UPDATE photos SET pair_key = ?2 WHERE id = ?1"));
  for (const auto& [id, key] : keys) {
    set.reset();
    LX_TRY(set.bind_all(id, key));
    LX_TRY(set.run());
  }
  return {};
}

Result<void> note_rekeyed_grades(const sqlite::Connection& db, std::vector<std::vector<std::string>> pairs) {
  if (pairs.empty()) return {};
  LX_TRY_ASSIGN(auto stored, read_setting(db, kRekeyedGradesKey));
  std::vector<std::vector<std::string>> waiting;
  if (stored) waiting = json::from_text<std::vector<std::vector<std::string>>>(*stored).value_or(waiting);
  for (auto& p : pairs) waiting.push_back(std::move(p));
  return write_json(db, kRekeyedGradesKey, waiting);
}

Result<bool> key_photos_by_folder(const sqlite::Connection& db) {
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
  LX_TRY_ASSIGN(auto marker, read_setting(db, kKeysByFolderMarker));
  if (marker) return false;
  LX_TRY_ASSIGN(std::vector<Row> rows, read_rows(db));
  LX_TRY(keep_sources(db, rows));

  // One photograph's two files in two folders: the RAW stays.
  std::vector<std::string> split_off;
  for (Row& r : rows) {
    if (!r.raw || !r.jpeg || folder_of(*r.raw) == folder_of(*r.jpeg)) continue;
    LX_TRY(run(db, "UPDATE photos SET jpeg_path = NULL, ingest_state = ingest_state & ~?2 WHERE id = ?1", r.id,
               kFileStages));
    split_off.push_back(std::move(*r.jpeg));
    r.jpeg.reset();
  }

  // The new keys; rows that come to share one are one photograph.
  std::map<std::string, std::vector<Row*>> by_key;
  for (Row& r : rows) {
    std::string key = r.primary() ? ingest::pair_key_moved(r.key, *r.primary()) : r.key;
    by_key[std::move(key)].push_back(&r);
  }
  std::vector<std::pair<std::int64_t, std::string>> rekeyed;
  std::vector<std::vector<std::string>> rekeyed_grades;
  for (auto& [key, group] : by_key) {
    Row& keeper = *group.front();  // the oldest: rows are read by id
    bool gained = false;
    for (std::size_t i = 1; i < group.size(); ++i) {
      Row& gone = *group[i];
      for (auto [mine, theirs] : {std::pair{&keeper.raw, &gone.raw}, std::pair{&keeper.jpeg, &gone.jpeg}}) {
        if (!*mine && *theirs) {
          *mine = *theirs;
          gained = true;
        }
      }
      LX_TRY(fold_into(db, keeper.id, gone.id));
      if (gone.graded_by_hand) rekeyed_grades.push_back({gone.key, key});
    }
    if (gained) {
      LX_TRY(run(db, "UPDATE photos SET raw_path = ?2, jpeg_path = ?3, ingest_state = ingest_state & ~?4 WHERE id = ?1",
                 keeper.id, keeper.raw, keeper.jpeg, kFileStages));
    }
    if (key == keeper.key) continue;
    if (keeper.graded_by_hand) rekeyed_grades.push_back({keeper.key, key});
    rekeyed.emplace_back(keeper.id, key);
  }
  LX_TRY(store_keys(db, rekeyed));
  LX_TRY(db.execute(kDeleteEmptyGroups));

  // The files split off, unless a photograph of their own folder has them.
  std::set<std::string> added;
  for (const std::string& file : split_off) {
    std::string key = ingest::pair_key(file);
    if (by_key.contains(key)) {
      LX_TRY(run(db, "UPDATE photos SET jpeg_path = ?2, ingest_state = ingest_state & ~?3 "
                     "WHERE pair_key = ?1 AND jpeg_path IS NULL", key, file, kFileStages));
    } else if (added.insert(key).second) {
      LX_TRY(run(db, "INSERT INTO photos (pair_key, raw_path, jpeg_path) VALUES (?1, NULL, ?2)", key, file));
    }
  }

  LX_TRY(note_rekeyed_grades(db, std::move(rekeyed_grades)));
  LX_TRY(write_setting(db, kKeysByFolderMarker, "done"));
  LX_TRY(tx.commit());
  return true;
}

}  // namespace lx_core::catalog
