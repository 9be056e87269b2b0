/*
 * Exercises the style store against real SQLite files in temporary folders, then the functions
 * that choose stored samples for a photo. A store test opens a folder, gets a session id from
 * open_session, adds samples under that id and reads back through the store; where the stored form
 * itself matters, a second raw connection inspects or damages the file. Upgrade tests begin with a
 * database in an older layout, and fault tests make a chosen write fail to see what survives. The
 * choosing tests need no file: they build samples in memory and check order, weights and matched
 * tags.
 */
#include "lx_core/style_store.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace lx_core::style_store {
namespace {

using catalog::testing::RawDb;
using catalog::testing::TempDir;

// Gives finite tones and an empty JSON record, so a test names just the values it is about. The
// two paths together identify a pair: adding the same source and finished path again updates the
// stored row, so tests that need several rows must vary one of them.
NewSample sample(std::string source, std::string finished, std::vector<std::string> tags = {}, float rmse = 1.0f,
                 bool reliable = true) {
  NewSample s;
  s.source_path = std::move(source);
  s.finished_path = std::move(finished);
  s.tags = std::move(tags);
  s.record_json = "{}";
  s.rmse = rmse;
  s.tone_p01 = 0.01f;
  s.tone_p50 = 0.2f;
  s.tone_p99 = 0.9f;
  s.reliable = reliable;
  return s;
}

// Renders the schema and the rows of the three tables as one string, so two states of a file can
// be compared with a single equality. The ORDER BY clauses matter: without them SQLite promises no
// row order and equal contents could compare unequal.
std::string dump(const std::filesystem::path& file) {
  const RawDb db(file);
  std::string out;
  for (const auto& r : db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name")) out += r + "\n";
  for (const char* table : {"style_sessions", "style_samples", "style_meta"})
    for (const auto& r : db.rows(std::string("SELECT * FROM ") + table + " ORDER BY 1")) out += r + "\n";
  return out;
}

// Neither "a" nor "b" exists beforehand, so the open has to create the whole path. A new store
// gets both markers at once, because they tell later opens that its records are already in the
// extended ranges; without them those records would be divided on the next open.
TEST(StyleStore, OpeningANewFolderMakesTheSchemaAndBothMarkers) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b";
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(folder));
  const RawDb db(folder / "style.db");
  EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"index|idx_style_samples_session", "table|style_meta", "table|style_samples",
                                      "table|style_sessions"}));
  EXPECT_EQ(db.rows("SELECT key, value FROM style_meta ORDER BY key"),
            (std::vector<std::string>{"colour_dial_extended|done", "tone_dial_extended|done"}));
  // WAL mode is recorded in the database file, which is why this separate connection sees what the
  // store's connection set.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

TEST(StyleStore, ADirectoryThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // A regular file stands where a parent directory would be needed, so creating the folder fails
  // before there is a database to open.
  auto store = StyleStore::open(dir.path() / "file" / "below");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().to_string().starts_with("io error on ")) << store.error().to_string();
}

// A store written before the later columns and the dial-range extensions:
// two records that both extensions divide, one that is not JSON, and a
// session without samples.
constexpr std::string_view kOldStore = R"sql(
    CREATE TABLE style_sessions (id INTEGER PRIMARY KEY, name TEXT NOT NULL, source_dir TEXT NOT NULL,
      learned_at INTEGER NOT NULL);
    CREATE TABLE style_samples (id INTEGER PRIMARY KEY,
      session_id INTEGER NOT NULL REFERENCES style_sessions(id) ON DELETE CASCADE,
      source_path TEXT NOT NULL, finished_path TEXT NOT NULL, reliable INTEGER NOT NULL, rmse REAL NOT NULL,
      tags TEXT NOT NULL, tone_p01 REAL NOT NULL, tone_p50 REAL NOT NULL, tone_p99 REAL NOT NULL,
      record_json TEXT NOT NULL, UNIQUE (source_path, finished_path));
    INSERT INTO style_sessions VALUES (1, 'old', '/taught', 100), (2, 'empty', '/gone', 50);
    INSERT INTO style_samples VALUES
      (1, 1, '/s.cr2', '/f.jpg', 1, 2.5, 'sky', 0.01, 0.2, 0.9,
       '{"fitted_edit":{"highlights":-50,"vibrance":30,"exposure":0.5}}'),
      (2, 1, '/t.cr2', '/g.jpg', 0, 9.0, '', 0.01, 0.2, 0.9, 'not json'),
      (3, 1, '/u.cr2', '/h.jpg', 1, 3.0, '', 0.01, 0.2, 0.9, '{"fitted_edit":{"blacks":10,"vibrance":-8}}');
)sql";

