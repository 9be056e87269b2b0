// Whole photo rows and the grid's light rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "catalog_fixture.hpp"
#include "lx_core/log.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;
using testing::RawDb;
using testing::TempDir;

// Takes any range of rows that have an id and keeps their order, so comparing the result checks
// the order of a listing as well as its contents.
std::vector<std::int64_t> ids_of(const auto& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// An analysis with every kind of result present. Its one face has blink 0.5 and open 0.1, which
// the grid counts as closed eyes; tests that store this analysis and then a different one rely on
// that count being 1.
traits::Analysis sample_analysis() {
  traits::Analysis a;
  a.embedding = {0.25f, -1.0f, 3.0f};
  a.embed_version = 2;
  a.sharpness = 0.5f;
  a.aesthetic = 6.5f;
  a.aesthetic_measured = false;
  a.quality.face_count = 1;
  a.quality.subject_x = 0.25f;
  a.structure = std::vector<float>{1.0f, 2.0f};
  a.structure_version = 4;
  a.faces = {model::FaceRect{0.1f, 0.2f, 0.3f, 0.4f, 0.9f, model::EyeState{0.5f, 0.1f}}};
  a.eyes_version = 1;
  return a;
}

TEST(CatalogPhotos, ListingIsInCaptureOrderWithUndatedLastForWholeAndGridRows) {
  Fixture f;
  f.add_photo("/1", 30);
  f.add_photo("/2", 10);
  f.add_photo("/3");
  f.add_photo("/4", 10);
  ASSERT_OK_AND_ASSIGN(auto photos, f.catalog->list_photos());
  // Photos 2 and 4 share the date 10, so the lower id goes first; 30 follows, and the photo
  // without a date closes the list. Both listings must apply the same rule.
  EXPECT_EQ(ids_of(photos), (std::vector<std::int64_t>{2, 4, 1, 3}));
  ASSERT_OK_AND_ASSIGN(auto grid, f.catalog->list_photos_for_grid(false));
  EXPECT_EQ(ids_of(grid), (std::vector<std::int64_t>{2, 4, 1, 3}));
}

// The first photograph read alone is the listing's first, whichever half
// of the order (dated, undated) it comes from; none when there is none.
TEST(CatalogPhotos, TheFirstPhotographIsTheListingsFirst) {
  // The cases are an empty library, one with no dates, a mixed one and a single photo. In the
  // mixed one ids 3 and 4 tie at 10, so the first photograph is id 3, although id 1 was stored
  // first and has no date.
  const std::vector<std::vector<std::optional<std::int64_t>>> libraries = {
      {}, {std::nullopt, std::nullopt}, {std::nullopt, 20, 10, 10}, {5}};
  for (const auto& dates : libraries) {
    Fixture f;
    for (std::size_t i = 0; i < dates.size(); ++i) f.add_photo("/" + std::to_string(i), dates[i]);
    ASSERT_OK_AND_ASSIGN(auto photos, f.catalog->list_photos());
    ASSERT_OK_AND_ASSIGN(auto first, f.catalog->first_photo());
    // An empty library is not an error: the call succeeds and the optional inside its result is
    // empty.
    ASSERT_EQ(first.has_value(), !photos.empty()) << dates.size();
    if (first) {
      EXPECT_EQ(*first, photos.front());
    }
  }
}

// What the grade store learns from: the photographs whose grade is the
// user's, whole and in photo order; never one graded only by the organiser,
// nor one whose hand-set grade was taken away.
TEST(CatalogPhotos, HandGradedPhotographsAreTheUsersOnlyInPhotoOrder) {
  Fixture f;
  const std::int64_t late = f.add_photo("/late", 30), early = f.add_photo("/early", 10),
                     undated = f.add_photo("/undated"), automatic = f.add_photo("/auto", 20),
                     cleared = f.add_photo("/cleared", 5), none = f.add_photo("/none", 1);
  (void)none;
  // The organiser grades late before the user does, so late shows that a user's grade counts even
  // where an automatic one came first, while automatic keeps only the organiser's.
  ASSERT_OK(f.catalog->apply_auto_verdicts({{automatic, model::Grade::Good, false, std::nullopt},
                                            {late, model::Grade::Poor, false, std::nullopt}}));
  for (const std::int64_t id : {undated, late, early, cleared})
    ASSERT_OK(f.catalog->set_grade(id, model::Grade::Perfect, std::nullopt));
  // With its date of 5 this photo would head the list if taking the grade away left it marked as
  // the user's.
  ASSERT_OK(f.catalog->clear_grade(cleared, std::nullopt));
  ASSERT_OK_AND_ASSIGN(auto graded, f.catalog->hand_graded_photos());
  EXPECT_EQ(ids_of(graded), (std::vector<std::int64_t>{early, late, undated}));
  ASSERT_OK_AND_ASSIGN(auto all, f.catalog->list_photos());
  // Whole rows are compared, so a query that filled only some of the fields would fail here even
  // with the right ids.
  for (const auto& p : graded)
    EXPECT_TRUE(std::find(all.begin(), all.end(), p) != all.end()) << p.id;
}

// Every stage's results read back whole, in a catalogue whose added columns
// sit in the old physical order as well as in a fresh one.
TEST(CatalogPhotos, StageResultsReadBackWholeWhateverTheColumnOrder) {
  TempDir dir;
  const auto old_file = dir.path() / "old.db";
  // This table exists before the catalogue first opens the file and lacks later columns such as
  // quality_json and faces_json. Opening has to add them behind the existing ones, so code that
  // relied on the physical position of a column would read the wrong one in this file and the
  // right one in new.db.
  RawDb(old_file).exec(R"sql(
    CREATE TABLE photos (id INTEGER PRIMARY KEY, raw_path TEXT, jpeg_path TEXT, pair_key TEXT NOT NULL UNIQUE,
      captured_at INTEGER, camera TEXT, lens TEXT, iso INTEGER, shutter REAL, aperture REAL, focal_mm REAL,
      exposure_bias REAL, wb_temp_asshot REAL, wb_tint_asshot REAL, width INTEGER NOT NULL DEFAULT 0,
      height INTEGER NOT NULL DEFAULT 0, orientation INTEGER NOT NULL DEFAULT 1, stats_json TEXT, embedding BLOB,
      sharpness REAL, aesthetic REAL, ingest_state INTEGER NOT NULL DEFAULT 0);
  )sql");
  for (const auto& file : {old_file, dir.path() / "new.db"}) {
    ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(file));
    ASSERT_OK_AND_ASSIGN(auto up, catalog->upsert_photo("/a", std::filesystem::path("/in/a.cr2"), std::nullopt));
    model::ExifMeta exif{1700000000, "Cam", "Lens", 400u, 0.004f, 2.8f, 50.0f, -0.5f, 5200.0f, 3.0f};
    ASSERT_OK(catalog->update_exif(up.id, exif));
    traits::ProxyOutcome proxy;
    proxy.stats = model::PhotoStats{0.01f, 0.5f, 0.99f, {0.2f, 0.3f, 0.4f}};
    proxy.width = 6000;
    proxy.height = 4000;
    // The two orientations differ on purpose: 1 and 6 would show up if they were stored in each
    // other's column.
    proxy.orientation = 1;
    proxy.source_orientation = 6;
    ASSERT_OK(catalog->update_proxy(up.id, proxy));
    ASSERT_OK(catalog->update_analysis(up.id, sample_analysis()));

    model::Photo expected;
    expected.id = up.id;
    expected.raw_path = "/in/a.cr2";
    expected.pair_key = "/a";
    expected.exif = exif;
    expected.width = 6000;
    expected.height = 4000;
    expected.orientation = 1;
    expected.source_orientation = 6;
    expected.stats = proxy.stats;
    const traits::Analysis a = sample_analysis();
    expected.embedding = a.embedding;
    expected.structure = a.structure;
    expected.sharpness = a.sharpness;
    expected.aesthetic = a.aesthetic;
    expected.aesthetic_measured = false;
    expected.quality = a.quality;
    expected.faces = *a.faces;
    // Each stage sets its own bit when it stores its results: EXIF and preview together make 3,
    // and analysis adds 4.
    expected.ingest_state = 7;
    ASSERT_OK_AND_ASSIGN(auto photo, catalog->get_photo(up.id));
    EXPECT_EQ(photo, expected) << file;
    // An id without a row is a successful read of nothing, which callers must tell apart from a
    // failed read.
    ASSERT_OK_AND_ASSIGN(auto none, catalog->get_photo(up.id + 1));
    EXPECT_FALSE(none.has_value());
  }
}

