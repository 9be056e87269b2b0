/*
 * Tests what opening a catalogue does to its database file: the schema it creates, the columns and
 * verdict values it gives an old layout, and the text rewrites that run once under a marker in
 * settings. Most tests prepare a file, open it through Catalog::open or open_connection, and then
 * read it back over a separate RawDb connection as strings joined with '|'. The constants pair old
 * content with the exact rows it must turn into. Three tests repeat an upgrade with a fault at
 * write 1, 2, 3 and so on until none fires, checking that a failed open can be followed by a good
 * one.
 */
#include <gtest/gtest.h>

#include "catalog/data_migration.hpp"
#include "catalog_fixture.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;
using testing::RawDb;
using testing::TempDir;
using testing::kOldestPhotosTable;

// The layout of the oldest catalogues: photos and verdicts without any
// column that a migration adds, and verdicts in the old state encoding
// (0 automatic keep, 1 automatic reject, 2 hand reject, 3 hand keep).
// Beside kOldestPhotosTable.
constexpr std::string_view kOldestLayout = R"sql(
CREATE TABLE verdicts (photo_id INTEGER PRIMARY KEY REFERENCES photos(id),
  state INTEGER NOT NULL, reason TEXT, decided_at INTEGER);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO photos (id, pair_key) VALUES (1, '/a'), (2, '/b'), (3, '/c'), (4, '/d'), (5, '/e');
INSERT INTO verdicts VALUES (1, 0, 'keep', 10), (2, 1, 'blurry', 11), (3, 2, NULL, 12),
  (4, 3, 'mine', 13), (5, 9, 'odd', 14);
INSERT INTO settings VALUES ('sources', '["/photos"]');
)sql";

// photo_id|state|grade|by_user|auto_grade|auto_reason after the open.
const std::vector<std::string> kOldestBackfilled{
    "1|0|2|0|2|keep", "2|1|0|0|0|blurry", "3|2|0|1|NULL|NULL", "4|3|2|1|NULL|NULL", "5|9|2|0|2|odd",
};

// The column order must match the strings in kOldestBackfilled. Columns are selected by name
// because their position in the table varies with the layout the catalogue started from.
constexpr std::string_view kVerdictColumns =
    "SELECT photo_id, state, grade, by_user, auto_grade, auto_reason FROM verdicts ORDER BY photo_id";

