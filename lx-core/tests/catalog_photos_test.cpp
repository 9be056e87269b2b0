#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "catalog_fixture.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;

TEST(CatalogUpsert, NewKeyInsertsAndAKnownKeyFillsOnlyTheEmptyHalf) {
  Fixture f;
  ASSERT_OK_AND_ASSIGN(auto first, f.catalog->upsert_photo("/img_1", std::filesystem::path("/in/IMG_1.CR2"),
                                                            std::nullopt));
  EXPECT_TRUE(first.inserted);
  ASSERT_OK_AND_ASSIGN(auto second, f.catalog->upsert_photo("/img_1", std::filesystem::path("/other/IMG_1.CR2"),
                                                             std::filesystem::path("/in/IMG_1.JPG")));
  EXPECT_EQ(second, (Upserted{first.id, false}));
  ASSERT_OK_AND_ASSIGN(auto third, f.catalog->upsert_photo("/img_1", std::nullopt, std::nullopt));
  EXPECT_EQ(third, (Upserted{first.id, false}));
  EXPECT_EQ(f.raw().rows("SELECT pair_key, raw_path, jpeg_path FROM photos"),
            (std::vector<std::string>{"/img_1|/in/IMG_1.CR2|/in/IMG_1.JPG"}));
  ASSERT_OK_AND_ASSIGN(auto count, f.catalog->count_photos());
  EXPECT_EQ(count, 1);
}

TEST(CatalogUpsert, PathBytesThatAreNotUtf8AreStoredAsReplacementCharacters) {
  Fixture f;
  ASSERT_OK(f.catalog->upsert_photo("/x", std::filesystem::path("/in/a\xff.cr2"), std::nullopt));
  EXPECT_EQ(f.raw().one("SELECT raw_path FROM photos"), "/in/a\xEF\xBF\xBD.cr2");
}

// The grid's thumbnails read a photograph's size on connections of their
// own: what they read must be what the whole row says, after every commit.
TEST(CatalogShownSize, AgreesWithTheWholeRowAfterEachChange) {
  Fixture f;
  const std::int64_t id = f.add_photo("/a");
  struct Case {
    const char* set_sql;  // applied to the row before reading
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // nullopt: both reads fail
  };
  const Case cases[] = {
      {"width = width", std::pair<std::uint32_t, std::uint32_t>{0, 0}},
      {"width = 6000, height = 4000", std::pair<std::uint32_t, std::uint32_t>{6000, 4000}},
      {"width = 4294967297, height = 7", std::pair<std::uint32_t, std::uint32_t>{1, 7}},  // low bits
      {"width = 'wide'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_sql);
    f.raw().exec(std::string("UPDATE photos SET ") + c.set_sql + " WHERE id = " + std::to_string(id));
    auto light = f.catalog->shown_size(id);
    auto whole = f.catalog->get_photo(id);
    ASSERT_EQ(light.has_value(), c.size.has_value());
    ASSERT_EQ(whole.has_value(), c.size.has_value());
    if (!c.size) continue;
    ASSERT_TRUE(light->has_value() && whole->has_value());
    EXPECT_EQ(**light, *c.size);
    EXPECT_EQ(**light, std::pair((*whole)->width, (*whole)->height));
  }
  traits::ProxyOutcome built;
  built.width = 1707;
  built.height = 2560;
  ASSERT_OK(f.catalog->update_proxy(id, built));
  ASSERT_OK_AND_ASSIGN(auto after, f.catalog->shown_size(id));
  EXPECT_EQ(after, (std::pair<std::uint32_t, std::uint32_t>{1707, 2560}));
  ASSERT_OK_AND_ASSIGN(auto missing, f.catalog->shown_size(id + 1000));
  EXPECT_FALSE(missing.has_value());
}

// Many readers at once beside a writer: every answer is one whole committed
// size (width and height change in one statement), never an error.
TEST(CatalogShownSize, ManyReadersBesideAWriterSeeOnlyCommittedSizes) {
  Fixture f;
  const std::int64_t id = f.add_photo("/a");
  traits::ProxyOutcome landscape;
  landscape.width = 6000;
  landscape.height = 4000;
  traits::ProxyOutcome portrait = landscape;
  std::swap(portrait.width, portrait.height);
  ASSERT_OK(f.catalog->update_proxy(id, landscape));
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 12; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto size = f.catalog->shown_size(id);
        const bool whole = size && *size &&
                           (**size == std::pair<std::uint32_t, std::uint32_t>{6000, 4000} ||
                            **size == std::pair<std::uint32_t, std::uint32_t>{4000, 6000});
        if (!whole) ++wrong;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; writing; ++i) ASSERT_OK(f.catalog->update_proxy(id, i % 2 ? landscape : portrait));
  });
  for (auto& r : readers) r.join();
  writing = false;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Rows of every shape the chunked readers read: RAW only, JPEG only, both,