TEST(CatalogPhotos, PreviewKeepsStoredWhiteBalanceUnlessItBringsOneAndExifAlwaysOverwrites) {
  Fixture f;
  const auto id = f.add_photo("/a");
  model::ExifMeta balanced;
  balanced.wb_temp_asshot = 5000.0f;
  balanced.wb_tint_asshot = 2.0f;
  ASSERT_OK(f.catalog->update_exif(id, balanced));
  // No as-shot white balance is set here, which means the preview has none to offer, not that the
  // stored one should be cleared.
  traits::ProxyOutcome proxy;
  ASSERT_OK(f.catalog->update_proxy(id, proxy));
  EXPECT_EQ(f.raw().rows("SELECT wb_temp_asshot, wb_tint_asshot, ingest_state FROM photos"),
            (std::vector<std::string>{"5000.000000|2.000000|3"}));
  proxy.asshot_wb = std::pair{4800.0f, -1.0f};
  ASSERT_OK(f.catalog->update_proxy(id, proxy));
  EXPECT_EQ(f.raw().rows("SELECT wb_temp_asshot, wb_tint_asshot FROM photos"),
            (std::vector<std::string>{"4800.000000|-1.000000"}));
  // EXIF is written as a whole record, so its absent fields become NULL and even the balance that
  // the preview brought is lost. Running the EXIF stage after the preview stage therefore discards
  // that balance.
  ASSERT_OK(f.catalog->update_exif(id, model::ExifMeta{}));
  EXPECT_EQ(f.raw().rows("SELECT wb_temp_asshot, wb_tint_asshot FROM photos"),
            (std::vector<std::string>{"NULL|NULL"}));
  // An id without a row changes nothing and succeeds.
  ASSERT_OK(f.catalog->update_exif(999, model::ExifMeta{}));
}