// Leaves out SQLite's own objects, such as the automatic indexes behind UNIQUE and PRIMARY KEY,
// whose names start with sqlite_. Sorting by type first puts indexes before tables and tables
// before triggers, which is the order the expected list has to follow.
std::vector<std::string> schema_objects(const RawDb& db) {
  return db.rows("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Returns the names in declaration order, with columns added by ALTER TABLE at the end. The table
// name is pasted into the SQL, so pass a plain literal without quotes. An unknown table gives an
// empty list, not an error.
std::vector<std::string> columns_of(const RawDb& db, std::string_view table) {
  return db.column(std::string("SELECT name FROM pragma_table_info('") + std::string(table) + "') ORDER BY cid");
}

TEST(CatalogOpen, FreshCatalogueHasExactlyTheSchemaTablesAndIndexes) {
  Fixture f;
  ASSERT_TRUE(f.catalog);
  const RawDb db = f.raw();
  // The whole list is compared, so a new table, index or trigger fails here until it is entered at
  // its sorted place. The five tables with changed_ triggers each need all three of delete, insert
  // and update.
  EXPECT_EQ(schema_objects(db), (std::vector<std::string>{
                                    "index|idx_group_members_photo|group_members",
                                    "index|idx_groups_parent|groups",
                                    "index|idx_photo_changes_seq|photo_changes",
                                    "index|idx_photo_labels_label|photo_labels",
                                    "index|idx_photos_captured|photos",
                                    "table|edits|edits",
                                    "table|exports|exports",
                                    "table|group_members|group_members",
                                    "table|groups|groups",
                                    "table|jobs_log|jobs_log",
                                    "table|learned_pairs|learned_pairs",
                                    "table|photo_changes|photo_changes",
                                    "table|photo_labels|photo_labels",
                                    "table|photos|photos",
                                    "table|settings|settings",
                                    "table|tags|tags",
                                    "table|verdicts|verdicts",
                                    "trigger|changed_edits_delete|edits",
                                    "trigger|changed_edits_insert|edits",
                                    "trigger|changed_edits_update|edits",
                                    "trigger|changed_exports_delete|exports",
                                    "trigger|changed_exports_insert|exports",
                                    "trigger|changed_exports_update|exports",
                                    "trigger|changed_photo_labels_delete|photo_labels",
                                    "trigger|changed_photo_labels_insert|photo_labels",
                                    "trigger|changed_photo_labels_update|photo_labels",
                                    "trigger|changed_photos_delete|photos",
                                    "trigger|changed_photos_insert|photos",
                                    "trigger|changed_photos_update|photos",
                                    "trigger|changed_verdicts_delete|verdicts",
                                    "trigger|changed_verdicts_insert|verdicts",
                                    "trigger|changed_verdicts_update|verdicts",
                                }));
  const std::vector<std::string> photos = columns_of(db, "photos");
  // An upgraded catalogue also ends up with 30 columns, but in another order: there
  // source_orientation comes last, while here eyes_version does. Code that reads photos by column
  // position would therefore break on one of the two.
  ASSERT_EQ(photos.size(), 30u);
  EXPECT_EQ(std::vector<std::string>(photos.end() - 3, photos.end()),
            (std::vector<std::string>{"quality_json", "faces_json", "eyes_version"}));
  EXPECT_EQ(columns_of(db, "verdicts"), (std::vector<std::string>{"photo_id", "state", "reason", "decided_at",
                                                                   "auto_grade", "auto_reason", "grade", "by_user"}));
  // The keys described in prose are declared keys.
  for (const auto& [table, key] : {std::pair{"group_members", "group_id,photo_id"}, std::pair{"tags", "photo_id,tag"},
                                   std::pair{"photo_labels", "photo_id,label_id"}}) {
    EXPECT_EQ(db.one(std::string("SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('") + table +
                     "') WHERE pk > 0 ORDER BY pk)"),
              key)
        << table;
  }
  // WAL mode is stored in the database file, so this separate connection sees what the catalogue
  // set.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

// Except for journal_mode, these settings belong to a connection and not to the file. They have to
// be asked of the connection that open_connection returned; a RawDb on the same file would report
// its own values.
TEST(CatalogOpen, ConnectionRunsWithTheFixedSettings) {
  TempDir dir;
  auto db = open_connection(dir.path() / "catalog.db", {});
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto pragma = [&](std::string_view name) {
    auto s = db->prepare(std::string("PRAGMA ") + std::string(name));
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_type(0) == sqlite::ColumnType::Integer ? std::to_string(*s->i64(0)) : *s->text(0);
  };
  EXPECT_EQ(pragma("foreign_keys"), "1");
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("synchronous"), "1");  // NORMAL
  // In milliseconds: a statement that meets a lock keeps trying for up to five seconds before it
  // reports busy.
  EXPECT_EQ(pragma("busy_timeout"), "5000");
}

TEST(CatalogOpen, SecondOpenChangesNothing) {
  Fixture f;
  ASSERT_OK(f.catalog->set_setting("k", "v"));
  const RawDb db = f.raw();
  // SQLite raises schema_version whenever the schema changes, so an equal number shows that the
  // second open ran no schema change at all. Comparing only the SQL texts would miss an object
  // that was dropped and created again in the same form.
  const std::string version = db.one("PRAGMA schema_version");
  const auto sql = db.column("SELECT sql FROM sqlite_master ORDER BY name");
  // This read includes photo_changes_epoch, unlike other settings checks here, so the random epoch
  // must also survive a reopen unchanged.
  const auto settings = db.rows("SELECT key, value FROM settings ORDER BY key");
  f.catalog.reset();
  ASSERT_OK_AND_ASSIGN(auto again, Catalog::open(f.file));
  EXPECT_EQ(db.one("PRAGMA schema_version"), version);
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master ORDER BY name"), sql);
  EXPECT_EQ(db.rows("SELECT key, value FROM settings ORDER BY key"), settings);
  EXPECT_EQ(db.one("SELECT value FROM settings WHERE key = 'k'"), "v");
}

TEST(CatalogOpen, OldestLayoutGetsItsColumnsAndVerdictsConverted) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  // The photos table has to exist first, because kOldestLayout inserts rows into it.
  RawDb(file).exec(kOldestPhotosTable);
  RawDb(file).exec(kOldestLayout);
  ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(file));
  const RawDb db(file);
  // Photo 2, state 1, becomes grade 0 with by_user 0, and its reason 'blurry' is copied to
  // auto_reason. Photo 4, state 3, becomes grade 2 with by_user 1 and no automatic values, since a
  // hand decision says nothing about the automatic one. The unknown state 9 of photo 5 is treated
  // like an automatic keep. The state column itself keeps its old number.
  EXPECT_EQ(db.rows(kVerdictColumns), kOldestBackfilled);
  // Added columns are appended in the order they were introduced.
  const std::vector<std::string> photos = columns_of(db, "photos");
  ASSERT_EQ(photos.size(), 30u);
  // New columns go to the end of this list, in step with the order in which the upgrade adds them.
  EXPECT_EQ(std::vector<std::string>(photos.end() - 8, photos.end()),
            (std::vector<std::string>{"embed_version", "structure", "structure_version", "aesthetic_measured",
                                      "quality_json", "faces_json", "eyes_version", "source_orientation"}));
  EXPECT_EQ(db.one("SELECT aesthetic_measured FROM photos WHERE id = 1"), "1");
  // The old settings stay; the data migrations leave their markers (the
  // change epoch is random).
  EXPECT_EQ(db.rows("SELECT key, value FROM settings WHERE key != 'photo_changes_epoch' ORDER BY key"),
            (std::vector<std::string>{"colour_dial_extended|done", "midtones_lifted_from_curve|done",
                                      "pair_keys_by_folder|done", "sources|[\"/photos\"]",
                                      "tone_dial_extended|done"}));
  // Opening again converts nothing a second time.
  catalog.reset();
  ASSERT_OK_AND_ASSIGN(auto again, Catalog::open(file));
  EXPECT_EQ(db.rows(kVerdictColumns), kOldestBackfilled);
}

