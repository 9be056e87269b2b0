/*
 * Checks that a catalogue removes photographs, lists their files and moves their folder paths
 * correctly, comparing what its methods return with what raw SQL finds in the same database. The
 * catalogue tests start from a Fixture of their own, so ids begin at 1 in the order photographs
 * are added and the shared SQL can name them by number. Failure cases also check that the stored
 * rows stay as they were. The prefix rule for paths is tested alone, without a database.
 */
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;

// Photo 1 is the key of scene 1 (members 1, 2, 3) and alone in burst 2;
// photo 3 has a row in every table that refers to photos.
constexpr std::string_view kEverything = R"sql(
  INSERT INTO groups (id, kind, key_photo_id, parent_group_id) VALUES (1, 1, 1, NULL), (2, 0, 1, 1), (3, 0, NULL, NULL);
  INSERT INTO group_members VALUES (1, 1, 0), (1, 2, 1), (1, 3, 2), (2, 1, 0);
  INSERT INTO verdicts (photo_id, state, grade) VALUES (1, 2, 2), (3, 0, 0);
  INSERT INTO edits VALUES (3, '{}', 0, NULL, 1);
  INSERT INTO exports VALUES (3, '{}', 1);
  INSERT INTO tags VALUES (3, 'dog', 0.5, 0);
  INSERT INTO photo_labels VALUES (3, 7, 1);
)sql";

TEST(CatalogRemoval, RemovesEveryRowReferringToThePhotosAndEmptyGroups) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  f.raw().exec(kEverything);
  // Photo 3 is named twice and 99 has no row, so four ids give a count of 2: rows removed are
  // counted, not ids passed.
  const std::int64_t ids[] = {1, 3, 3, 99};
  ASSERT_OK_AND_ASSIGN(auto removed, f.catalog->remove_photos(ids));
  EXPECT_EQ(removed, 2);
  const auto db = f.raw();
  // The scene keeps its other member and loses its key; the burst whose
  // only member went, and the group that never had members, are gone.
  EXPECT_EQ(db.rows("SELECT id, kind, key_photo_id FROM groups"), (std::vector<std::string>{"1|1|NULL"}));
  EXPECT_EQ(db.rows("SELECT group_id, photo_id FROM group_members"), (std::vector<std::string>{"1|2"}));
  for (const char* table : {"verdicts", "edits", "exports", "tags", "photo_labels"}) {
    EXPECT_EQ(db.one(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // SQLite's check lists each row whose foreign key points at nothing, so an empty result also
  // covers references the table loop does not name.
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());
  ASSERT_OK_AND_ASSIGN(auto none, f.catalog->remove_photos({}));
  EXPECT_EQ(none, 0);
}

TEST(CatalogRemoval, AFaultAtAnyWriteKeepsEveryRow) {
  // The write that fails moves one further each round, until a round ends with no fault fired.
  // That reaches every write of the removal without the test knowing how many there are.
  for (std::uint64_t nth = 1;; ++nth) {
    Fixture f;
    for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
    f.raw().exec(kEverything);
    // A UNION needs equal column counts: the NULL pads the three member columns to the four of
    // groups, and the letter tells the two kinds of row apart.
    const auto before = f.raw().rows("SELECT 'g', * FROM groups UNION ALL SELECT 'm', *, NULL FROM group_members");
    const std::int64_t ids[] = {1, 3};
    bool fired = false;
    {
      sqlite::ScopedWriteFault fault(nth);
      auto removed = f.catalog->remove_photos(ids);
      fired = fault.fired();
      // A fault that fired must surface as an error; a removal that swallowed it would fail here.
      EXPECT_EQ(removed.has_value(), !fired);
    }
    if (!fired) break;
    // Closing the catalogue first makes the reopened one read what reached the file, not what the
    // old connection held.
    f.catalog.reset();
    ASSERT_OK_AND_ASSIGN(auto reopened, Catalog::open(f.file));
    ASSERT_OK_AND_ASSIGN(auto count, reopened->count_photos());
    EXPECT_EQ(count, 3) << "fault at write " << nth;
    EXPECT_EQ(f.raw().rows("SELECT 'g', * FROM groups UNION ALL SELECT 'm', *, NULL FROM group_members"), before);
    EXPECT_EQ(f.raw().one("SELECT count(*) FROM tags"), "1");
  }
}

TEST(CatalogPhotoFiles, ListInCaptureOrderWithUndatedLast) {
  Fixture f;
  f.add_photo("/1", 30);
  f.add_photo("/2", 10);
  f.add_photo("/3");
  f.add_photo("/4", 10);
  ASSERT_OK_AND_ASSIGN(auto files, f.catalog->list_photo_files());
  std::vector<std::int64_t> ids;
  for (const auto& p : files) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 1, 3}));
  EXPECT_EQ(files[0], (PhotoFiles{2, "/p//2.cr2", std::nullopt, "/2"}));
}

// The whole library's files are read beside the catalogue's own connection:
// each read sees every commit before it (a reused reader keeps no older
// state), and inside a batch the batch's own writes.
TEST(CatalogListPhotoFiles, SeesEachCommitAndInsideABatchItsWrites) {
  Fixture f;
  const auto ids = [&]() {
    std::vector<std::int64_t> out;
    auto files = f.catalog->list_photo_files();
    EXPECT_TRUE(files.has_value());
    if (files) for (const auto& p : *files) out.push_back(p.id);
    return out;
  };
  const std::int64_t a = f.add_photo("/a");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a}));
  const std::int64_t b = f.add_photo("/b");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b}));
  {
    ASSERT_OK_AND_ASSIGN(auto batch, f.catalog->begin_batch());
    // This row is uncommitted while the listing below runs, so a separate reader would miss it.
    const std::int64_t c = f.add_photo("/c");
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b, c}));
  }
  // The batch was dropped: its photograph is gone again.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b}));
  ASSERT_OK(f.catalog->remove_photos(std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{b}));
}