TEST(CatalogPhotos, PreviewWithUnwritableStatisticsStoresNothing) {
  Fixture f;
  const auto id = f.add_photo("/a");
  traits::ProxyOutcome proxy;
  // JSON has no way to write NaN, so the statistics cannot be turned into text and the update has
  // to fail.
  proxy.stats.p50 = std::nanf("");
  proxy.width = 10;
  auto r = f.catalog->update_proxy(id, proxy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Json);
  // Neither the width nor the stage bit was stored, so the photo still counts as lacking its
  // preview.
  EXPECT_EQ(f.raw().rows("SELECT width, stats_json, ingest_state FROM photos"),
            (std::vector<std::string>{"0|NULL|0"}));
}

TEST(CatalogPhotos, AnalysisWithEmptyEmbeddingCountsAsAnalysedAndUnwritableRecordsStoreEmptyText) {
  Fixture f;
  const auto id = f.add_photo("/a");
  traits::Analysis a;
  // JSON cannot write infinity either, but an analysis is treated differently from a preview: the
  // text it cannot write is stored empty and the rest is kept.
  a.quality.tonal_range = INFINITY;  // cannot be written
  ASSERT_OK(f.catalog->update_analysis(id, a));
  // The embedding is a blob of length 0 and not NULL, which is what marks the photo as analysed.
  // The quality text is empty, the faces are an empty list because they were looked for, the
  // structure is absent, and the state holds the analysis bit 4.
  EXPECT_EQ(f.raw().rows("SELECT typeof(embedding), length(embedding), quality_json, faces_json, structure, "
                         "ingest_state FROM photos"),
            (std::vector<std::string>{"blob|0||[]|NULL|4"}));
  ASSERT_OK_AND_ASSIGN(auto needing, f.catalog->photos_needing_eyes(1));
  // The second field says whether the stored list has faces. It is false for a list stored as []
  // and has no value where the faces column is NULL, so a caller can tell none found from never
  // looked for.
  EXPECT_EQ(needing, (std::vector<NeedsEyes>{{id, false}}));
  ASSERT_OK_AND_ASSIGN(auto stale, f.catalog->count_stale_embeddings(0, 0));
  EXPECT_EQ(stale, 0);
  ASSERT_OK_AND_ASSIGN(auto photo, f.catalog->get_photo(id));
  // Present but empty: the optional holds a list of no values. Comparing with an absent optional
  // would fail.
  EXPECT_EQ(photo->embedding, std::vector<float>{});
  EXPECT_FALSE(photo->quality.has_value());
}

TEST(CatalogPhotos, FacesNotLookedForAreStoredAsUnknownAndStayDueForTheEyePass) {
  Fixture f;
  const auto id = f.add_photo("/a");
  // Faces are stored first so that the analysis has something to overwrite. An update that merely
  // skipped absent faces would leave this list and its version 1 in place, and the photo would no
  // longer be due.
  ASSERT_OK(f.catalog->set_faces(id, {{0.1f, 0.1f, 0.2f, 0.2f, 0.9f, std::nullopt}}, 1));
  traits::Analysis a = sample_analysis();
  a.faces = std::nullopt;  // the detection failed
  a.eyes_version = 0;
  ASSERT_OK(f.catalog->update_analysis(id, a));
  EXPECT_EQ(f.raw().rows("SELECT faces_json, eyes_version, ingest_state FROM photos"),
            (std::vector<std::string>{"NULL|0|4"}));
  ASSERT_OK_AND_ASSIGN(auto needing, f.catalog->photos_needing_eyes(1));
  EXPECT_EQ(needing, (std::vector<NeedsEyes>{{id, std::nullopt}}));
  ASSERT_OK_AND_ASSIGN(auto photo, f.catalog->get_photo(id));
  // The whole row cannot express unknown faces; they read as an empty list, and only the column or
  // photos_needing_eyes shows the difference.
  EXPECT_TRUE(photo->faces.empty());
}