// The second half is the important one: after the first open the file is dumped, opened again and
// dumped once more. A second division would turn highlights from -30 into -18 and show up as a
// difference.
TEST(StyleStore, AnOldStoreGainsItsColumnsAndHasItsRecordsRewrittenOnce) {
  TempDir dir;
  const auto file = dir.path() / "style.db";
  RawDb(file).exec(kOldStore);
  {
    ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
    ASSERT_OK_AND_ASSIGN(auto sessions, store->sessions());
    ASSERT_EQ(sessions.size(), 1u);  // the session without samples is gone
    EXPECT_EQ(sessions[0].name, "old");
    // The old table has no columns for these three flags, so the values seen here are the defaults
    // given to rows that existed before the upgrade: elements and enabled on, library off.
    EXPECT_TRUE(sessions[0].elements);
    EXPECT_TRUE(sessions[0].enabled);
    EXPECT_FALSE(sessions[0].library);
    ASSERT_OK_AND_ASSIGN(auto samples, store->read_samples(false));
    ASSERT_EQ(samples.size(), 3u);
    // Highlights belong to the tone extension and are divided by 5/3, so -50 becomes -30; vibrance
    // belongs to the colour extension and is halved, 30 to 15. Exposure is in neither and keeps
    // its value and its spelling.
    EXPECT_EQ(samples[0].record_json, R"({"fitted_edit":{"highlights":-30.0,"vibrance":15.0,"exposure":0.5}})");
    // A record that cannot be parsed is kept byte for byte and does not stop the open or the
    // rewriting of its neighbours.
    EXPECT_EQ(samples[1].record_json, "not json");
    EXPECT_EQ(samples[2].record_json, R"({"fitted_edit":{"blacks":6.0,"vibrance":-4.0}})");
  }
  const std::string once = dump(file);
  { ASSERT_OK(StyleStore::open(dir.path())); }
  EXPECT_EQ(dump(file), once);
}

// Whichever write of the open fails, the open fails, and the next open
// leaves every record divided exactly once: an extension's rewrites and its
// marker are kept together or not at all.
TEST(StyleStore, AFaultAtAnyWriteOfTheOpenNeverDividesARecordTwice) {
  // The reference result: the records after one undisturbed upgrade. Each faulted run below has to
  // end with the same texts.
  std::vector<std::string> extended;
  {
    TempDir dir;
    RawDb(dir.path() / "style.db").exec(kOldStore);
    ASSERT_OK(StyleStore::open(dir.path()));
    extended = RawDb(dir.path() / "style.db").column("SELECT record_json FROM style_samples ORDER BY id");
  }
  int faults = 0;
  // Tries the failing write at position 1, 2, 3 and so on, with a fresh old store each time. The
  // loop has no upper bound of its own; it ends at the first position beyond the last write of an
  // open, where the fault does not fire and the open succeeds.
  for (std::uint64_t nth = 1;; ++nth) {
    TempDir dir;
    const auto file = dir.path() / "style.db";
    RawDb(file).exec(kOldStore);
    bool fired = false;
    {
      // The fault lives in this inner block, so it is gone before the reopen below, which stands
      // for the user's next attempt on the half-upgraded file.
      sqlite::ScopedWriteFault fault(nth);
      auto store = StyleStore::open(dir.path());
      fired = fault.fired();
      EXPECT_EQ(store.has_value(), !fired) << "write " << nth;
    }
    if (!fired) break;
    // Counted so that the test cannot pass by ending early: two extensions with two record
    // rewrites, a marker and a commit each make 2 x 4 = 8 writes at the least.
    ++faults;
    ASSERT_OK(StyleStore::open(dir.path()));
    EXPECT_EQ(RawDb(file).column("SELECT record_json FROM style_samples ORDER BY id"), extended)
        << "after a fault at write " << nth;
    EXPECT_EQ(RawDb(file).column("SELECT key FROM style_meta ORDER BY key"),
              (std::vector<std::string>{"colour_dial_extended", "tone_dial_extended"}))
        << "after a fault at write " << nth;
  }
  // Each extension rewrites both records and writes its marker and commit.
  EXPECT_GE(faults, 8);
}