// An existing grade column means the grades are already meaningful and must not be derived from
// state again. The row has state 1 and grade 3: a conversion would give grade 0, as for photo 2 of
// the oldest layout. Instead grade 3 stays, by_user becomes 0, and auto_grade and auto_reason are
// filled with 3 and 'r'.
TEST(CatalogOpen, GradeWithoutByUserGetsTheColumnButNoConversion) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  RawDb(file).exec(R"sql(
    CREATE TABLE photos (id INTEGER PRIMARY KEY, raw_path TEXT, jpeg_path TEXT, pair_key TEXT NOT NULL UNIQUE,
      captured_at INTEGER);
    CREATE TABLE verdicts (photo_id INTEGER PRIMARY KEY REFERENCES photos(id), state INTEGER NOT NULL,
      reason TEXT, decided_at INTEGER, grade INTEGER NOT NULL DEFAULT 2);
    INSERT INTO photos (id, pair_key) VALUES (1, '/a');
    INSERT INTO verdicts VALUES (1, 1, 'r', 5, 3);
  )sql");
  ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(file));
  EXPECT_EQ(RawDb(file).rows(kVerdictColumns), (std::vector<std::string>{"1|1|3|0|3|r"}));
}

// A view named verdicts lets the open begin but makes adding a column fail. Afterwards the file
// must look as it did before: photos still has its three columns and no tags table exists.
TEST(CatalogOpen, FailingMigrationFailsTheOpenAndLeavesNoStepBehind) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  RawDb(file).exec(R"sql(
    CREATE TABLE photos (id INTEGER PRIMARY KEY, pair_key TEXT NOT NULL UNIQUE, captured_at INTEGER);
    CREATE VIEW verdicts AS SELECT 1 AS photo_id, 0 AS state;
  )sql");
  auto opened = Catalog::open(file);
  ASSERT_FALSE(opened.has_value());
  // The part after the prefix is SQLite's own message, passed on to the caller.
  EXPECT_EQ(opened.error().to_string(), "database error: Cannot add a column to a view");
  const RawDb db(file);
  EXPECT_EQ(columns_of(db, "photos"), (std::vector<std::string>{"id", "pair_key", "captured_at"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'tags'"), "0");
}

// Every write of the open may fail; whichever does, the open fails, and
// the next open still converts the old verdicts exactly once.
TEST(CatalogOpen, AFaultAtAnyWriteOfTheUpgradeLosesNoConversion) {
  int faults = 0;
  // The loop has no fixed end, because the number of writes is not known here. If an open took 20
  // writes, rounds 1 to 20 would each fail once, and round 21 would run through without a fault
  // and leave the loop with faults at 20. Each round needs a new file, as the retry completes the
  // upgrade.
  for (std::uint64_t nth = 1;; ++nth) {
    TempDir dir;
    const auto file = dir.path() / "catalog.db";
    RawDb(file).exec(kOldestPhotosTable);
    RawDb(file).exec(kOldestLayout);
    bool fired = false;
    {
      // The block ends the fault before the retry below, which must run undisturbed. That is why
      // fired is copied out.
      sqlite::ScopedWriteFault fault(nth);
      auto opened = Catalog::open(file);
      fired = fault.fired();
      EXPECT_EQ(opened.has_value(), !fired) << "write " << nth;
    }
    if (!fired) break;
    ++faults;
    ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(file));
    EXPECT_EQ(RawDb(file).rows(kVerdictColumns), kOldestBackfilled) << "after a fault at write " << nth;
  }
  // Without this floor the test would pass even if no fault ever fired, because the loop would
  // then stop in its first round.
  EXPECT_GT(faults, 12);  // at least one fault per column migration
}

TEST(CatalogSettings, MissingKeyIsNothingAndSettingReplacesInPlace) {
  Fixture f;
  // The result has two layers: the outer one reports a database error, the inner optional is empty
  // when the key does not exist. A missing key is thus a success without a value.
  ASSERT_OK_AND_ASSIGN(auto missing, f.catalog->get_setting("nope"));
  EXPECT_FALSE(missing.has_value());
  ASSERT_OK(f.catalog->set_setting("sources", "[]"));
  ASSERT_OK(f.catalog->set_setting("sources", "[\"/x\"]"));
  ASSERT_OK_AND_ASSIGN(auto value, f.catalog->get_setting("sources"));
  EXPECT_EQ(value, "[\"/x\"]");
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM settings WHERE key = 'sources'"), "1");
}

// ---- the data-migration mechanism ------------------------------------------

const DataMigration kUpperCase{
    "upper_done",
    [](std::string_view t) -> std::optional<std::string> {
      // This function rewrites params_json in edits and the next one record_json in learned_pairs;
      // nullopt keeps the row as it is. Running this one twice would go unnoticed, since "AX" has
      // no small x left. The other shows it, as "r" would become "r!!".
      if (t.find('x') == std::string_view::npos) return std::nullopt;  // untouched row
      std::string s(t);
      // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast to unsigned char.
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    },
    [](std::string_view t) -> std::optional<std::string> { return std::string(t) + "!"; },
};

// Needs a file whose schema already exists, so callers run open_connection first. The third edit
// has no 'x' and stands for a row the migration leaves alone.
void make_rows(const RawDb& db) {
  db.exec(R"sql(
    INSERT INTO photos (id, pair_key) VALUES (1, '/a'), (2, '/b'), (3, '/c');
    INSERT INTO edits (photo_id, params_json, source) VALUES (1, 'ax', 0), (2, 'bx', 0), (3, 'keep me', 0);
    INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) VALUES ('s', 'f', 1, 0.1, 'r');
  )sql");
}

