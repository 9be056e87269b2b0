// Opening a catalogue: connection settings, the schema script, the additive
// column migrations, the verdict backfills and the one-time data migrations
// (the stored-edit dial rewrites, then the move of pair keys to the files'
// own folders).
//
// There is no schema version. Every open runs the whole script (CREATE ...
// IF NOT EXISTS), then tries every column migration and passes over those
// whose column is already there ("duplicate column"). Columns a migration
// adds are appended, so column order differs between catalogues made by
// different versions; every whole-row reader goes by column name.
//
// The migrations and both backfills run in one transaction: the old-verdict
// backfill runs only when this open added both `grade` and `by_user`, so a
// crash between those two steps must not commit one of them, or the next
// open would skip the conversion and every old reject would read as good.
#include <sqlite3.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "catalog/common.hpp"
#include "catalog/data_migration.hpp"
#include "catalog/keys.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

// Outside any transaction: SQLite ignores foreign_keys inside one and
// cannot change the journal mode there. Reads go through a memory map of up
// to 1 GiB, which saves copying every page of a whole-library listing
// (writes still go through the WAL as usual).
constexpr std::string_view kPragmas = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA mmap_size = 1073741824;
)sql";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY,
  raw_path TEXT,
  jpeg_path TEXT,
  pair_key TEXT NOT NULL UNIQUE,
  captured_at INTEGER,
  camera TEXT,
  lens TEXT,
  iso INTEGER,
  shutter REAL,
  aperture REAL,
  focal_mm REAL,
  exposure_bias REAL,
  wb_temp_asshot REAL,
  wb_tint_asshot REAL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  orientation INTEGER NOT NULL DEFAULT 1,
  source_orientation INTEGER NOT NULL DEFAULT 0,
  stats_json TEXT,
  embedding BLOB,
  structure BLOB,
  structure_version INTEGER NOT NULL DEFAULT 0,
  sharpness REAL,
  aesthetic REAL,
  aesthetic_measured INTEGER NOT NULL DEFAULT 1,
  embed_version INTEGER NOT NULL DEFAULT 0,
  ingest_state INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_photos_captured ON photos(captured_at);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  key_photo_id INTEGER REFERENCES photos(id),
  parent_group_id INTEGER REFERENCES groups(id)
);
-- Deleting a group makes SQLite look for bursts that name it as their
-- scene; without this index every deleted group scanned the whole table.
CREATE INDEX IF NOT EXISTS idx_groups_parent ON groups(parent_group_id);
CREATE TABLE IF NOT EXISTS group_members (
  group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  photo_id INTEGER NOT NULL REFERENCES photos(id),
  rank REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, photo_id)
);
CREATE INDEX IF NOT EXISTS idx_group_members_photo ON group_members(photo_id);
CREATE TABLE IF NOT EXISTS verdicts (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id),
  state INTEGER NOT NULL,
  reason TEXT,
  decided_at INTEGER
);
CREATE TABLE IF NOT EXISTS edits (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id),
  params_json TEXT NOT NULL,
  source INTEGER NOT NULL,
  source_key_photo_id INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS exports (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id),
  params_json TEXT,
  exported_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tags (
  photo_id INTEGER NOT NULL REFERENCES photos(id),
  tag TEXT NOT NULL,
  confidence REAL NOT NULL,
  source INTEGER NOT NULL,
  PRIMARY KEY (photo_id, tag)
);
CREATE TABLE IF NOT EXISTS jobs_log (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  status INTEGER,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS learned_pairs (
  id INTEGER PRIMARY KEY,
  source_path TEXT NOT NULL,
  finished_path TEXT NOT NULL,
  reliable INTEGER NOT NULL,
  rmse REAL NOT NULL,
  record_json TEXT NOT NULL,
  learned_at INTEGER,
  UNIQUE (source_path, finished_path)
);
CREATE TABLE IF NOT EXISTS photo_labels (
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  label_id INTEGER NOT NULL,
  assigned_at INTEGER,
  PRIMARY KEY (photo_id, label_id)
);
CREATE INDEX IF NOT EXISTS idx_photo_labels_label ON photo_labels(label_id);
CREATE TABLE IF NOT EXISTS photo_changes (
  photo_id INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL,
  gone INTEGER NOT NULL DEFAULT 0,
  row_seq INTEGER NOT NULL DEFAULT 0,
  label_seq INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_photo_changes_seq ON photo_changes(seq);
)sql";

// The tables whose rows change what the photo list shows of a photograph,
// and the column naming it. Each insert, update and delete in them gives
// that photograph the next change number in photo_changes (`seq`); a
// photograph whose row is gone keeps its number as a tombstone, so a reader
// that asks what changed since an earlier number also learns what left.
// `row_seq` is the number of its latest change to anything but its verdict
// and its labels (every source but `verdicts` and `photo_labels`), and
// `label_seq` that of its latest change to its labels: a reader that holds
// the photograph as it was at a number at or above `row_seq` needs only the
// verdict again, and its labels too when `label_seq` is above it. After a
// grade or a label given to a whole library, or its undo, that is every
// photograph, and as whole rows they were some 60 MB of reply for the page
// to read.
enum class Part { row, verdict, labels };
struct ChangeSource {
  std::string_view table;
  std::string_view column;
  Part part;  // what of the photograph it changes
};
constexpr std::array<ChangeSource, 5> kChangeSources{{
    {"photos", "id", Part::row},
    {"verdicts", "photo_id", Part::verdict},
    {"edits", "photo_id", Part::row},
    {"exports", "photo_id", Part::row},
    {"photo_labels", "photo_id", Part::labels},
}};

// One trigger per source and event, named after both. An upsert rather
// than REPLACE: a trigger's conflict clause gives way to the one of the
// statement that fired it, which would turn REPLACE into a failure under
// the catalogue's own upserts. A photograph first numbered by its verdict
// has its row counted as changed too: no reader holds it yet.
struct ChangeTrigger {
  std::string name;
  std::string sql;  // as the catalogue keeps it: no ";"
};

std::vector<ChangeTrigger> change_triggers() {
  constexpr std::string_view next = "(SELECT coalesce(max(seq), 0) + 1 FROM photo_changes)";
  std::vector<ChangeTrigger> out;
  for (const ChangeSource& s : kChangeSources) {
    for (const auto& [event, row] : {std::pair{"insert", "NEW"}, std::pair{"update", "NEW"}, std::pair{"delete", "OLD"}}) {
      const std::string id = std::string(row) + "." + std::string(s.column);
      const std::string name = "changed_" + std::string(s.table) + "_" + event;
      const std::string_view part = s.part == Part::row ? ", row_seq = excluded.row_seq"
                                    : s.part == Part::labels ? ", label_seq = excluded.label_seq"
                                                             : "";
      out.push_back({name, "CREATE TRIGGER " + name + " AFTER " + event + " ON " + std::string(s.table) +
                               " BEGIN INSERT INTO photo_changes (photo_id, seq, gone, row_seq, label_seq) VALUES (" + id +
                               ", " + std::string(next) + ", NOT EXISTS (SELECT 1 FROM photos WHERE id = " + id + "), " +
                               std::string(next) + ", " + std::string(next) +
                               ") ON CONFLICT(photo_id) DO UPDATE SET seq = excluded.seq, gone = excluded.gone" +
                               std::string(part) + "; END"});
    }
  }
  return out;
}

// A catalogue keeps the triggers of the build that made it, which may
// number changes otherwise (or not keep `row_seq`, or count a label's
// change as the row's): each that differs is made anew. One that is as it should be is left alone, so an open that
// has nothing to bring up to date leaves the schema as it was (another
// connection's prepared statements stay valid).
Result<void> bring_triggers_up_to_date(const sqlite::Connection& db) {
  std::map<std::string, std::string> stored;
  {
    auto stmt = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto name = stmt->text(0);
      if (!name) return std::unexpected(std::move(name.error()));
      auto sql = stmt->opt_text(1);
      if (!sql) return std::unexpected(std::move(sql.error()));
      stored.emplace(std::move(*name), sql->value_or(""));
    }
  }
  for (const ChangeTrigger& t : change_triggers()) {
    const auto found = stored.find(t.name);
    if (found != stored.end() && found->second == t.sql) continue;
    if (found != stored.end()) {
      if (auto r = db.execute("DROP TRIGGER " + t.name); !r) return r;
    }
    if (auto r = db.execute(t.sql); !r) return r;
  }
  return {};
}