// A session is recognised by its source folder, not by its name. Opening "/photos/trip" again
// returns the same id and takes over the new name and elements flag, but leaves the user's enabled
// switch off. An empty folder identifies nothing, so two such calls make two sessions even under
// one name.
TEST(StyleStore, TeachingAFolderAgainKeepsItsSessionAndItsSwitch) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto first, store->open_session("Trip", "/photos/trip", true, false));
  ASSERT_OK(store->set_session_enabled(first, false));
  ASSERT_OK_AND_ASSIGN(auto again, store->open_session("Trip again", "/photos/trip", false, false));
  EXPECT_EQ(again, first);
  ASSERT_OK_AND_ASSIGN(auto a, store->open_session("Imported", "", true, false));
  ASSERT_OK_AND_ASSIGN(auto b, store->open_session("Imported", "", true, false));
  EXPECT_NE(a, b);
  // The id goes into the source path to keep the three pairs distinct; with one shared pair the
  // sample would move from session to session and end up in the last. Each session gets a sample
  // because the upgrade test shows that sessions without samples can drop out of the list.
  for (auto id : {first, a, b}) ASSERT_OK(store->add_sample(id, sample("/s" + std::to_string(id), "/f")));
  ASSERT_OK_AND_ASSIGN(auto sessions, store->sessions());
  ASSERT_EQ(sessions.size(), 3u);
  const auto trip = std::find_if(sessions.begin(), sessions.end(), [&](auto& s) { return s.id == first; });
  EXPECT_EQ(trip->name, "Trip again");
  EXPECT_FALSE(trip->elements);
  EXPECT_FALSE(trip->enabled);
}

// Adding a known pair updates its row instead of inserting a second one. The id survives, so
// references to the sample stay valid, while session, tags, rmse and reliability all take the
// values of the later call.
TEST(StyleStore, APairAddedInAnotherSessionMovesThereKeepingItsId) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto one, store->open_session("one", "/one", true, false));
  ASSERT_OK_AND_ASSIGN(auto two, store->open_session("two", "/two", true, false));
  ASSERT_OK(store->add_sample(one, sample("/s", "/f", {"sky"}, 3.0f)));
  ASSERT_OK_AND_ASSIGN(auto before, store->read_samples(false));
  ASSERT_OK(store->add_sample(two, sample("/s", "/f", {"sea"}, 1.5f, false)));
  ASSERT_OK_AND_ASSIGN(auto after, store->read_samples(false));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].session_id, two);
  EXPECT_EQ(after[0].tags, std::vector<std::string>{"sea"});
  EXPECT_EQ(after[0].rmse, 1.5f);
  EXPECT_FALSE(after[0].reliable);
}

// Library samples are replaced by source alone, where add_sample goes by source and finished path
// together. The second export of /s.cr2 therefore removes a.jpg although the finished paths
// differ.
TEST(StyleStore, ALibrarySampleReplacesTheSameSourcesEarlierExport) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto lib, store->open_session("Library", "library:1", true, true));
  ASSERT_OK(store->add_library_sample(lib, sample("/s.cr2", "/out/a.jpg")));
  ASSERT_OK(store->add_library_sample(lib, sample("/t.cr2", "/out/t.jpg")));
  ASSERT_OK(store->add_library_sample(lib, sample("/s.cr2", "/out/b.jpg")));
  ASSERT_OK_AND_ASSIGN(auto samples, store->read_samples(false));
  std::vector<std::string> finished;
  for (const auto& s : samples) finished.push_back(s.finished_path);
  // The replacement is a delete followed by an insert, so b.jpg is a new row and is read after
  // t.jpg, although its source was added first.
  EXPECT_EQ(finished, (std::vector<std::string>{"/out/t.jpg", "/out/b.jpg"}));
}