// neither path; dated and undated; sized and not; turned and not; with and
// without the EXIF facts an exposure is read from.
std::vector<std::int64_t> varied_rows(Fixture& f) {
  std::vector<std::int64_t> stored;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "/k" + std::to_string(i);
    std::optional<std::filesystem::path> raw, jpeg;
    if (i % 4 != 1) raw = "/r/RAW_" + std::to_string(i) + ".CR2";
    if (i % 4 != 0) jpeg = "/j/Jpeg_" + std::to_string(i) + ".jpg";
    if (i % 4 == 3) raw.reset(), jpeg.reset();
    auto up = f.catalog->upsert_photo(key, raw, jpeg);
    EXPECT_TRUE(up.has_value());
    if (!up) return stored;
    const std::string row = " WHERE id=" + std::to_string(up->id);
    if (i % 3 != 0) f.raw().exec("UPDATE photos SET captured_at=" + std::to_string(1'600'000'000 + i) + row);
    if (i % 5 != 0)
      f.raw().exec("UPDATE photos SET width=" + std::to_string(4000 + i) + ", height=" + std::to_string(3000 - i) + row);
    if (i % 7 == 1) f.raw().exec("UPDATE photos SET orientation=" + std::to_string(5 + i % 4) + row);
    if (i % 2 == 0)
      f.raw().exec("UPDATE photos SET iso=" + std::to_string(100 << (i % 5)) + ", shutter=" + std::to_string(1.0 / (i + 1)) +
                   ", aperture=" + std::to_string(1.4 + i / 10.0) + row);
    if (i % 6 == 5) f.raw().exec("UPDATE photos SET exposure_bias=" + std::to_string(-1.0 + i / 20.0) + row);
    stored.push_back(up->id);
  }
  return stored;
}

// Far longer than a chunk: every photograph many times, in a scrambled
// order, with ids of no photograph (0, negative, past the last) between.
std::vector<std::int64_t> scrambled(const std::vector<std::int64_t>& stored) {
  std::vector<std::int64_t> ids;
  std::mt19937 rng(7);
  for (int i = 0; i < 9'000; ++i) {
    const auto r = rng() % 50;
    ids.push_back(r < 40 ? stored[r] : r < 45 ? stored.back() + 1 + static_cast<std::int64_t>(r) : -static_cast<std::int64_t>(r % 2));
  }
  return ids;
}

// The lists the readers are walked over. A chunk whose ids lie close
// together is read in one walk of its id range, any other id by id: each
// list below holds chunks of either kind, or both.
struct IdList {
  const char* what;
  std::vector<std::int64_t> ids;
};
std::vector<IdList> id_lists(const std::vector<std::int64_t>& stored) {
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
  std::vector<IdList> lists;
  lists.push_back({"close together", scrambled(stored)});
  // The extremes of 64-bit ids in every chunk: no chunk is close.
  std::vector<std::int64_t> far = scrambled(stored);
  for (std::size_t i = 0; i < far.size(); i += 1'000) far.insert(far.begin() + i, i % 2000 == 0 ? kLowest : kHighest);
  lists.push_back({"far apart", std::move(far)});
  // Every third row and the ends of the range of ids, over two chunks: the
  // walk passes rows between that are not asked for, and its first and
  // last rows are.
  std::vector<std::int64_t> some;
  while (some.size() < 6'000) {
    some.push_back(stored.back());
    for (std::size_t i = 0; i < stored.size(); i += 3) some.push_back(stored[i]);
    some.push_back(stored.front());
    some.push_back(stored.back() + 1'000);  // no photograph
  }
  lists.push_back({"some rows of a range", std::move(some)});
  // A close first chunk, a far second one.
  std::vector<std::int64_t> both = scrambled(stored);
  both.resize(4'096);
  both.push_back(kHighest);
  both.insert(both.end(), stored.begin(), stored.end());
  both.push_back(kLowest);
  lists.push_back({"a close chunk, then a far one", std::move(both)});
  return lists;
}

// Walks `ids` with the chunked reader `each` and checks that each place
// got what `want_of` makes of the photograph's whole row, ids of no
// photograph skipped, order and repeats kept.
template <class Facts, class Each, class WantOf>
void expect_every_place_as_its_row(Fixture& f, const std::vector<std::int64_t>& ids, const Each& each, const WantOf& want_of) {
  std::vector<std::size_t> places;
  std::vector<Facts> got;
  ASSERT_OK(each(ids, [&](std::size_t place, const Facts& facts) {
    places.push_back(place);
    got.push_back(facts);
  }));
  std::vector<std::size_t> want_places;
  std::vector<Facts> want;
  for (std::size_t place = 0; place < ids.size(); ++place) {
    ASSERT_OK_AND_ASSIGN(auto whole, f.catalog->get_photo(ids[place]));
    if (!whole) continue;
    want_places.push_back(place);
    want.push_back(want_of(*whole));
  }
  ASSERT_LT(want.size(), ids.size());
  EXPECT_EQ(places, want_places);
  EXPECT_EQ(got, want);
}

// The export view names a whole library's list at once, read in chunks:
// across every chunk boundary each place of the list must get what the
// photograph's whole row says.
TEST(CatalogNaming, EveryPlaceOfALongListGetsWhatItsWholeRowSays) {
  Fixture f;
  const std::vector<std::int64_t> stored = varied_rows(f);
  ASSERT_EQ(stored.size(), 40u);
  for (const auto& [what, list] : id_lists(stored)) {
    SCOPED_TRACE(what);
    expect_every_place_as_its_row<NamingFacts>(
        f, list, [&](std::span<const std::int64_t> ids, const auto& visit) { return f.catalog->each_naming(ids, visit); },
        [](const model::Photo& whole) {
          const NamingFacts want{whole.id, whole.raw_path, whole.jpeg_path, whole.exif.captured_at, whole.width, whole.height};
          EXPECT_EQ(want.name(), whole.name());
          return want;
        });
  }

  // Nothing to name: no visit.
  bool visited = false;
  ASSERT_OK(f.catalog->each_naming({}, [&](std::size_t, const NamingFacts&) { visited = true; }));
  EXPECT_FALSE(visited);
}

// The merge dialog reads a whole selection's frames the same way: each
// place gets what the whole row says, the exposure worked out as the
// photograph's own EXIF facts give it.
TEST(CatalogFrames, EveryPlaceOfALongListGetsWhatItsWholeRowSays) {
  Fixture f;
  const std::vector<std::int64_t> stored = varied_rows(f);
  ASSERT_EQ(stored.size(), 40u);
  std::set<std::uint16_t> orientations;
  std::set<std::optional<float>> exposures;
  for (const auto& [what, list] : id_lists(stored)) {
    SCOPED_TRACE(what);
    expect_every_place_as_its_row<FrameFacts>(
        f, list,
        [&](std::span<const std::int64_t> ids, const auto& visit) { return f.catalog->each_frame(ids, visit); },
        [&](const model::Photo& whole) {
          FrameFacts want;
          want.id = whole.id;
          want.pair_key = whole.pair_key;
          want.width = whole.width;
          want.height = whole.height;
          want.orientation = whole.orientation;
          want.exif.captured_at = whole.exif.captured_at;
          want.exif.iso = whole.exif.iso;
          want.exif.shutter = whole.exif.shutter;
          want.exif.aperture = whole.exif.aperture;
          want.exif.exposure_bias = whole.exif.exposure_bias;
          EXPECT_EQ(want.exif.exposure(), whole.exif.exposure());
          orientations.insert(want.orientation);
          exposures.insert(want.exif.exposure());
          return want;
        });
  }
  // The rows are as varied as the reader's columns: turned and upright,
  // exposures from the three facts, from the bias, and none.
  EXPECT_GT(orientations.size(), 2u);
  EXPECT_GT(exposures.size(), 3u);
  EXPECT_TRUE(exposures.contains(std::nullopt));
}

// A merge reads its set's whole rows the same way: each place gets the row
// get_photo reads, every column as the stages stored it.
TEST(CatalogPhotos, EveryPlaceOfALongListGetsItsWholeRow) {
  Fixture f;
  const std::vector<std::int64_t> stored = varied_rows(f);
  // Columns a whole row has beyond the facts of the other readers.
  f.raw().exec("UPDATE photos SET camera='X-T5', lens='23mm', focal_mm=23.0, stats_json=NULL, sharpness=0.5, "
               "aesthetic=0.25, aesthetic_measured=1, ingest_state=7 WHERE id % 4 = 1");
  for (const auto& [what, list] : id_lists(stored)) {
    SCOPED_TRACE(what);
    expect_every_place_as_its_row<model::Photo>(
        f, list, [&](std::span<const std::int64_t> ids, const auto& visit) { return f.catalog->each_photo(ids, visit); },
        [](const model::Photo& whole) { return whole; });
  }
}

// A grade stored while a long list is named goes in between its chunks:
// the lock is not held while the names are made.
TEST(CatalogNaming, TheCatalogueIsFreeWhileEachPhotographIsVisited) {
  Fixture f;
  const std::int64_t id = f.add_photo("/a");
  const std::vector<std::int64_t> ids(10'000, id);
  std::size_t visits = 0;
  ASSERT_OK(f.catalog->each_naming(ids, [&](std::size_t place, const NamingFacts&) {
    ++visits;
    if (place % 2'500 == 0) ASSERT_OK(f.catalog->set_grade(id, model::Grade::Good, std::nullopt));
  }));
  EXPECT_EQ(visits, ids.size());
}

TEST(CatalogStages, ClearStageTakesOneBitFromEveryPhoto) {
  Fixture f;
  f.add_photo("/a");
  f.add_photo("/b");
  f.raw().exec("UPDATE photos SET ingest_state = 7 WHERE pair_key = '/a'; "
               "UPDATE photos SET ingest_state = 1 WHERE pair_key = '/b'");
  ASSERT_OK(f.catalog->clear_stage(kStagePreview));
  EXPECT_EQ(f.raw().column("SELECT ingest_state FROM photos ORDER BY id"), (std::vector<std::string>{"5", "1"}));
}

TEST(CatalogEyes, FacesFlagFollowsTheStoredTextWithoutParsingIt) {
  Fixture f;
  struct Case {
    const char* faces_sql;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"NULL", std::nullopt}, {"'  [] '", false}, {"''", false}, {"'[{}]'", true}, {"'not json'", true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = f.add_photo(std::string("/p") + c.faces_sql);
    f.raw().exec("UPDATE photos SET embedding = x'', faces_json = " + std::string(c.faces_sql) +
                 " WHERE id = " + std::to_string(id));
  }
  const std::int64_t unanalysed = f.add_photo("/unanalysed");
  const std::int64_t current = f.add_photo("/current");
  f.raw().exec("UPDATE photos SET embedding = x'00000000', eyes_version = 3 WHERE id = " + std::to_string(current));
  ASSERT_OK_AND_ASSIGN(auto needing, f.catalog->photos_needing_eyes(3));
  ASSERT_EQ(needing.size(), std::size(cases));
  for (std::size_t i = 0; i < needing.size(); ++i) {
    EXPECT_EQ(needing[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(needing[i].has_faces, cases[i].flag) << cases[i].faces_sql;
  }
  ASSERT_OK(f.catalog->set_eyes_version(1, 3));
  ASSERT_OK_AND_ASSIGN(auto after, f.catalog->photos_needing_eyes(3));
  EXPECT_EQ(after.size(), std::size(cases) - 1);
  (void)unanalysed;
}

TEST(CatalogStaleness, CountsCompareByteLengthAndVersion) {
  Fixture f;
  // embedding bytes, embed_version, structure bytes (-1: NULL), structure_version
  struct Row {
    int emb;
    int ev;
    int st;
    int sv;
  };
  const Row rows[] = {{8, 1, 8, 1}, {8, 2, 8, 1}, {4, 1, -1, 1}, {0, 1, 4, 1}, {8, 1, 8, 0}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::int64_t id = f.add_photo("/p" + std::to_string(i));
    const Row& r = rows[i];
    const std::string st = r.st < 0 ? "NULL" : "zeroblob(" + std::to_string(r.st) + ")";
    f.raw().exec("UPDATE photos SET embedding = zeroblob(" + std::to_string(r.emb) +
                 "), embed_version = " + std::to_string(r.ev) + ", structure = " + st +
                 ", structure_version = " + std::to_string(r.sv) + " WHERE id = " + std::to_string(id));
  }
  f.add_photo("/not-analysed");
  ASSERT_OK_AND_ASSIGN(auto stale, f.catalog->count_stale_embeddings(2, 1));
  EXPECT_EQ(stale, 3);  // wrong version, 4 bytes, 0 bytes
  ASSERT_OK_AND_ASSIGN(auto stale0, f.catalog->count_stale_embeddings(0, 1));
  EXPECT_EQ(stale0, 4);  // only the zero-length embedding fits dimension 0
  ASSERT_OK_AND_ASSIGN(auto missing, f.catalog->count_missing_structure(2, 1));
  EXPECT_EQ(missing, 3);  // NULL, 4 bytes, version 0
}

TEST(CatalogMegapixels, LargestFrameInMegapixelsAndZeroWhenEmpty) {
  Fixture f;
  ASSERT_OK_AND_ASSIGN(auto empty, f.catalog->largest_megapixels());
  EXPECT_EQ(empty, 0.0);
  const auto a = f.add_photo("/a");
  const auto b = f.add_photo("/b");
  f.raw().exec("UPDATE photos SET width = 6000, height = 4000 WHERE id = " + std::to_string(a) +
               "; UPDATE photos SET width = 4000, height = 3000 WHERE id = " + std::to_string(b));
  ASSERT_OK_AND_ASSIGN(auto largest, f.catalog->largest_megapixels());
  EXPECT_EQ(largest, 24.0);
}

TEST(CatalogBlob, VectorsAreLittleEndianFloatsAndTrailingBytesAreIgnored) {
  const float values[] = {1.0f, -2.5f};
  const std::vector<std::byte> blob = embedding_to_blob(values);
  const std::vector<std::byte> expected{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3F},
                                        std::byte{0x00}, std::byte{0x00}, std::byte{0x20}, std::byte{0xC0}};
  EXPECT_EQ(blob, expected);
  std::vector<std::byte> ten = blob;
  ten.push_back(std::byte{1});
  ten.push_back(std::byte{2});
  EXPECT_EQ(embedding_from_blob(ten), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_TRUE(embedding_to_blob({}).empty());
}

TEST(CatalogBatch, WritesShowElsewhereOnlyOnceCommittedAndTransactionsOfTheirOwnAreRefusedMeanwhile) {
  Fixture f;
  ASSERT_OK_AND_ASSIGN(auto batch, f.catalog->begin_batch());
  const std::int64_t a = f.add_photo("/a");
  const std::int64_t b = f.add_photo("/b");
  ASSERT_OK(f.catalog->set_grade(b, model::Grade::Perfect, std::nullopt));
  // The batch's own connection sees its writes; another one does not yet.
  ASSERT_OK_AND_ASSIGN(auto inside, f.catalog->count_photos());
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM photos"), "0");
  // SQLite cannot open a transaction within one: the call fails, and the
  // batch is left whole.
  EXPECT_FALSE(f.catalog->apply_auto_verdicts({{a, model::Grade::Good, false, "scored"}}).has_value());
  ASSERT_OK(batch.commit());
  EXPECT_FALSE(batch.commit().has_value());
  EXPECT_EQ(f.raw().rows("SELECT photo_id, grade, by_user FROM verdicts"),
            (std::vector<std::string>{std::to_string(b) + "|3|1"}));
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM photos"), "2");
  // Back to a commit per call.
  ASSERT_OK(f.catalog->apply_auto_verdicts({{a, model::Grade::Good, false, "scored"}}));
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM verdicts"), "2");
}

TEST(CatalogBatch, ADroppedBatchOrAFailedCommitLeavesNothingOfItAndTheCatalogueWritesOnAfterwards) {
  for (const bool fail_commit : {false, true}) {
    SCOPED_TRACE(fail_commit ? "failed commit" : "dropped");
    Fixture f;
    const std::int64_t kept = f.add_photo("/kept");
    {
      ASSERT_OK_AND_ASSIGN(auto batch, f.catalog->begin_batch());
      f.add_photo("/lost");
      ASSERT_OK(f.catalog->set_grade(kept, model::Grade::Reject, std::nullopt));
      if (fail_commit) {
        sqlite::ScopedWriteFault fault(1);
        EXPECT_FALSE(batch.commit().has_value());
        EXPECT_TRUE(fault.fired());
      }
    }
    EXPECT_EQ(f.raw().column("SELECT pair_key FROM photos"), (std::vector<std::string>{"/kept"}));
    EXPECT_EQ(f.raw().one("SELECT count(*) FROM verdicts"), "0");
    ASSERT_OK(f.catalog->set_grade(kept, model::Grade::Good, std::nullopt));
    EXPECT_EQ(f.raw().one("SELECT grade FROM verdicts"), "2");
  }
}

}  // namespace
}  // namespace lx_core::catalog