TEST(CatalogPhotos, SetFacesStoresTheListWithItsEyeVersion) {
  Fixture f;
  const auto id = f.add_photo("/a");
  const std::vector<model::FaceRect> faces{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, std::nullopt},
                                           {0.5f, 0.5f, 0.1f, 0.1f, 1.0f, model::EyeState{0.5f, 0.2f}}};
  ASSERT_OK(f.catalog->set_faces(id, faces, 3));
  // A face whose eyes were not measured has no eyes key at all, and reads back without them.
  // Numbers are written in short form, 0.1 and not the longer expansion of the float, and still
  // give the same floats when read.
  EXPECT_EQ(f.raw().rows("SELECT faces_json, eyes_version FROM photos"),
            (std::vector<std::string>{"[{\"x\":0.1,\"y\":0.2,\"w\":0.3,\"h\":0.4,\"score\":0.5},"
                                      "{\"x\":0.5,\"y\":0.5,\"w\":0.1,\"h\":0.1,\"score\":1.0,"
                                      "\"eyes\":{\"blink\":0.5,\"open\":0.2}}]|3"}));
  ASSERT_OK_AND_ASSIGN(auto photo, f.catalog->get_photo(id));
  EXPECT_EQ(photo->faces, faces);
}

TEST(CatalogPhotos, UnreadableJsonColumnsReadAsAbsentWithAWarning) {
  Fixture f;
  const auto id = f.add_photo("/a");
  // Each value is unreadable in its own way: an object lacking most of its fields, text that is
  // not JSON, a face without fields, and three bytes where one float needs four.
  f.raw().exec("UPDATE photos SET stats_json = '{\"p01\":1}', quality_json = 'nope', faces_json = '[{}]', "
               "structure = x'000000'");
  // The capture has to be in place before the read, because the warnings are logged while the row
  // is converted.
  log::ScopedCapture cap;
  ASSERT_OK_AND_ASSIGN(auto photo, f.catalog->get_photo(id));
  EXPECT_FALSE(photo->stats.has_value());
  EXPECT_FALSE(photo->quality.has_value());
  EXPECT_TRUE(photo->faces.empty());
  EXPECT_FALSE(photo->structure.has_value());  // no whole value
  for (const char* column : {"stats_json", "quality_json", "faces_json"}) {
    EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", std::string("photo 1: stored ") + column))
        << column;
  }
}

TEST(CatalogPhotos, ColumnOfTheWrongTypeFailsTheReadAndTheWholeListing) {
  struct Case {
    const char* update;
    const char* message;
  };
  // An ISO value must fit in 32 unsigned bits: 4294967296 is one more than the largest, and -1 is
  // below the range. Both are refused with an error that names the column, unlike width and
  // orientation below, which are cut to size.
  const Case cases[] = {
      {"width = 'wide'", "database error: invalid column type Text at index: 14, name: width"},
      {"iso = 4294967296", "database error: integer 4294967296 out of range at index: 7, name: iso"},
      {"iso = -1", "database error: integer -1 out of range at index: 7, name: iso"},
      {"camera = x'00'", "database error: invalid column type Blob at index: 5, name: camera"},
      {"shutter = 'fast'", "database error: invalid column type Text at index: 8, name: shutter"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A readable row beside the bad one shows that a listing fails as a whole and does not return
    // the rows it could convert.
    f.add_photo("/good");
    const auto bad = f.add_photo("/bad");
    f.raw().exec(std::string("UPDATE photos SET ") + c.update + " WHERE id = " + std::to_string(bad));
    auto one = f.catalog->get_photo(bad);
    ASSERT_FALSE(one.has_value()) << c.update;
    EXPECT_EQ(one.error().to_string(), c.message);
    EXPECT_FALSE(f.catalog->list_photos().has_value()) << c.update;
    EXPECT_FALSE(f.catalog->photos_missing_stage(kStageExif).has_value()) << c.update;
  }
  // Stored integers wider than the field keep their low bits.
  Fixture f;
  const auto id = f.add_photo("/a");
  // 4294967297 is 2^32 + 1 and leaves a width of 1; 65537 is 2^16 + 1 and leaves an orientation of
  // 1; 4294967298 is 2^32 + 2 and leaves a state of 2.
  f.raw().exec("UPDATE photos SET width = 4294967297, orientation = 65537, ingest_state = 4294967298");
  ASSERT_OK_AND_ASSIGN(auto photo, f.catalog->get_photo(id));
  EXPECT_EQ(photo->width, 1u);
  EXPECT_EQ(photo->orientation, 1u);
  EXPECT_EQ(photo->ingest_state, 2u);
}

TEST(CatalogPhotos, MissingStageListsPhotosLackingTheBitById) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  // State 3 includes the preview bit, so photo 2 drops out. Photo 3 is the only one with a date
  // and would come first in capture order; finding it after photo 1 proves the order is by id.
  f.raw().exec("UPDATE photos SET ingest_state = 3 WHERE id = 2; UPDATE photos SET captured_at = 1 WHERE id = 3");
  ASSERT_OK_AND_ASSIGN(auto missing, f.catalog->photos_missing_stage(kStagePreview));
  EXPECT_EQ(ids_of(missing), (std::vector<std::int64_t>{1, 3}));
}