// The delete and the insert must succeed or fail together. If the delete were kept on its own, a
// failed insert would lose the user's earlier sample with nothing in its place.
TEST(StyleStore, AFailedLibraryInsertKeepsTheEarlierSample) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto lib, store->open_session("Library", "library:1", true, true));
  ASSERT_OK(store->add_library_sample(lib, sample("/s.cr2", "/out/a.jpg")));
  {
    sqlite::ScopedWriteFault fault(2);  // the delete runs, the insert fails
    EXPECT_FALSE(store->add_library_sample(lib, sample("/s.cr2", "/out/b.jpg")).has_value());
    EXPECT_TRUE(fault.fired());
  }
  ASSERT_OK_AND_ASSIGN(auto samples, store->read_samples(false));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].finished_path, "/out/a.jpg");
}

// Many library samples in one transaction: each replaces as one would on
// its own, and one that fails (a figure that is not a number, a failed
// insert after its delete) leaves the file as it was for it alone.
TEST(StyleStore, LibrarySamplesTogetherAreEachWholeOrNotAtAll) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto lib, store->open_session("Library", "library:1", true, true));
  ASSERT_OK(store->add_library_sample(lib, sample("/s.cr2", "/out/a.jpg")));
  // The second sample of the batch is refused for its value, the third for a failed write, so both
  // kinds of failure sit between two samples that must still be stored.
  auto bad = sample("/u.cr2", "/out/u.jpg");
  bad.tone_p50 = NAN;
  const std::vector<NewSample> batch{sample("/t.cr2", "/out/t.jpg"), bad, sample("/s.cr2", "/out/b.jpg"),
                                     sample("/v.cr2", "/out/v.jpg")};
  std::vector<bool> outcomes;
  {
    // The position counts writes across the batch: the first sample uses two, a delete that
    // matches nothing and an insert, and the refused one uses none. Writes 3 and 4 are then the
    // delete and insert for /s.cr2. Changing the batch order or the writes per sample moves the
    // fault elsewhere.
    sqlite::ScopedWriteFault fault(4);  // the third sample's delete runs, its insert fails
    ASSERT_OK_AND_ASSIGN(auto each, store->add_library_samples(lib, batch));
    EXPECT_TRUE(fault.fired());
    for (const auto& r : each) outcomes.push_back(r.has_value());
  }
  // The outcomes stand in the order of the batch, one per sample, while the call as a whole
  // succeeds. The undone delete leaves a.jpg at its old place in the list below.
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false, true}));
  ASSERT_OK_AND_ASSIGN(auto samples, store->read_samples(false));
  std::vector<std::string> finished;
  for (const auto& s : samples) finished.push_back(s.finished_path);
  EXPECT_EQ(finished, (std::vector<std::string>{"/out/a.jpg", "/out/t.jpg", "/out/v.jpg"}));
}

// Covers infinity as well as NaN, in rmse as well as in a tone, and through both ways of adding a
// sample. Each figure is put back or spoilt separately so that one bad value at a time causes the
// refusal.
TEST(StyleStore, AFigureThatIsNotANumberNeverReachesTheFile) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto id, store->open_session("x", "/x", true, false));
  auto bad = sample("/s", "/f");
  bad.rmse = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(store->add_sample(id, bad).has_value());
  bad.rmse = 1.0f;
  bad.tone_p50 = NAN;
  EXPECT_FALSE(store->add_library_sample(id, bad).has_value());
  ASSERT_OK_AND_ASSIGN(auto samples, store->read_samples(false));
  EXPECT_TRUE(samples.empty());
}

