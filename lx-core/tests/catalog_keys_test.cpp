// The one-time move of pair keys from the folder relative to the scan root
// to the file's own folder, on catalogues an earlier version left behind
// (built here by SQL), and what each kind of row it finds becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline::testing {
namespace {

using catalog::testing::RawDb;

// The tables of a catalogue from before the key move, as far as these
// tests fill them; opening adds the rest.
// (kOldestPhotosTable holds the photos.)
constexpr std::string_view kOldTables = R"sql(
CREATE TABLE verdicts (photo_id INTEGER PRIMARY KEY REFERENCES photos(id), state INTEGER NOT NULL,
  reason TEXT, decided_at INTEGER, auto_grade INTEGER, auto_reason TEXT,
  grade INTEGER NOT NULL DEFAULT 2, by_user INTEGER NOT NULL DEFAULT 0);
CREATE TABLE edits (photo_id INTEGER PRIMARY KEY REFERENCES photos(id), params_json TEXT NOT NULL,
  source INTEGER NOT NULL, source_key_photo_id INTEGER, updated_at INTEGER);
CREATE TABLE exports (photo_id INTEGER PRIMARY KEY REFERENCES photos(id), params_json TEXT,
  exported_at INTEGER NOT NULL);
CREATE TABLE tags (photo_id INTEGER NOT NULL REFERENCES photos(id), tag TEXT NOT NULL,
  confidence REAL NOT NULL, source INTEGER NOT NULL, PRIMARY KEY (photo_id, tag));
CREATE TABLE photo_labels (photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  label_id INTEGER NOT NULL, assigned_at INTEGER, PRIMARY KEY (photo_id, label_id));
CREATE TABLE groups (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, key_photo_id INTEGER REFERENCES photos(id),
  parent_group_id INTEGER REFERENCES groups(id));
CREATE TABLE group_members (group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  photo_id INTEGER NOT NULL REFERENCES photos(id), rank REAL NOT NULL DEFAULT 0, PRIMARY KEY (group_id, photo_id));
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// `sql` with every {C} replaced by the cards' folder.
std::string with_cards(std::string sql, const fs::path& cards) {
  for (std::size_t at; (at = sql.find("{C}")) != std::string::npos;) sql.replace(at, 3, cards.string());
  return sql;
}

// A library whose catalogue an earlier version left with `rows`, its cards
// in the folder "cards" beside the library.
struct OldLibrary {
  explicit OldLibrary(std::string_view rows)
      : lib([&](const fs::path& file) {
          const RawDb db(file);
          db.exec(catalog::testing::kOldestPhotosTable);
          db.exec(kOldTables);
          db.exec(with_cards(std::string(rows), file.parent_path().parent_path() / "cards"));
        }),
        cards(lib.dir.path() / "cards"),
        db(lib.dir.path() / "library" / "catalog.db") {}
  Library lib;
  fs::path cards;
  RawDb db;
};

// Two cards ingested one after the other by the old version: each ingest's
// keys were relative to its card, so card2's IMG_0042.JPG met card1's key
// /img_0042 and was never stored, card2's IMG_0044.JPG filled the empty
// JPEG half of card1's IMG_0044.CR2, and only IMG_0045 got a row of its own.
constexpr std::string_view kTwoCardsApart = R"sql(
INSERT INTO photos (id, pair_key, raw_path, jpeg_path, captured_at, camera, ingest_state) VALUES
  (1, '/img_0042', NULL, '{C}/card1/IMG_0042.JPG', 100, 'Camera A', 7),
  (2, '/img_0044', '{C}/card1/IMG_0044.CR2', '{C}/card2/IMG_0044.JPG', 200, 'Camera B', 7),
  (3, '/img_0045', NULL, '{C}/card2/IMG_0045.JPG', 300, 'Camera B', 7);
INSERT INTO verdicts (photo_id, state, reason, decided_at, grade, by_user) VALUES
  (1, 3, NULL, 10, 3, 1), (2, 2, 'soft', 11, 0, 1), (3, 0, NULL, 12, 2, 0);
INSERT INTO edits VALUES (2, '{"ev":0.5,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}', 0, NULL, 5);
INSERT INTO photo_labels VALUES (2, 4, 5);
)sql";