TEST(CatalogGrid, FacesGiveClosedEyeCountsAndWhetherFacesWereLookedFor) {
  Fixture f;
  auto face = [](const char* blink, const char* open) {
    return std::string("{\"x\":0,\"y\":0,\"w\":1,\"h\":1,\"score\":1,\"eyes\":{\"blink\":") + blink +
           ",\"open\":" + open + "}}";
  };
  struct Case {
    std::string faces_sql;
    std::uint32_t closed;
    bool known;
    std::uint64_t faces;
  };
  const std::string no_eyes = "{\"x\":0,\"y\":0,\"w\":1,\"h\":1,\"score\":1}";
  // Eyes count as closed only when blink is high and open is low. Blink 0.45 with open 0.22 is
  // just enough; 0.44 fails on blink and 0.23 on open. In the last row two faces pass and the one
  // without eyes is skipped, giving 2 closed of 3. Only NULL means that faces were not looked for:
  // text that does not parse still counts as looked for, with no faces.
  const Case cases[] = {
      {"NULL", 0, false, 0},
      {"'[]'", 0, true, 0},
      {"'not json'", 0, true, 0},
      {"'[" + face("0.45", "0.22") + "]'", 1, true, 1},
      {"'[" + face("0.44", "0.1") + "," + face("0.9", "0.23") + "]'", 0, true, 2},
      {"'[" + face("1", "0") + "," + no_eyes + "," + face("0.5", "0.2") + "]'", 2, true, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto id = f.add_photo("/p" + std::to_string(i));
    f.raw().exec("UPDATE photos SET faces_json = " + cases[i].faces_sql + " WHERE id = " + std::to_string(id));
  }
  ASSERT_OK_AND_ASSIGN(auto grid, f.catalog->list_photos_for_grid(false));
  ASSERT_EQ(grid.size(), std::size(cases));
  // None of these photos has a date, so the listing is in id order and row i belongs to case i.
  for (std::size_t i = 0; i < grid.size(); ++i) {
    EXPECT_EQ(grid[i].closed_eyes, cases[i].closed) << cases[i].faces_sql;
    EXPECT_EQ(grid[i].faces_known, cases[i].known) << cases[i].faces_sql;
    EXPECT_EQ(grid[i].faces, cases[i].faces) << cases[i].faces_sql;
  }
  // NaN fails every ordered comparison, so an unusable blink value must not count as closed, even
  // with open at 0.
  model::FaceRect nan_face;
  nan_face.eyes = model::EyeState{std::nanf(""), 0.0f};
  EXPECT_FALSE(eyes_closed(nan_face));
}

TEST(CatalogGrid, EmbeddingOnlyWhenAskedAndAnalysedZeroLengthGivesAnEmptyList) {
  Fixture f;
  const auto analysed = f.add_photo("/a");
  const auto empty = f.add_photo("/b");
  f.add_photo("/c");
  ASSERT_OK(f.catalog->update_analysis(analysed, sample_analysis()));
  ASSERT_OK(f.catalog->update_analysis(empty, traits::Analysis{}));
  ASSERT_OK_AND_ASSIGN(auto without, f.catalog->list_photos_for_grid(false));
  // Without the request even the analysed photo has no embedding, so an absent one in this listing
  // says nothing about whether the photo was analysed.
  for (const auto& g : without) EXPECT_FALSE(g.embedding.has_value()) << g.id;
  ASSERT_OK_AND_ASSIGN(auto with, f.catalog->list_photos_for_grid(true));
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].embedding, sample_analysis().embedding);
  EXPECT_EQ(with[1].embedding, std::vector<float>{});
  EXPECT_FALSE(with[2].embedding.has_value());
  // The rest of the row.
  GridPhoto expected{analysed, "/p//a.cr2", std::nullopt, "/a", std::nullopt, std::nullopt, std::nullopt, 0, 0,
                     0.5f, 6.5f, false, sample_analysis().quality, 1, true, 4, sample_analysis().embedding,
                     sample_analysis().faces->size()};
  // Comparing the whole row also checks the derived fields: one face, closed by its blink of 0.5
  // and open of 0.1, known faces, and a state of 4 since only the analysis was stored.
  EXPECT_EQ(with[0], expected);
}