TEST(StyleStore, SessionFiguresMedianAndCommonTags) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto s, store->open_session("s", "/s", true, false));
  ASSERT_OK_AND_ASSIGN(auto none, store->open_session("none", "/n", true, false));
  ASSERT_OK(store->add_sample(s, sample("/1", "/f", {"sea", "boat"}, 0.05f)));
  ASSERT_OK(store->add_sample(s, sample("/2", "/f", {"sea", "sky", "dog"}, 0.02f)));
  ASSERT_OK(store->add_sample(s, sample("/3", "/f", {"sea", "sky", "boat"}, 7.0f, false)));
  ASSERT_OK(store->add_sample(none, sample("/4", "/f", {}, 1.0f, false)));
  ASSERT_OK_AND_ASSIGN(auto sessions, store->sessions());
  ASSERT_EQ(sessions.size(), 2u);
  // The order of the two sessions is not part of this test, so they are told apart by id.
  const auto& with = sessions[0].id == s ? sessions[0] : sessions[1];
  const auto& without = sessions[0].id == s ? sessions[1] : sessions[0];
  EXPECT_EQ(with.pairs, 3u);
  EXPECT_EQ(with.reliable, 2u);
  // The reliable errors are 0.02 and 0.05. With an even count the median is the upper of the two
  // middle values, 0.05, not their mean of 0.035.
  EXPECT_EQ(with.median_rmse, 0.05f);
  // Over the three samples sea occurs three times, boat and sky twice and dog once, and the list
  // runs from the most common down.
  EXPECT_EQ(with.tags, (std::vector<std::string>{"sea", "boat", "sky", "dog"}));
  // Its single sample has an rmse of 1.0 but is unreliable, so no error is left to take a median
  // of and the figure is 0 instead.
  EXPECT_EQ(without.median_rmse, 0.0f);
  EXPECT_EQ(without.reliable, 0u);
}

// The switch affects read_samples(true) alone. Reading with false still returns the samples of
// both sessions, and count_reliable gives 2, for /a and /b: it includes the switched-off session
// but not the unreliable /c.
TEST(StyleStore, SwitchedOffSessionsAreNotReadButStillCounted) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto on, store->open_session("on", "/on", true, false));
  ASSERT_OK_AND_ASSIGN(auto off, store->open_session("off", "/off", true, false));
  ASSERT_OK(store->add_sample(on, sample("/a", "/f")));
  ASSERT_OK(store->add_sample(off, sample("/b", "/f")));
  ASSERT_OK(store->add_sample(off, sample("/c", "/f", {}, 1.0f, false)));
  ASSERT_OK(store->set_session_enabled(off, false));
  ASSERT_OK_AND_ASSIGN(auto enabled, store->read_samples(true));
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].source_path, "/a");
  ASSERT_OK_AND_ASSIGN(auto all, store->read_samples(false));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].session_id, off);  // newest session first
  EXPECT_EQ(store->count_reliable(), 2);
}

TEST(StyleStore, DeletingASessionTakesItsSamplesAndClearingKeepsTheMarkers) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto a, store->open_session("a", "/a", true, false));
  ASSERT_OK_AND_ASSIGN(auto b, store->open_session("b", "/b", true, false));
  ASSERT_OK(store->add_sample(a, sample("/1", "/f")));
  ASSERT_OK(store->add_sample(b, sample("/2", "/f")));
  ASSERT_OK(store->delete_session(a));
  // Ids that match no row are not an error for these three calls; they succeed and change nothing,
  // as the read below confirms.
  ASSERT_OK(store->delete_session(999));
  ASSERT_OK(store->delete_sample(999));
  ASSERT_OK(store->set_session_enabled(999, false));
  ASSERT_OK_AND_ASSIGN(auto left, store->read_samples(false));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source_path, "/2");
  ASSERT_OK(store->delete_sample(left[0].id));
  EXPECT_EQ(store->count_reliable(), 0);
  ASSERT_OK(store->clear());
  const RawDb db(dir.path() / "style.db");
  EXPECT_EQ(db.one("SELECT count(*) FROM style_sessions"), "0");
  // Clearing empties the sessions but must keep both markers. Without them the next open would
  // take the store for an old one and divide records that were written in the extended ranges.
  EXPECT_EQ(db.one("SELECT count(*) FROM style_meta"), "2");
}

// Pieces are cut at commas and trimmed at both ends, and the double and trailing commas yield no
// empty tag. Duplicates and order are kept, so code that needs a set has to remove repeats itself.
TEST(StyleStore, StoredTagsAreSplitTrimmedAndEmptyPiecesDropped) {
  EXPECT_EQ(split_tags(" sky, sea,, boat ,"), (std::vector<std::string>{"sky", "sea", "boat"}));
  EXPECT_EQ(split_tags(""), std::vector<std::string>{});
  EXPECT_EQ(split_tags("a,a"), (std::vector<std::string>{"a", "a"}));
}

