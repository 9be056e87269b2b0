// Exports, keywords, labels and the bookmark.
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;

// A photo counts as current when the text stored by record_export equals the text in its edits row
// now, and no text on both sides counts as equal. In SQL a plain = between two NULLs gives NULL,
// so the second case would drop out under such a comparison. A photo that was not exported stays
// out of the set even when it has an edit.
TEST(CatalogExports, CurrentWhenTheExportedTextIsTheEditTextNow) {
  Fixture f;
  // photo: edit text at export (NULL: none), edit text now (NULL: none), exported?
  struct Case {
    const char* then;
    const char* now;
    bool exported;
    bool current;
  };
  // Of these six cases the first two are current. The fourth is an export of an edit that is gone
  // since, the fifth an edit made after an export without one.
  const Case cases[] = {
      {"T", "T", true, true},     {nullptr, nullptr, true, true}, {"T", "T2", true, false},
      {"T", nullptr, true, false}, {nullptr, "T", true, false},   {nullptr, "T", false, false},
  };
  std::set<std::int64_t> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::int64_t id = f.add_photo("/p" + std::to_string(i));
    if (c.exported) {
      // A std::string must not be built from a null pointer, so a missing text is turned into
      // nullopt first.
      ASSERT_OK(f.catalog->record_export(id, c.then ? std::optional<std::string>(c.then) : std::nullopt));
    }
    if (c.now) {
      // The edits row goes in after the export, so the text to compare with can come only from the
      // argument of record_export.
      f.raw().exec("INSERT INTO edits VALUES (" + std::to_string(id) + ", '" + c.now + "', 0, NULL, 0)");
    }
    if (c.current) expected.insert(id);
  }
  ASSERT_OK_AND_ASSIGN(auto current, f.catalog->exported_current());
  EXPECT_EQ(current, expected);
}

TEST(CatalogExports, ReExportReplacesTheRowAndDeletingTheEditKeepsIt) {
  Fixture f;
  const auto id = f.add_photo("/a");
  // The literal 1 relies on the first photo of a fresh fixture getting id 1; the calls below use
  // id for the same photo.
  f.raw().exec("INSERT INTO edits VALUES (1, 'T', 0, NULL, 0)");
  ASSERT_OK_AND_ASSIGN(auto text, f.catalog->edit_json(id));
  // This first export has no text and would not match the edit 'T'. The photo is current below
  // only because the second export overwrites it.
  ASSERT_OK(f.catalog->record_export(id, std::nullopt));
  ASSERT_OK(f.catalog->record_export(id, text));
  ASSERT_OK_AND_ASSIGN(auto current, f.catalog->exported_current());
  EXPECT_EQ(current, (std::set<std::int64_t>{id}));
  ASSERT_OK(f.catalog->delete_edit(id));
  ASSERT_OK(f.catalog->delete_edit(id));  // no edit: still fine
  ASSERT_OK_AND_ASSIGN(auto after, f.catalog->exported_current());
  // The export still holds 'T' while the photo has no edit text, so the two differ. The count of 1
  // shows that the row was replaced, not added to, and that deleting the edit left it there.
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM exports"), "1");
  ASSERT_OK_AND_ASSIGN(auto none, f.catalog->edit_json(id));
  EXPECT_FALSE(none.has_value());
}

TEST(CatalogExports, ExportOfAnUnknownPhotoFailsItsForeignKey) {
  Fixture f;
  auto r = f.catalog->record_export(42, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "database error: FOREIGN KEY constraint failed");
}

// Ties in the count go by byte value, where 'Z' (0x5A) comes before 'a' (0x61), so "Zebra"
// precedes "ant".
TEST(CatalogKeywords, CountsOrderByUseThenByteOrderAndLookupIsCaseSensitive) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  f.raw().exec(R"sql(
    INSERT INTO tags VALUES (1, 'apple', 0.4, 0), (2, 'apple', 0.9, 1), (1, 'ant', 0.9, 0), (3, 'Zebra', 0.7, 0),
      (1, 'dog', 0.7, 1);
  )sql");
  ASSERT_OK_AND_ASSIGN(auto counts, f.catalog->tag_counts());
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"apple", 2}, {"Zebra", 1}, {"ant", 1}, {"dog", 1}}));
  ASSERT_OK_AND_ASSIGN(auto dogs, f.catalog->photos_by_tag("Dog"));
  EXPECT_TRUE(dogs.empty());
  ASSERT_OK_AND_ASSIGN(auto apples, f.catalog->photos_by_tag("apple"));
  EXPECT_EQ(std::set<std::int64_t>(apples.begin(), apples.end()), (std::set<std::int64_t>{1, 2}));
  ASSERT_OK_AND_ASSIGN(auto by_photo, f.catalog->tags_by_photo());
  // The list of photo 1 follows the third column from high to low: ant 0.9, dog 0.7, apple 0.4.
  EXPECT_EQ(by_photo, (std::map<std::int64_t, std::vector<std::string>>{
                          {1, {"ant", "dog", "apple"}}, {2, {"apple"}}, {3, {"Zebra"}}}));
}