TEST(CatalogKeys, TwoCardsTheOldKeyJoinedComeApartAndALostFileComesBackOnARescan) {
  OldLibrary old(kTwoCardsApart);
  auto& [lib, cards, db] = old;
  const std::string c = cards.string();
  EXPECT_EQ(db.rows("SELECT id, pair_key, coalesce(raw_path, '-'), coalesce(jpeg_path, '-'), ingest_state, "
                    "coalesce(camera, '-') FROM photos ORDER BY id"),
            (std::vector<std::string>{
                // Each keeps its id and what it had, under its own folder's key.
                "1|" + c + "/card1/img_0042|-|" + c + "/card1/IMG_0042.JPG|7|Camera A",
                // The RAW stays with the id (its grade, label and edit were
                // given to the picture its RAW shows); all it measured
                // from two cards' files is measured again.
                "2|" + c + "/card1/img_0044|" + c + "/card1/IMG_0044.CR2|-|0|Camera B",
                "3|" + c + "/card2/img_0045|-|" + c + "/card2/IMG_0045.JPG|7|Camera B",
                // The JPEG it had taken in is a photograph of its own, new.
                "4|" + c + "/card2/img_0044|-|" + c + "/card2/IMG_0044.JPG|0|-",
            }));
  EXPECT_EQ(db.rows("SELECT photo_id, grade, by_user FROM verdicts ORDER BY photo_id"),
            (std::vector<std::string>{"1|3|1", "2|0|1", "3|2|0"}));
  EXPECT_EQ(db.column("SELECT photo_id FROM edits"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(db.rows("SELECT photo_id, label_id FROM photo_labels"), (std::vector<std::string>{"2|4"}));
  // The old keys said which folders had been ingested; the list is kept.
  EXPECT_EQ(lib.setting("sources"), R"([")" + c + R"(/card1",")" + c + R"(/card2"])");
  // Photographs graded by hand, for the grade store's lessons to follow.
  EXPECT_EQ(lib.setting("rekeyed_grades"), R"([["/img_0042",")" + c + R"(/card1/img_0042"],["/img_0044",")" + c +
                                               R"(/card1/img_0044"]])");
  EXPECT_EQ(lib.setting("pair_keys_by_folder"), "done");

  // Opening again changes nothing.
  const auto before = db.rows("SELECT * FROM photos ORDER BY id");
  ASSERT_OK_AND_ASSIGN(auto again, catalog::Catalog::open(lib.dir.path() / "library" / "catalog.db"));
  EXPECT_EQ(db.rows("SELECT * FROM photos ORDER BY id"), before);

  // card2's IMG_0042.JPG was never stored, so no migration can bring it
  // back; a rescan of the sources finds it as a photograph of its own and
  // measures the two that lost their measurements.
  write_jpeg(cards / "card1" / "IMG_0042.JPG");
  write_raw(cards / "card1" / "IMG_0044.CR2");
  write_jpeg(cards / "card2" / "IMG_0042.JPG");
  write_jpeg(cards / "card2" / "IMG_0044.JPG");
  write_jpeg(cards / "card2" / "IMG_0045.JPG");
  Recorder rec("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_sources(rec.ctx()));
  EXPECT_EQ(added, 1u);
  std::vector<std::string> names;
  for (const auto& p : lib.photos()) {
    names.push_back(std::to_string(p.id) + " " + p.name() + " " + std::to_string(p.ingest_state));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1 IMG_0042 7", "2 IMG_0044 7", "3 IMG_0045 7", "4 IMG_0044 7",
                                             "5 IMG_0042 7"}));
}