TEST(StyleStore, AnUnreadableRowFailsTheWholeRead) {
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, StyleStore::open(dir.path()));
  ASSERT_OK_AND_ASSIGN(auto id, store->open_session("x", "/x", true, false));
  ASSERT_OK(store->add_sample(id, sample("/a", "/f")));
  ASSERT_OK(store->add_sample(id, sample("/b", "/f")));
  // SQLite keeps text that is no number as text even in a REAL column, so this plants a value of
  // the wrong type behind the store's back. The intact row /a must not be returned alone, since a
  // shortened list would look like a complete one.
  RawDb(dir.path() / "style.db").exec("UPDATE style_samples SET tone_p50 = 'text' WHERE source_path = '/b'");
  auto read = store->read_samples(false);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().to_string().starts_with("database error: ")) << read.error().to_string();
}

// ---- choosing ------------------------------------------------------------

StyleSample stored(std::int64_t id, std::vector<std::string> tags, float rmse = 1.0f, bool reliable = true,
                   float p50 = 0.2f) {
  // The default tones equal the 0.01, 0.2, 0.9 that several targets below use, so samples differ
  // in tone just where a test passes another p50 or sets a percentile itself.
  StyleSample s;
  s.id = id;
  s.tags = std::move(tags);
  s.rmse = rmse;
  s.reliable = reliable;
  s.tone_p01 = 0.01f;
  s.tone_p50 = p50;
  s.tone_p99 = 0.9f;
  return s;
}

// Shared tags divided by distinct tags of both sides: {sky, sea} and {sky, boat} share one of
// three, giving 1/3. Repeats count once, an empty side gives 0 and case matters.
TEST(StyleChoose, TagSimilarityIsTheJaccardIndexOfTheSets) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tag_similarity(V{"sky", "sky"}, V{"sky"}), 1.0f);
  EXPECT_EQ(tag_similarity(V{"sky", "sea"}, V{"sky", "boat"}), 1.0f / 3.0f);
  EXPECT_EQ(tag_similarity(V{}, V{"sky"}), 0.0f);
  EXPECT_EQ(tag_similarity(V{"Sky"}, V{"sky"}), 0.0f);
}

// Sample 3 has exactly the target's tones and comes before sample 1, whose p50 is 0.05 against
// 0.2; sample 2 matches as well but is unreliable and is left out.
TEST(StyleChoose, WithoutKeywordsTheChoiceFallsBackToTonesOverReliableSamples) {
  const std::vector<StyleSample> samples{stored(1, {"sky"}, 1.0f, true, 0.05f), stored(2, {"sky"}, 1.0f, false),
                                         stored(3, {}, 1.0f, true, 0.2f)};
  const StyleChoice c = choose(samples, StyleTarget{{}, 0.01f, 0.2f, 0.9f});
  EXPECT_TRUE(c.fallback);
  EXPECT_EQ(c.sample_ids, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(c.weights[0], 1.0f);
  EXPECT_TRUE(c.matched_tags.empty());
  // The keyword matches fully, yet the only sample is unreliable. It serves neither as a keyword
  // match nor as a fallback, so the result is an empty choice, which callers must expect.
  const StyleChoice none = choose(std::vector<StyleSample>{stored(1, {"a"}, 1.0f, false)}, StyleTarget{{"a"}});
  EXPECT_TRUE(none.fallback);
  EXPECT_TRUE(none.sample_ids.empty());
  EXPECT_TRUE(none.weights.empty());
}

TEST(StyleChoose, WeakKeywordMatchesDropAndTiesGoToLowerRmseThenGivenOrder) {
  // Similarities 0.5, 0.2 and 0.1: 0.1 is below 0.34 x 0.5.
  std::vector<StyleSample> samples{
      stored(1, {"a"}),                                          // 1/2 against {a, b}
      stored(2, {"a", "p", "q", "r"}),                           // 1/5
      stored(3, {"a", "p", "q", "r", "s", "t", "u", "v", "w"}),  // 1/10
      stored(4, {"a"}, 0.5f),                                    // as 1, with a lower rmse
      stored(5, {"a"}, 1.0f),                                    // as 1 in every way
  };
  // The cut-off is 0.34 x 0.5 = 0.17, so sample 2 with 0.2 stays and sample 3 with 0.1 goes. The
  // tones are equal throughout, which leaves rmse to put 4 before 1 and 5, and the given order to
  // put 1 before 5.
  const StyleChoice c = choose(samples, StyleTarget{{"a", "b"}, 0.01f, 0.2f, 0.9f});
  EXPECT_FALSE(c.fallback);
  EXPECT_EQ(c.sample_ids, (std::vector<std::int64_t>{4, 1, 5, 2}));
  EXPECT_EQ(c.matched_tags, std::vector<std::string>{"a"});
  EXPECT_EQ(c.weights[0], 1.0f);
  for (float w : c.weights) {
    EXPECT_GE(w, 0.05f);
    EXPECT_LE(w, 1.0f);
  }
}

// A keyword candidate needs a similarity strictly above 0.05. This one is equal to it, so the
// choice falls back to tones.
TEST(StyleChoose, ASimilarityOfExactlyTheThresholdIsNoCandidate) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  auto with_a = twenty;
  with_a[0] = "a";
  // {a, t1..t19} against {a}: 1/20 = 0.05 exactly.
  const StyleChoice c = choose(std::vector<StyleSample>{stored(1, with_a)}, StyleTarget{{"a"}});
  EXPECT_TRUE(c.fallback);
}