TEST(CatalogDataMigration, RunsOnceWithItsMarkerAndLeavesUnchangedTextsAlone) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  // The empty migration list creates the schema without setting kUpperCase's marker, so the later
  // open still has the migration to do.
  ASSERT_TRUE(open_connection(file, {}).has_value());
  make_rows(RawDb(file));
  const DataMigration list[] = {kUpperCase};
  ASSERT_TRUE(open_connection(file, list).has_value());
  ASSERT_TRUE(open_connection(file, list).has_value());  // a second open does nothing
  const RawDb db(file);
  EXPECT_EQ(db.column("SELECT params_json FROM edits ORDER BY photo_id"),
            (std::vector<std::string>{"AX", "BX", "keep me"}));
  EXPECT_EQ(db.one("SELECT record_json FROM learned_pairs"), "r!");
  EXPECT_EQ(db.one("SELECT value FROM settings WHERE key = 'upper_done'"), "done");
}

// The marker counts by the presence of its key. run_data_migration then returns false and 'ax'
// stays in lower case.
TEST(CatalogDataMigration, AnyMarkerValueCountsAsDone) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  ASSERT_TRUE(open_connection(file, {}).has_value());
  make_rows(RawDb(file));
  RawDb(file).exec("INSERT INTO settings VALUES ('upper_done', '')");
  auto db = open_connection(file, {});
  ASSERT_OK_AND_ASSIGN(bool ran, run_data_migration(*db, kUpperCase));
  EXPECT_FALSE(ran);
  EXPECT_EQ(RawDb(file).one("SELECT params_json FROM edits WHERE photo_id = 1"), "ax");
}