// The same card ingested alone and later again through its parent: the old
// keys /img_0042 and card1/img_0042 gave two rows for one file, and the
// photographer may have graded, labelled and edited either.
constexpr std::string_view kOneCardTwice = R"sql(
INSERT INTO photos (id, pair_key, raw_path, jpeg_path, ingest_state) VALUES
  (1, '/img_0042', NULL, '{C}/card1/IMG_0042.JPG', 7),
  (2, '/img_0046', '{C}/card1/IMG_0046.CR2', '{C}/card1/IMG_0046.JPG', 7),
  (3, '/img_0046.tif', NULL, '{C}/card1/IMG_0046.TIF', 7),
  (4, 'card1/img_0042', '{C}/card1/IMG_0042.CR2', '{C}/card1/IMG_0042.JPG', 7),
  (5, 'card1/img_0046', '{C}/card1/IMG_0046.CR2', '{C}/card1/IMG_0046.JPG', 7),
  (6, 'card1/img_0046.tif', NULL, '{C}/card1/IMG_0046.TIF', 7),
  (7, 'card2/img_0050', NULL, '{C}/card2/IMG_0050.JPG', 7);
INSERT INTO verdicts (photo_id, state, reason, decided_at, grade, by_user) VALUES
  (1, 3, NULL, 100, 2, 1), (4, 1, 'duplicate', 200, 0, 0), (5, 3, NULL, 300, 3, 1), (2, 0, NULL, 50, 2, 0);
INSERT INTO edits VALUES
  (1, '{"ev":1,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}', 0, NULL, 50),
  (4, '{"ev":2,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}', 0, NULL, 60),
  (7, '{"ev":3,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}', 1, 4, 70);
INSERT INTO exports VALUES (1, NULL, 10), (4, NULL, 20);
INSERT INTO tags VALUES (1, 'sea', 0.9, 0), (4, 'sea', 0.5, 0), (4, 'boat', 0.8, 0);
INSERT INTO photo_labels VALUES (1, 1, 5), (4, 2, 6);
INSERT INTO groups VALUES (1, 1, 4, NULL), (2, 0, 5, NULL);
INSERT INTO group_members VALUES (1, 1, 0), (1, 4, 1), (2, 5, 0);
)sql";

TEST(CatalogKeys, RowsTheOldKeysKeptApartForOneFileBecomeOneKeepingWhatWasSaidOfEither) {
  OldLibrary old(kOneCardTwice);
  auto& [lib, cards, db] = old;
  const std::string c = cards.string() + "/card1/";
  EXPECT_EQ(db.rows("SELECT id, pair_key, coalesce(raw_path, '-'), coalesce(jpeg_path, '-'), ingest_state "
                    "FROM photos ORDER BY id"),
            (std::vector<std::string>{
                // The oldest row stays, with the RAW the later one had found:
                // its previews are built again from the pair.
                "1|" + c + "img_0042|" + c + "IMG_0042.CR2|" + c + "IMG_0042.JPG|0",
                "2|" + c + "img_0046|" + c + "IMG_0046.CR2|" + c + "IMG_0046.JPG|7",
                "3|" + c + "img_0046.tif|-|" + c + "IMG_0046.TIF|7",
                "7|" + cards.string() + "/card2/img_0050|-|" + cards.string() + "/card2/IMG_0050.JPG|7",
            }));
  // The hand-set verdict over the automatic one; of two hand-set ones the later.
  EXPECT_EQ(db.rows("SELECT photo_id, grade, by_user FROM verdicts ORDER BY photo_id"),
            (std::vector<std::string>{"1|2|1", "2|3|1"}));
  // The later edit and export; the edit propagated from the row that went
  // now names the one that stayed.
  EXPECT_EQ(db.rows("SELECT photo_id, params_json, coalesce(source_key_photo_id, '-') FROM edits ORDER BY photo_id"),
            (std::vector<std::string>{
                R"(1|{"ev":2,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}|-)",
                R"(7|{"ev":3,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0}|1)"}));
  EXPECT_EQ(db.rows("SELECT photo_id, exported_at FROM exports"), (std::vector<std::string>{"1|20"}));
  // Every label and keyword of either; a keyword both had keeps the kept row's.
  EXPECT_EQ(db.rows("SELECT photo_id, label_id FROM photo_labels ORDER BY label_id"),
            (std::vector<std::string>{"1|1", "1|2"}));
  EXPECT_EQ(db.rows("SELECT photo_id, tag, confidence FROM tags ORDER BY tag"),
            (std::vector<std::string>{"1|boat|0.800000", "1|sea|0.900000"}));
  // Groups are the organiser's to make again: the row that went leaves them,
  // and a group left with no member goes.
  EXPECT_EQ(db.rows("SELECT g.id, coalesce(g.key_photo_id, '-'), m.photo_id FROM groups g "
                    "JOIN group_members m ON m.group_id = g.id ORDER BY g.id"),
            (std::vector<std::string>{"1|-|1"}));
  EXPECT_EQ(lib.setting("sources"), R"([")" + cards.string() + R"("])");
  // Lessons of both hand-graded rows follow the key of the one that stayed.
  EXPECT_EQ(lib.setting("rekeyed_grades"),
            R"([["/img_0042",")" + c + R"(img_0042"],["card1/img_0046",")" + c + R"(img_0046"]])");
}