// The grid keeps what it parsed between listings, whole or of a window of
// changes; after each kind of change both must give the rows of a
// catalogue opened afresh on the same file, which has parsed nothing yet.
TEST(CatalogGrid, AfterEveryKindOfChangeTheListingAndAWindowEqualAFreshCatalogues) {
  Fixture f;
  const auto a = f.add_photo("/a", 20);
  const auto b = f.add_photo("/b", 10);
  const auto c = f.add_photo("/c");
  ASSERT_OK(f.catalog->update_analysis(a, sample_analysis()));
  ASSERT_OK(f.catalog->update_analysis(b, sample_analysis()));
  // Both texts differ from the sample's in a way the grid shows: another colorfulness, and a face
  // with open eyes, which turns the closed count from 1 to 0. A kept parse that should have been
  // dropped is therefore visible.
  traits::Analysis other = sample_analysis();
  other.quality.colorfulness = 77.0f;
  other.faces = {model::FaceRect{0.1f, 0.2f, 0.3f, 0.4f, 0.9f, model::EyeState{0.1f, 0.9f}}};

  auto fresh = [&] {
    auto reopened = Catalog::open(f.file);
    EXPECT_TRUE(reopened.has_value());
    return (*reopened)->list_photos_for_grid(false).value();
  };
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The changes build on each other and run in this order, each starting from the rows the one
  // before it left.
  const Change changes[] = {
      {"nothing", [] {}},
      {"an analysis stored", [&] { ASSERT_OK(f.catalog->update_analysis(a, other)); }},
      {"faces stored", [&] { ASSERT_OK(f.catalog->set_faces(b, *other.faces, 2)); }},
      {"texts written by another connection",
       [&] {
         // This write bypasses the catalogue's own methods, so nothing kept in memory can rely on
         // them to learn that the texts changed.
         f.raw().exec("UPDATE photos SET quality_json = '{\"colorfulness\":12}', faces_json = '[]' WHERE id = " +
                      std::to_string(b));
       }},
      {"a text that no longer reads, by another connection",
       [&] { f.raw().exec("UPDATE photos SET quality_json = '{' WHERE id = " + std::to_string(a)); }},
      {"the last photo removed and its id given to a new one",
       [&] {
         const std::int64_t ids[] = {c};
         ASSERT_OK(f.catalog->remove_photos(ids));
         const auto again = f.add_photo("/d");
         // SQLite gives a new row the highest id plus one, so removing the last photo frees its
         // number. A parse kept under the id alone would then hand the old photo's values to the
         // new one.
         ASSERT_EQ(again, c);
         ASSERT_OK(f.catalog->update_analysis(again, other));
       }},
      {"an analysis stored in a batch that is dropped",
       [&] {
         ASSERT_OK_AND_ASSIGN(auto batch, f.catalog->begin_batch());
         ASSERT_OK(f.catalog->update_analysis(b, sample_analysis()));
         // Listing inside the batch parses values that are about to be rolled back; they must not
         // be served once the batch is gone. Photo b has the earliest date, 10, so it is row 0.
         ASSERT_OK_AND_ASSIGN(auto inside, f.catalog->list_photos_for_grid(false));
         EXPECT_EQ(inside[0].quality, sample_analysis().quality);
       }},
      {"an analysis stored in a batch that is committed",
       [&] {
         ASSERT_OK_AND_ASSIGN(auto batch, f.catalog->begin_batch());
         ASSERT_OK(f.catalog->update_analysis(b, other));
         // The same parse inside a batch, but here the commit makes it the stored state, so the
         // later listings must show it.
         ASSERT_OK_AND_ASSIGN(auto inside, f.catalog->list_photos_for_grid(false));
         ASSERT_OK(batch.commit());
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_OK(f.catalog->list_photos_for_grid(false));  // what it parses is kept
    change.make();
    // A window of every change, in no particular order; what it parses is
    // kept too, for the listing after it.
    ASSERT_OK_AND_ASSIGN(auto window, f.catalog->grid_changes(0, 1'000'000, false));
    auto by_id = [](std::vector<GridPhoto> rows) {
      std::ranges::sort(rows, {}, &GridPhoto::id);
      return rows;
    };
    EXPECT_EQ(by_id(window.rows), by_id(fresh()));
    ASSERT_OK_AND_ASSIGN(auto listed, f.catalog->list_photos_for_grid(false));
    EXPECT_EQ(listed, fresh());
    // Nothing changed since the last listing, so this one can draw on what was kept, and it must
    // give identical rows.
    ASSERT_OK_AND_ASSIGN(auto again, f.catalog->list_photos_for_grid(false));
    EXPECT_EQ(again, listed);
  }
}

// The stand-in for a library that did not open is held in memory, where
// no other connection reaches: it lists, and lists nothing.
TEST(CatalogGrid, TheStandInCatalogueInMemoryListsNothing) {
  ASSERT_OK_AND_ASSIGN(auto stand_in, Catalog::open_stand_in());
  for (const bool with_embedding : {false, true}) {
    auto grid = stand_in->list_photos_for_grid(with_embedding);
    ASSERT_TRUE(grid.has_value()) << grid.error().to_string();
    EXPECT_TRUE(grid->empty());
  }
}

// A library large enough to be read in several ranges on several readers:
// 16,001 photographs stored out of capture order, some undated, some with
// texts, with gaps in their ids.
void fill_large(const Fixture& f) {
  // The table must be empty beforehand, so that each id equals its x and tests can derive a row's
  // contents from its id. Dates wrap at 5000, so id 1 gets 2919 and id 2 gets 838, while ids 1 and
  // 5001 tie. Every 97th photo has no date, every third has a quality text and every fifth an
  // empty face list. Deleting each 11th row removes 1,454 and leaves 14,547.
  f.raw().exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 16001) "
      "INSERT INTO photos (pair_key, raw_path, captured_at, quality_json, faces_json, ingest_state) "
      "SELECT '/k' || x, '/a/IMG_' || x || '.CR3', CASE WHEN x % 97 = 0 THEN NULL ELSE (x * 7919) % 5000 END, "
      "CASE WHEN x % 3 = 0 THEN '{\"colorfulness\":' || x || '}' END, CASE WHEN x % 5 = 0 THEN '[]' END, 7 FROM n;"
      "DELETE FROM photos WHERE id % 11 = 0;");
}