// The rewritten texts and the marker must be committed together. Texts without a marker would be
// rewritten again at the next open, and a marker without texts would leave the old ones in place
// for good.
TEST(CatalogDataMigration, AFaultPartWayRewritesNothingAndTheNextOpenRewritesOnce) {
  for (std::uint64_t nth = 1;; ++nth) {
    TempDir dir;
    const auto file = dir.path() / "catalog.db";
    ASSERT_TRUE(open_connection(file, {}).has_value());
    make_rows(RawDb(file));
    const DataMigration list[] = {kUpperCase};
    bool fired = false;
    {
      // Only the migration's own writes are counted: the schema is done.
      auto db = open_connection(file, {});
      sqlite::ScopedWriteFault fault(nth);
      auto ran = run_data_migration(*db, kUpperCase);
      fired = fault.fired();
      EXPECT_EQ(ran.has_value(), !fired);
    }
    if (!fired) break;
    const RawDb db(file);
    EXPECT_EQ(db.column("SELECT params_json FROM edits ORDER BY photo_id"),
              (std::vector<std::string>{"ax", "bx", "keep me"}))
        << "fault at write " << nth;
    EXPECT_EQ(db.one("SELECT count(*) FROM settings WHERE key = 'upper_done'"), "0");
    ASSERT_TRUE(open_connection(file, list).has_value());
    EXPECT_EQ(db.column("SELECT params_json FROM edits ORDER BY photo_id"),
              (std::vector<std::string>{"AX", "BX", "keep me"}));
  }
}

// A new catalogue starts with current values, so its migrations are marked as done from the
// beginning; otherwise a later open would rescale edits that are already right. A new data
// migration has to add its marker here and in the oldest layout test.
TEST(CatalogDataMigration, ANewCatalogueCarriesEveryMarkerAndRewritesNothingLater) {
  Fixture f;
  EXPECT_EQ(f.raw().column("SELECT key || '=' || value FROM settings WHERE key != 'photo_changes_epoch' ORDER BY key"),
            (std::vector<std::string>{"colour_dial_extended=done", "midtones_lifted_from_curve=done",
                                      "pair_keys_by_folder=done", "tone_dial_extended=done"}));
}