// The move runs in one transaction with its marker: whichever write fails,
// the open fails, nothing of it stays, and the next open makes the same
// catalogue as an open that never failed.
TEST(CatalogKeys, AFaultAtAnyWriteOfTheMoveLeavesTheOldRowsForTheNextOpen) {
  // The old catalogue with every other step of an open already done, so
  // the faults land on the move's own writes.
  auto fresh = [](const TempDir& dir) {
    const fs::path file = dir.path() / "catalog.db";
    const RawDb db(file);
    db.exec(catalog::testing::kOldestPhotosTable);
    db.exec(kOldTables);
    db.exec(with_cards(std::string(kTwoCardsApart), dir.path() / "cards"));
    db.exec("INSERT INTO settings VALUES ('pair_keys_by_folder', 'later')");
    EXPECT_TRUE(catalog::Catalog::open(file).has_value());
    db.exec("DELETE FROM settings WHERE key = 'pair_keys_by_folder'");
    return file;
  };
  // Each catalogue draws its own change epoch, so it is left out of the comparison.
  constexpr std::string_view kEverything =
      "SELECT 'p', id, pair_key, raw_path, jpeg_path, ingest_state FROM photos UNION ALL "
      "SELECT 's', 0, key, value, NULL, NULL FROM settings WHERE key != 'photo_changes_epoch' UNION ALL "
      "SELECT 'v', photo_id, grade, by_user, NULL, NULL FROM verdicts ORDER BY 1, 2, 3";
  TempDir clean;
  const fs::path clean_file = fresh(clean);
  ASSERT_OK_AND_ASSIGN(auto unfaulted, catalog::Catalog::open(clean_file));
  // The paths differ between folders: compare with the folder taken out.
  auto rows_of = [&](const fs::path& file, const fs::path& dir) {
    std::vector<std::string> rows;
    for (std::string r : RawDb(file).rows(kEverything)) {
      for (std::size_t at; (at = r.find(dir.string())) != std::string::npos;) r.replace(at, dir.string().size(), "D");
      rows.push_back(std::move(r));
    }
    return rows;
  };
  const auto want = rows_of(clean_file, clean.path());
  int faults = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    TempDir dir;
    const fs::path file = fresh(dir);
    bool fired = false;
    {
      sqlite::ScopedWriteFault fault(nth);
      auto opened = catalog::Catalog::open(file);
      fired = fault.fired();
      EXPECT_EQ(opened.has_value(), !fired) << "write " << nth;
    }
    if (!fired) break;
    ++faults;
    if (RawDb(file).one("SELECT count(*) FROM settings WHERE key = 'pair_keys_by_folder'") == "0") {
      EXPECT_EQ(RawDb(file).column("SELECT pair_key FROM photos ORDER BY id"),
                (std::vector<std::string>{"/img_0042", "/img_0044", "/img_0045"}))
          << "after a fault at write " << nth;
    }
    ASSERT_OK_AND_ASSIGN(auto catalog, catalog::Catalog::open(file));
    EXPECT_EQ(rows_of(file, dir.path()), want) << "after a fault at write " << nth;
  }
  EXPECT_GT(faults, 5);
}

}  // namespace
}  // namespace lx_core::pipeline::testing