// A catalogue made before change numbers were kept: every photograph it
// holds gets one (its id), so a reader starting from nothing finds them all.
constexpr std::string_view kChangeBackfill =
    "INSERT OR IGNORE INTO photo_changes (photo_id, seq, gone, row_seq) SELECT id, id, 0, id FROM photos";

// A catalogue whose change numbers did not tell the verdict's from the
// rest: every change counts as one of the whole row.
constexpr std::string_view kRowChangeMigration = "ALTER TABLE photo_changes ADD COLUMN row_seq INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kRowChangeBackfill = "UPDATE photo_changes SET row_seq = seq";
// One whose labels' changes counted as the row's: those are in `row_seq`
// already, so none is counted again.
constexpr std::string_view kLabelChangeMigration = "ALTER TABLE photo_changes ADD COLUMN label_seq INTEGER NOT NULL DEFAULT 0";

// In the order they were introduced; each appends its column.
constexpr std::array<std::string_view, 12> kColumnMigrations{
    "ALTER TABLE photos ADD COLUMN embed_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN structure BLOB",
    "ALTER TABLE photos ADD COLUMN structure_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN aesthetic_measured INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE photos ADD COLUMN quality_json TEXT",
    "ALTER TABLE photos ADD COLUMN faces_json TEXT",
    "ALTER TABLE photos ADD COLUMN eyes_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN source_orientation INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE verdicts ADD COLUMN auto_grade INTEGER",
    "ALTER TABLE verdicts ADD COLUMN auto_reason TEXT",
    "ALTER TABLE verdicts ADD COLUMN grade INTEGER NOT NULL DEFAULT 2",
    "ALTER TABLE verdicts ADD COLUMN by_user INTEGER NOT NULL DEFAULT 0",
};
constexpr std::size_t kGradeMigration = 10;
constexpr std::size_t kByUserMigration = 11;