// A catalogue written before the dial changes: edits and learned pairs in
// the old ranges, a midtones point still on the curve, nothing marked.
void make_old_dial_rows(const RawDb& db) {
  // Covers the places a dial can sit: directly in an edit, in the params of a layer, and in the
  // fitted_edit of a learned pair. It also has a layer without params and a text that is not JSON,
  // neither of which may make the open fail.
  db.exec(R"sql(
    INSERT INTO photos (id, pair_key) VALUES (1, '/a'), (2, '/b'), (3, '/c');
    INSERT INTO edits (photo_id, params_json, source) VALUES
      (1, '{"highlights":30,"shadows":0,"vibrance":40,"curve":[[0,0],[0.5,0.74],[1,1]],"midtones":10}', 0),
      (2, '{"exposure":1,"layers":[{"params":{"blacks":-50}},{"name":"no params"}]}', 0),
      (3, 'not json', 0);
    INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) VALUES
      ('s', 'f', 1, 0.1, '{"source":"s","fitted_edit":{"whites":10,"vibrance":-8}}');
  )sql");
}

// Highlights and blacks shrink to 0.6 of their value (30 to 18.0, -50 to -30.0), vibrance to half
// (40 to 20.0). The curve point at 0.5 goes away and midtones rises from 10 to 60.000008 in its
// place. Exposure and the zero shadows keep their original text. The strings are compared exactly,
// so key order and number formatting count too.
const std::vector<std::string> kOldDialsMigrated{
    R"({"highlights":18.0,"shadows":0,"vibrance":20.0,"curve":[[0.0,0.0],[1.0,1.0]],"midtones":60.000008})",
    R"({"exposure":1,"layers":[{"params":{"blacks":-30.0}},{"name":"no params"}]})",
    "not json",
};
const std::string kOldPairMigrated = R"({"source":"s","fitted_edit":{"whites":6.0,"vibrance":-4.0}})";

// Rescaled values cannot be told from old ones, so only the markers prevent a second pass, which
// would turn highlights 18.0 into 10.8 and vibrance 20.0 into 10.0.
TEST(CatalogDataMigration, AnOldCatalogueHasItsDialsRewrittenOnce) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  ASSERT_TRUE(open_connection(file, {}).has_value());
  make_old_dial_rows(RawDb(file));
  ASSERT_OK(Catalog::open(file));
  ASSERT_OK(Catalog::open(file));  // markers hold: nothing divides twice
  const RawDb db(file);
  EXPECT_EQ(db.column("SELECT params_json FROM edits ORDER BY photo_id"), kOldDialsMigrated);
  EXPECT_EQ(db.one("SELECT record_json FROM learned_pairs"), kOldPairMigrated);
}

TEST(CatalogDataMigration, AFaultAtAnyWriteOfTheDialMigrationsNeverRewritesARowTwice) {
  int faults = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    TempDir dir;
    const auto file = dir.path() / "catalog.db";
    ASSERT_TRUE(open_connection(file, {}).has_value());
    make_old_dial_rows(RawDb(file));
    bool fired = false;
    {
      sqlite::ScopedWriteFault fault(nth);
      auto opened = open_connection(file, data_migrations());
      fired = fault.fired();
      EXPECT_EQ(opened.has_value(), !fired);
    }
    if (!fired) break;
    ++faults;
    // Whatever the failed open had already committed, this one must do just the remainder. The
    // exact strings below reveal both a migration that was skipped and one that was applied twice.
    ASSERT_TRUE(open_connection(file, data_migrations()).has_value()) << "after a fault at write " << nth;
    EXPECT_EQ(RawDb(file).column("SELECT params_json FROM edits ORDER BY photo_id"), kOldDialsMigrated)
        << "after a fault at write " << nth;
    EXPECT_EQ(RawDb(file).one("SELECT record_json FROM learned_pairs"), kOldPairMigrated)
        << "after a fault at write " << nth;
  }
  EXPECT_GE(faults, 3);  // at least one write in each of the three migrations
}

}  // namespace
}  // namespace lx_core::catalog