TEST(CatalogUnder, PrefixRuleTable) {
  struct Case {
    const char* path;
    const char* from;
    const char* to;
    std::optional<std::string> expected;
  };
  // A match must end at a separator, so /photos/2023 does not take in /photos/2023b, and case
  // counts. Trailing separators of the folder are ignored: /photos/2023// leaves a.jpg, which
  // joins /mnt/a// as /mnt/a/a.jpg. A path equal to the folder gives the target exactly as
  // written, trailing slash included. An empty folder takes in rooted paths, as does one of
  // slashes alone, but not a/b.jpg.
  const Case cases[] = {
      {"/photos/2023/day1/a.cr2", "/photos/2023", "/mnt/archive/2023", "/mnt/archive/2023/day1/a.cr2"},
      {"/photos/2023b/x.jpg", "/photos/2023", "/mnt/archive/2023", std::nullopt},
      {"/photos/2023", "/photos/2023", "/mnt/archive/2023", "/mnt/archive/2023"},
      {"/photos/2023", "/photos/2023/", "/mnt/archive/2023/", "/mnt/archive/2023/"},
      {"/photos/2023/a.jpg", "/photos/2023//", "/mnt/a//", "/mnt/a/a.jpg"},
      {"C:\\photos\\a.jpg", "C:\\photos", "D:\\p", "D:\\p\\a.jpg"},
      {"C:\\photos\\a.jpg", "C:\\photos\\", "D:\\p", "D:\\p\\a.jpg"},
      {"/Photos/a.jpg", "/photos", "/x", std::nullopt},
      {"/p", "/photos", "/x", std::nullopt},
      {"/a/b.jpg", "", "/x", "/x/a/b.jpg"},
      {"/a/b.jpg", "//", "/x", "/x/a/b.jpg"},
      {"a/b.jpg", "", "/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(under(c.path, c.from, c.to), c.expected) << c.path << " from " << c.from << " to " << c.to;
  }
}

TEST(CatalogRelocate, RewritesPathsUnderTheFolderAndCountsEachValue) {
  Fixture f;
  ASSERT_OK(f.catalog->upsert_photo("/photos/2023/a", std::filesystem::path("/photos/2023/a.cr2"),
                                    std::filesystem::path("/photos/2023/a.jpg")));
  ASSERT_OK(f.catalog->upsert_photo("/photos/2023b/b", std::filesystem::path("/photos/2023b/b.cr2"), std::nullopt));
  f.raw().exec("INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) "
               "VALUES ('/photos/2023/s.cr2', '/photos/2023/f.jpg', 1, 0.1, '{}')");
  ASSERT_OK_AND_ASSIGN(auto counts, f.catalog->relocate("/photos/2023/", "/mnt/archive/2023"));
  // Values are counted, not rows: one photo gives two paths and one learned pair gives two. The
  // pair_key is rewritten as well but not counted, or a 3 would appear.
  EXPECT_EQ(counts, (Relocated{2, 2}));
  EXPECT_EQ(f.raw().rows("SELECT pair_key, raw_path, jpeg_path FROM photos ORDER BY id"),
            (std::vector<std::string>{"/mnt/archive/2023/a|/mnt/archive/2023/a.cr2|/mnt/archive/2023/a.jpg",
                                      "/photos/2023b/b|/photos/2023b/b.cr2|NULL"}));
  EXPECT_EQ(f.raw().rows("SELECT source_path, finished_path FROM learned_pairs"),
            (std::vector<std::string>{"/mnt/archive/2023/s.cr2|/mnt/archive/2023/f.jpg"}));
}

TEST(CatalogRelocate, CollidingLearnedPairsFailTheWholeRelocation) {
  Fixture f;
  ASSERT_OK(f.catalog->upsert_photo("/a", std::filesystem::path("/old/a.cr2"), std::nullopt));
  // Moving the first pair would turn it into the second, which is already stored, so the database
  // refuses the write.
  f.raw().exec("INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) VALUES "
               "('/old/s', '/old/f', 1, 0.1, '{}'), ('/new/s', '/new/f', 1, 0.1, '{}')");
  auto r = f.catalog->relocate("/old", "/new");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<Error::Database>(), nullptr);
  // The photo's own path collides with nothing, so finding it unmoved shows that a relocation is
  // all or nothing.
  EXPECT_EQ(f.raw().one("SELECT raw_path FROM photos"), "/old/a.cr2");
}

TEST(CatalogRelocate, RefusesFoldersThatWouldRewriteEveryPath) {
  Fixture f;
  ASSERT_OK(f.catalog->upsert_photo("/a", std::filesystem::path("/photos/a.cr2"), std::nullopt));
  // Both folders must be rooted and hold more than separators. The prefix rule itself accepts an
  // empty folder, so relocate has to refuse one on its own account.
  const std::pair<const char*, const char*> refused[] = {
      {"", "/x"}, {"/", "/x"}, {"//", "/x"}, {"photos", "/x"}, {"/photos", ""}, {"/photos", "/"}, {"/photos", "x"},
  };
  for (const auto& [from, to] : refused) {
    auto r = f.catalog->relocate(from, to);
    ASSERT_FALSE(r.has_value()) << from << " -> " << to;
    EXPECT_NE(r.error().get_if<Error::Message>(), nullptr);
  }
  EXPECT_EQ(f.raw().one("SELECT raw_path FROM photos"), "/photos/a.cr2");
}

}  // namespace
}  // namespace lx_core::catalog