TEST(CatalogGrid, ALargeLibraryReadInRangesComesInPhotoOrderWithEveryRowAsTheWholeRowsHaveIt) {
  Fixture f;
  fill_large(f);
  // The whole-row listing serves as the reference for order and contents.
  ASSERT_OK_AND_ASSIGN(auto whole, f.catalog->list_photos());
  for (int listing = 0; listing < 2; ++listing) {  // parsing everything, then nothing
    SCOPED_TRACE(listing);
    ASSERT_OK_AND_ASSIGN(auto grid, f.catalog->list_photos_for_grid(false));
    ASSERT_EQ(grid.size(), whole.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const model::Photo& p = whole[i];
      ASSERT_EQ(grid[i].id, p.id) << i;
      EXPECT_EQ(grid[i].captured_at, p.exif.captured_at) << p.id;
      EXPECT_EQ(grid[i].raw_path, p.raw_path) << p.id;
      EXPECT_EQ(grid[i].quality, p.quality) << p.id;
      EXPECT_EQ(grid[i].faces_known, p.id % 5 == 0) << p.id;
    }
  }
}

// A row that does not convert fails the whole listing with its error, also
// when the other readers have more ranges to read.
// Windows of many changes are read in ranges of change numbers on several
// readers: together they give each photograph once, with the rows of the
// whole listing, before and after texts change under them.
TEST(CatalogGrid, LargeWindowsOfChangesGiveEveryPhotographOnceAsTheListingHasIt) {
  Fixture f;
  fill_large(f);
  auto by_id = [](std::vector<GridPhoto> rows) {
    std::ranges::sort(rows, {}, &GridPhoto::id);
    return rows;
  };
  for (int pass = 0; pass < 3; ++pass) {  // parsing everything, then nothing, then what changed
    SCOPED_TRACE(pass);
    // The update touches only every seventh photo: those must be parsed again and appear once, at
    // their new change, while the others keep their earlier parse.
    if (pass == 2) f.raw().exec("UPDATE photos SET quality_json = '{\"colorfulness\":3}' WHERE id % 7 = 0");
    std::vector<GridPhoto> windows;
    // Each window starts after the last change the previous one covered, and the loop ends when no
    // more are left. Skipping the step to upto would read the same window for ever.
    for (std::int64_t after = 0;;) {
      ASSERT_OK_AND_ASSIGN(GridChanges c, f.catalog->grid_changes(after, 6'000, false));
      after = c.upto;
      windows.insert(windows.end(), c.rows.begin(), c.rows.end());
      if (!c.more) break;
    }
    ASSERT_OK_AND_ASSIGN(auto listed, f.catalog->list_photos_for_grid(false));
    // Sorting keeps duplicates, so a photo given by two windows makes the lists differ just as a
    // missing one does.
    EXPECT_EQ(by_id(windows), by_id(listed));
  }
}

TEST(CatalogGrid, ABadRowInALargeLibraryFailsTheListingWithItsError) {
  Fixture f;
  fill_large(f);
  f.raw().exec("UPDATE photos SET width = 'wide' WHERE id = 3");
  // Asking for embeddings as well must not change how the failure is reported.
  for (const bool with_embedding : {false, true}) {
    auto grid = f.catalog->list_photos_for_grid(with_embedding);
    ASSERT_FALSE(grid.has_value());
    EXPECT_NE(grid.error().to_string().find("invalid column type Text"), std::string::npos) << grid.error().to_string();
    EXPECT_NE(grid.error().to_string().find("name: width"), std::string::npos) << grid.error().to_string();
  }
  // Once the row is repaired the same catalogue lists everything again, so a failed listing leaves
  // nothing behind that spoils the next.
  f.raw().exec("UPDATE photos SET width = 0 WHERE id = 3");
  ASSERT_OK_AND_ASSIGN(auto grid, f.catalog->list_photos_for_grid(false));
  EXPECT_EQ(grid.size(), f.catalog->count_photos().value());
}

// Every listing shows one state of the library, whatever is written while
// it runs: here the stage bits of every row, taken away one at a time
// through the catalogue and set again by another connection, each a single
// statement over every row.
TEST(CatalogGrid, AListingReadInRangesSeesOneStateWhileOthersWrite) {
  Fixture f;
  fill_large(f);
  // The two writers take the write lock in turn; a write that finds it
  // taken is skipped, and each must land some.
  std::atomic<bool> done{false};
  std::atomic<int> cleared{0}, set{0};
  // SQLite reports a write lock held by another connection with this text. That is expected here;
  // a different error fails the test.
  auto busy = [](const Error& e) { return e.to_string().find("database is locked") != std::string::npos; };
  std::thread clearer([&] {
    for (int i = 0; !done; ++i) {
      // The bits go in turn, 1, 2 and 4, so from 7 the rows pass through 6 and 4 to 0 unless the
      // setter steps in. A listing that mixed two of these states would show differing values.
      auto r = f.catalog->clear_stage(1u << (i % 3));
      if (r) {
        ++cleared;
      } else if (!busy(r.error())) {
        ADD_FAILURE() << r.error().to_string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread setter([&] {
    // The setter has a connection of its own, so its writes reach the file without passing through
    // the catalogue being listed.
    RawDb raw(f.file);
    while (!done) {
      auto r = raw.connection().execute("UPDATE photos SET ingest_state = 7");
      if (r) {
        ++set;
      } else if (!busy(r.error())) {
        ADD_FAILURE() << r.error().to_string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int listing = 0; listing < 8; ++listing) {
    auto grid = f.catalog->list_photos_for_grid(false);
    ASSERT_TRUE(grid.has_value()) << grid.error().to_string();
    ASSERT_FALSE(grid->empty());
    // Each write is one statement over all rows, so in a single state every row equals the first;
    // which state it is depends on timing and does not matter.
    const std::uint32_t state = grid->front().ingest_state;
    std::size_t mixed = 0;
    for (const GridPhoto& g : *grid) mixed += g.ingest_state != state;
    EXPECT_EQ(mixed, 0u) << "listing " << listing;
  }
  // Both loops run until this flag is set, so it has to come before the joins, which would
  // otherwise wait for ever.
  done = true;
  clearer.join();
  setter.join();
  // If either writer had never got the lock, the listings would not have been tested against
  // changing rows.
  EXPECT_GT(cleared.load(), 0);
  EXPECT_GT(set.load(), 0);
}

}  // namespace
}  // namespace lx_core::catalog