// Old `state`: 0 automatic keep, 1 automatic reject, 2 hand reject, 3 hand keep.
constexpr std::string_view kOldVerdictBackfill =
    "UPDATE verdicts SET "
    "grade = CASE WHEN state IN (1, 2) THEN 0 ELSE 2 END, "
    "by_user = CASE WHEN state IN (2, 3) THEN 1 ELSE 0 END";

constexpr std::string_view kAutoVerdictBackfill =
    "UPDATE verdicts SET auto_grade = grade, auto_reason = reason WHERE by_user = 0 AND auto_grade IS NULL";

// True when the column was added, false when it was already there.
Result<bool> run_column_migration(const sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute(sql);
  if (r) return true;
  if (r.error().to_string().find("duplicate column") != std::string::npos) return false;
  return std::unexpected(std::move(r.error()));
}

Result<bool> has_table(const sqlite::Connection& db, std::string_view name) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, name); !r) return std::unexpected(std::move(r.error()));
  return stmt->step();
}

// Sixteen random hexadecimal digits.
std::string random_epoch() {
  std::random_device device;
  const std::uint64_t v = (std::uint64_t{device()} << 32) ^ device();
  return fmt::format("{:016x}", v);
}

Result<void> bring_schema_up_to_date(const sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto had_changes = has_table(db, "photo_changes");
  if (!had_changes) return std::unexpected(std::move(had_changes.error()));
  if (auto r = db.execute_batch(kSchema); !r) return r;
  std::array<bool, kColumnMigrations.size()> added{};
  for (std::size_t i = 0; i < kColumnMigrations.size(); ++i) {
    auto r = run_column_migration(db, kColumnMigrations[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    added[i] = *r;
  }
  if (added[kGradeMigration] && added[kByUserMigration]) {
    if (auto r = db.execute(kOldVerdictBackfill); !r) return r;
  }
  if (auto r = db.execute(kAutoVerdictBackfill); !r) return r;
  if (*had_changes) {
    auto added_row_seq = run_column_migration(db, kRowChangeMigration);
    if (!added_row_seq) return std::unexpected(std::move(added_row_seq.error()));
    if (*added_row_seq) {
      if (auto r = db.execute(kRowChangeBackfill); !r) return r;
    }
    if (auto r = run_column_migration(db, kLabelChangeMigration); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = bring_triggers_up_to_date(db); !r) return r;
  if (!*had_changes) {
    if (auto r = db.execute(kChangeBackfill); !r) return r;
    if (auto r = write_setting(db, kChangeEpochKey, random_epoch()); !r) return r;
  }
  return tx->commit();
}

}  // namespace

Result<sqlite::Connection> open_connection(const std::filesystem::path& path,
                                           std::span<const DataMigration> migrations) {
  auto db = sqlite::Connection::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->set_busy_timeout(5000); !r) return std::unexpected(std::move(r.error()));
  if (auto r = db->execute_batch(kPragmas); !r) return std::unexpected(std::move(r.error()));
  if (auto r = bring_schema_up_to_date(*db); !r) return std::unexpected(std::move(r.error()));
  for (const DataMigration& m : migrations) {
    if (auto r = run_data_migration(*db, m); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = key_photos_by_folder(*db); !r) return std::unexpected(std::move(r.error()));
  return db;
}

Result<std::shared_ptr<Catalog>> Catalog::open(const std::filesystem::path& path) {
  auto db = open_connection(path, data_migrations());
  if (!db) return std::unexpected(std::move(db.error()));
  return std::shared_ptr<Catalog>(new Catalog(std::move(*db), path));
}

Result<std::shared_ptr<Catalog>> Catalog::open_stand_in() {
  auto db = open_connection(":memory:", data_migrations());
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->execute("PRAGMA query_only = ON"); !r) return std::unexpected(std::move(r.error()));
  return std::shared_ptr<Catalog>(new Catalog(std::move(*db), ":memory:"));
}

Result<std::optional<std::string>> Catalog::get_setting(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return read_setting(db_, key);
}

Result<void> Catalog::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  return write_setting(db_, key, value);
}

Result<std::optional<std::string>> read_setting(const sqlite::Connection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<void> write_setting(const sqlite::Connection& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_all(key, value); !r) return r;
  return stmt->run();
}

}  // namespace lx_core::catalog