TEST(StyleChoose, AtMostTwelveAreKeptAndMatchedTagsComeFromTheTarget) {
  std::vector<StyleSample> samples;
  for (int i = 0; i < 20; ++i) samples.push_back(stored(i, {"sea", "boat", "dog", "cat", "sun", "x"}));
  const StyleChoice c = choose(samples, StyleTarget{{"sea", "boat", "dog", "cat", "sun", "moon"}});
  EXPECT_EQ(c.sample_ids.size(), 12u);
  EXPECT_EQ(c.weights.size(), 12u);
  // Five target tags occur in the samples, equally often. They are listed alphabetically and cut
  // to four, so sun drops out; moon is in no sample, and x is not in the target.
  EXPECT_EQ(c.matched_tags, (std::vector<std::string>{"boat", "cat", "dog", "sea"}));
}

// Here 0 and -1 in the sample meet 1e-4 and 0 in the target. Values raised to a common floor
// compare as equal, so the sample gets the full weight and not a NaN.
TEST(StyleChoose, PercentilesAtOrBelowZeroCountAsTheFloor) {
  auto dark = stored(1, {}, 1.0f, true, 0.0f);
  dark.tone_p01 = -1.0f;
  const StyleChoice c = choose(std::vector<StyleSample>{dark}, StyleTarget{{}, 0.0f, 1e-4f, 0.9f});
  ASSERT_EQ(c.weights.size(), 1u);
  EXPECT_EQ(c.weights[0], 1.0f);
}

// The tones lie so far apart that the score is 0. This sample is also the best one, and dividing
// its score by the best would be 0/0; the weight is the lower bound of 0.05 instead.
TEST(StyleChoose, AZeroScoreWeighsTheFloor) {
  auto far = stored(1, {}, 1.0f, true, 1e-4f);
  far.tone_p01 = 1e-4f;
  far.tone_p99 = 1e-4f;
  const StyleChoice c = choose(std::vector<StyleSample>{far}, StyleTarget{{}, 1.0f, 1.0f, 1.0f});
  ASSERT_EQ(c.weights.size(), 1u);
  EXPECT_EQ(c.weights[0], 0.05f);
}

// A tag counts as covered when a reliable sample carries it, so dog, found on an unreliable one,
// is missing. Both lists follow the order of the request and keep its repeats: sky was asked for
// twice and appears twice. With no samples the whole request is missing.
TEST(StyleCoverage, KeywordsOfReliableSamplesAreCoveredInTheGivenOrder) {
  const std::vector<StyleSample> samples{stored(1, {"sea", "sky"}), stored(2, {"dog"}, 1.0f, false)};
  const std::vector<std::string> tags{"dog", "sky", "boat", "sky"};
  const auto [covered, missing] = coverage(samples, tags);
  EXPECT_EQ(covered, (std::vector<std::string>{"sky", "sky"}));
  EXPECT_EQ(missing, (std::vector<std::string>{"dog", "boat"}));
  const auto [c2, m2] = coverage(std::vector<StyleSample>{}, tags);
  EXPECT_TRUE(c2.empty());
  EXPECT_EQ(m2, tags);
}

}  // namespace
}  // namespace lx_core::style_store