TEST(CatalogLabels, OnKeepsTheFirstTimeOffIsIdempotentAndUnknownPhotosFail) {
  Fixture f;
  f.add_photo("/1");
  f.add_photo("/2");
  f.raw().exec("INSERT INTO photo_labels VALUES (1, 9, 100), (2, 9, 50)");
  ASSERT_OK(f.catalog->set_photo_label(1, 4, true));
  ASSERT_OK(f.catalog->set_photo_label(1, 9, true));  // already on: time stays 100
  EXPECT_EQ(f.raw().one("SELECT assigned_at FROM photo_labels WHERE photo_id = 1 AND label_id = 9"), "100");
  ASSERT_OK(f.catalog->set_photo_label(2, 5, false));
  // The pairs go by photo and then by time of assignment; by label number, 4 would come before 9.
  ASSERT_OK_AND_ASSIGN(auto all, f.catalog->all_photo_labels());
  // Photo 1: label 9 went on at 100, label 4 just now.
  EXPECT_EQ(all, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1, 9}, {1, 4}, {2, 9}}));
  auto unknown = f.catalog->set_photo_label(77, 1, true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "database error: FOREIGN KEY constraint failed");
  ASSERT_OK(f.catalog->remove_label_everywhere(9));
  ASSERT_OK_AND_ASSIGN(auto left, f.catalog->all_photo_labels());
  EXPECT_EQ(left, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1, 4}}));
}

TEST(CatalogBookmark, StoredAsDecimalTextAndReadBackWhileThePhotoExists) {
  Fixture f;
  f.raw().exec("INSERT INTO photos (id, pair_key) VALUES (42, '/a'), (-3, '/neg')");
  ASSERT_OK(f.catalog->set_bookmark(42));
  EXPECT_EQ(f.raw().one("SELECT value FROM settings WHERE key = 'bookmark'"), "42");
  ASSERT_OK_AND_ASSIGN(auto mark, f.catalog->bookmark());
  EXPECT_EQ(mark, 42);
  const std::int64_t ids[] = {42};
  // Removing the photo leaves the setting alone. The reader finds that photo 42 no longer exists
  // and gives nothing.
  ASSERT_OK(f.catalog->remove_photos(ids));
  ASSERT_OK_AND_ASSIGN(auto gone, f.catalog->bookmark());
  EXPECT_FALSE(gone.has_value());
  EXPECT_EQ(f.raw().one("SELECT value FROM settings WHERE key = 'bookmark'"), "42");  // stale key stays
  ASSERT_OK(f.catalog->set_bookmark(std::nullopt));
  // Clearing a bookmark that is already cleared must succeed too.
  ASSERT_OK(f.catalog->set_bookmark(std::nullopt));
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM settings WHERE key = 'bookmark'"), "0");
}

TEST(CatalogBookmark, OnlyASignedDecimalInRangeReads) {
  Fixture f;
  // The photos 42, -3 and the largest 64-bit id exist, so an empty result for a text such as "42 "
  // comes from the refused text and not from a missing photo.
  f.raw().exec("INSERT INTO photos (id, pair_key) VALUES (42, '/a'), (-3, '/b'), (9223372036854775807, '/max')");
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"42", 42},       {"+42", 42},     {"-3", -3},  {"0042", 42},  {"42 ", std::nullopt}, {" 42", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"4x", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"7", std::nullopt},  // no such photo
  };
  for (const Case& c : cases) {
    // The text is written as a plain setting, past set_bookmark, which takes a number and so could
    // not store these forms.
    ASSERT_OK(f.catalog->set_setting("bookmark", c.text));
    ASSERT_OK_AND_ASSIGN(auto mark, f.catalog->bookmark());
    EXPECT_EQ(mark, c.id) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace lx_core::catalog
