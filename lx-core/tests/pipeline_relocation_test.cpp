/*
 * Checks how photographs with lost files are found, how catalogued paths move to another folder
 * and how folders leave the source list. Files are created on disk only where a lookup or a later
 * ingest needs them; the rest is catalogue rows. The "sources" setting is a JSON array of folder
 * paths and is compared as exact text, order included. Two rules run through the tests: folders
 * match by whole path components, so 2024-old is not inside 2024, and a photograph's pair key is
 * its path without the extension, so it has to move with the folder.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::Library;

// A photograph of `raw` and `jpeg`, stored under the key an ingest gives it.
std::int64_t add(Library& lib, std::optional<fs::path> raw, std::optional<fs::path> jpeg,
                 std::optional<std::int64_t> captured_at = std::nullopt) {
  // At least one path must be given, as the key comes from the RAW or, without one, from the JPEG.
  // a.cr2 and a.jpg in the same folder give the same key, ending in "a".
  auto up = lib.catalog->upsert_photo(ingest::pair_key(raw ? *raw : *jpeg), raw, jpeg);
  EXPECT_TRUE(up.has_value()) << (up ? "" : up.error().to_string());
  if (captured_at) {
    model::ExifMeta e;
    e.captured_at = captured_at;
    EXPECT_TRUE(lib.catalog->update_exif(up->id, e).has_value());
  }
  return up ? up->id : 0;
}

// A fatal assertion in a helper ends only the helper; the calling test would run on.
void set_sources(Library& lib, std::string_view json) { ASSERT_TRUE(lib.catalog->set_setting("sources", json)); }

TEST(Missing, PhotosWithEveryFileGoneAndTheFoldersToLookIn) {
  Library lib;
  const fs::path shoot = lib.folder("shoot"), card = lib.folder("card");
  // One source lies inside the other, so a photo in shoot/day has two sources to choose from.
  set_sources(lib, fmt::format(R"(["{}","{}"])", shoot.string(), (shoot / "day").string()));
  testing::write_jpeg(shoot / "day" / "a.jpg");
  // A folder bearing the name of a catalogued JPEG must not pass for the file.
  fs::create_directories(shoot / "dir.jpg");
  // Listed in capture order; the folders come out by path all the same.
  const auto jpeg_left = add(lib, shoot / "day" / "a.cr2", shoot / "day" / "a.jpg", 1);
  const auto raw_gone = add(lib, shoot / "day" / "b.cr2", std::nullopt, 2);
  const auto on_card = add(lib, card / "c.cr2", std::nullopt, 3);
  const auto a_folder = add(lib, std::nullopt, shoot / "dir.jpg", 4);
  const auto no_root = add(lib, fs::path("/d.jpg"), std::nullopt, 5);
  ASSERT_OK_AND_ASSIGN(auto m, lib.pipeline->missing());
  EXPECT_EQ(m.photos, (std::vector<std::int64_t>{raw_gone, on_card, a_folder, no_root}));
  EXPECT_FALSE(std::count(m.photos.begin(), m.photos.end(), jpeg_left));
  // The deepest source holding each, else its own folder ("/" for /d.jpg).
  EXPECT_EQ(m.folders, (std::vector<MissingFolder>{{"/", 1}, {card, 1}, {shoot, 1}, {shoot / "day", 1}}));
}

TEST(CheckRelocation, CountsFilesUnderTheOldFolderFoundUnderTheNew) {
  Library lib;
  const fs::path old_root = lib.dir.path() / "old", new_root = lib.folder("new");
  testing::write_raw(new_root / "trip" / "p.cr2");
  fs::create_directories(new_root / "trip" / "p.jpg");  // a folder is not the file
  add(lib, old_root / "trip" / "p.cr2", old_root / "trip" / "p.jpg");
  add(lib, lib.dir.path() / "elsewhere" / "q.cr2", std::nullopt);
  add(lib, lib.dir.path() / "old-2" / "r.cr2", std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto c, lib.pipeline->check_relocation(old_root, new_root));
  // p.cr2 is found and p.jpg is not, because a folder has its name. q.cr2 and r.cr2 add nothing:
  // old-2 begins with the same text as old but is another folder.
  EXPECT_EQ(c, (RelocationCheck{1, 1, 1}));
}

TEST(Relocate, MovesPathsAndSourcesKeepingEverythingAboutThePhotos) {
  Library lib;
  const fs::path root = lib.dir.path();
  const fs::path y2024 = root / "2024", old = root / "2024-old", moved = root / "disk" / "2024";
  const auto a = add(lib, y2024 / "trip" / "a.cr2", y2024 / "trip" / "a.jpg");
  const auto b = add(lib, old / "b.cr2", std::nullopt);
  // A source outside the move, one nested in the moved folder, the look-alike and the moved folder
  // itself.
  set_sources(lib, fmt::format(R"(["{}","{}","{}","{}"])", (root / "x").string(), (y2024 / "trip").string(),
                               old.string(), y2024.string()));
  model::EditParams edit;
  edit.contrast = 12.0f;
  ASSERT_OK(lib.catalog->set_edit({a, edit, model::EditSource::User, std::nullopt}));
  ASSERT_OK(lib.catalog->set_grade(a, model::Grade::Perfect, "mine"));
  ASSERT_OK(lib.catalog->set_photo_label(a, 3, true));
  ASSERT_OK(lib.catalog->set_tags(a, {model::Tag{a, "sea", 0.9f, model::TagSource::Local}}, model::TagSource::Local));

  // Nothing has been created under `moved` yet, so relocating rewrites the catalogue without
  // needing the files to be there.
  ASSERT_OK_AND_ASSIGN(auto counts, lib.pipeline->relocate(y2024, moved));
  // Both are files of photograph a, so the 2 counts paths, not photographs.
  EXPECT_EQ(counts, (catalog::Relocated{2, 0}));
  ASSERT_OK_AND_ASSIGN(auto pa, lib.catalog->get_photo(a));
  EXPECT_EQ(pa->raw_path, (moved / "trip" / "a.cr2").string());
  EXPECT_EQ(pa->jpeg_path, (moved / "trip" / "a.jpg").string());
  EXPECT_EQ(pa->pair_key, (moved / "trip" / "a").string());  // the key follows its folder
  ASSERT_OK_AND_ASSIGN(auto pb, lib.catalog->get_photo(b));
  EXPECT_EQ(pb->raw_path, (old / "b.cr2").string());
  EXPECT_EQ(pb->pair_key, (old / "b").string());
  // Order kept, nested sources not merged, the look-alike folder untouched.
  EXPECT_EQ(lib.setting("sources"), fmt::format(R"(["{}","{}","{}","{}"])", (root / "x").string(),
                                                (moved / "trip").string(), old.string(), moved.string()));
  ASSERT_OK_AND_ASSIGN(auto e, lib.catalog->get_edit(a));
  EXPECT_EQ(e->params, edit);
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].grade, model::Grade::Perfect);
  EXPECT_TRUE(verdicts[0].by_user);
  // The grade store's lesson of a's grade is to follow a's key.
  EXPECT_EQ(lib.setting(catalog::kRekeyedGradesKey),
            fmt::format(R"([["{}","{}"]])", (y2024 / "trip" / "a").string(), (moved / "trip" / "a").string()));
  ASSERT_OK_AND_ASSIGN(auto labels, lib.catalog->all_photo_labels());
  EXPECT_EQ(labels, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{a, 3}}));
  ASSERT_OK_AND_ASSIGN(auto tags, lib.catalog->tags(a));
  EXPECT_EQ(tags.size(), 1u);

  // The moved folder, ingested or rescanned, finds its photographs again.
  testing::write_raw(moved / "trip" / "a.cr2");
  testing::write_jpeg(moved / "trip" / "a.jpg");
  // Ingest finds a photograph by its pair key. Had a's key kept the old folder, these files would
  // come in as a new photograph and the count would rise.
  const auto photos = lib.photos();
  testing::Recorder rec;
  ASSERT_OK(lib.pipeline->run_ingest_with(moved, rec.ctx(), false));
  testing::Recorder rescan("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_folder(moved / "trip", rescan.ctx()));
  EXPECT_EQ(added, 0u);
  ASSERT_EQ(lib.photos().size(), photos.size());
  EXPECT_EQ(lib.photos().front().id, photos.front().id);
}

TEST(Relocate, AFolderMovedIntoItsOwnSubFolderHandsItsKeysOn) {
  Library lib;
  const fs::path root = lib.dir.path();
  // x.jpg takes the key sub/x held before, while sub/x moves on to sub/sub/x.
  const auto outer = add(lib, std::nullopt, root / "a" / "x.jpg");
  const auto inner = add(lib, std::nullopt, root / "a" / "sub" / "x.jpg");
  // outer's new key is the one inner holds until this call, so a target must be judged by the
  // state after the whole move and not by who holds it before.
  ASSERT_OK_AND_ASSIGN(auto counts, lib.pipeline->relocate(root / "a", root / "a" / "sub"));
  EXPECT_EQ(counts, (catalog::Relocated{2, 0}));
  ASSERT_OK_AND_ASSIGN(auto po, lib.catalog->get_photo(outer));
  ASSERT_OK_AND_ASSIGN(auto pi, lib.catalog->get_photo(inner));
  EXPECT_EQ(po->pair_key, (root / "a" / "sub" / "x").string());
  EXPECT_EQ(pi->pair_key, (root / "a" / "sub" / "sub" / "x").string());
}

TEST(Relocate, RefusesFoldersAndMovesThatWouldLoseTrackOfPhotos) {
  Library lib;
  const fs::path root = lib.dir.path();
  add(lib, root / "old" / "a.cr2", root / "old" / "a.jpg");
  add(lib, root / "new" / "a.jpg", std::nullopt);  // already catalogued where a.jpg would go
  set_sources(lib, fmt::format(R"(["{}"])", (root / "old").string()));
  const auto before = catalog::testing::RawDb(root / "library" / "catalog.db").rows(
      "SELECT id, raw_path, jpeg_path FROM photos ORDER BY id");
  // Three unusable old folders (empty, root, relative), the same three for the new folder, then a
  // well-formed pair whose files would collide.
  const std::pair<fs::path, fs::path> refused[] = {
      {"", root / "x"}, {"/", root / "x"}, {"old", root / "x"}, {root / "old", ""}, {root / "old", "/"},
      {root / "old", "new"}, {root / "old", root / "new"},
  };
  for (const auto& [from, to] : refused) {
    auto r = lib.pipeline->relocate(from, to);
    ASSERT_FALSE(r.has_value()) << from << " -> " << to;
    EXPECT_NE(r.error().get_if<Error::Message>(), nullptr);
  }
  EXPECT_EQ(catalog::testing::RawDb(root / "library" / "catalog.db")
                .rows("SELECT id, raw_path, jpeg_path FROM photos ORDER BY id"),
            before);
  EXPECT_EQ(lib.setting("sources"), fmt::format(R"(["{}"])", (root / "old").string()));
  // Repeats the last pair to check the message: old/a.jpg would land on the path the second
  // photograph already names.
  auto r = lib.pipeline->relocate(root / "old", root / "new");
  EXPECT_NE(r.error().to_string().find("two photographs would name " + (root / "new" / "a.jpg").string()),
            std::string::npos);

  // A RAW moved beside a catalogued JPEG of the same name would be one
  // photograph held by two rows: refused, nothing written.
  Library other;
  const fs::path o = other.dir.path();
  // c.cr2 and c.jpg are different paths, so comparing paths finds no clash. It is the pair key,
  // new/c for both, that would be held twice.
  add(other, o / "old" / "c.cr2", std::nullopt);
  add(other, std::nullopt, o / "new" / "c.jpg");
  const auto rows = catalog::testing::RawDb(o / "library" / "catalog.db")
                        .rows("SELECT id, raw_path, jpeg_path, pair_key FROM photos ORDER BY id");
  r = other.pipeline->relocate(o / "old", o / "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), fmt::format("cannot relocate \"{}\" to \"{}\": {} would become one photograph "
                                               "with another already there",
                                               (o / "old").string(), (o / "new").string(), (o / "new" / "c.cr2").string()));
  EXPECT_EQ(catalog::testing::RawDb(o / "library" / "catalog.db")
                .rows("SELECT id, raw_path, jpeg_path, pair_key FROM photos ORDER BY id"),
            rows);
}

TEST(ForgetSource, DropsReplacesOrKeepsEachSource) {
  Library lib;
  const fs::path r = lib.dir.path();
  for (const char* d : {"a/b/c", "a/b/e", "a/d", "x"}) fs::create_directories(r / d);
  testing::write_jpeg(r / "a" / "b" / "file.jpg");  // files are never sources
  // Stored and expected lists go through the same serialiser, so they can be compared as text.
  auto list = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> texts;
    for (const char* n : names) texts.push_back((r / n).string());
    return *json::to_text(texts);
  };
  struct Case {
    // An initializer_list does not own its elements. The braces in `cases` keep the arrays alive
    // as long as `cases` itself; giving Case a constructor would end that.
    std::initializer_list<const char*> sources;
    const char* forget;
    bool changed;
    std::initializer_list<const char*> after;
  };
  // Forgetting a folder inside a source replaces the source by the subfolders that remain: without
  // a/b/c, source a becomes a/b/e and a/d. A source below the forgotten folder is dropped. In the
  // last row c has no other subfolder to keep, and x moves behind a/b/e because the new list is in
  // path order.
  const Case cases[] = {
      {{"a", "x"}, "a", true, {"x"}},
      {{"a", "x"}, "a/b/c", true, {"a/b/e", "a/d", "x"}},
      {{"a", "x"}, "y", false, {"a", "x"}},
      {{"a/b"}, "a", true, {}},
      {{"x", "a/b"}, "a/b/c/deeper", true, {"a/b/e", "x"}},  // a folder that is gone: its siblings stay
  };
  for (const Case& c : cases) {
    // Each row sets its own list, while the folders on disk are shared and stay as they are.
    set_sources(lib, list(c.sources));
    ASSERT_OK_AND_ASSIGN(bool changed, lib.pipeline->forget_source(r / c.forget));
    EXPECT_EQ(changed, c.changed) << c.forget;
    EXPECT_EQ(lib.setting("sources"), list(c.after)) << c.forget;
  }
  // The list is stored even when only derived from the photos; an empty
  // path touches nothing.
  Library derived;
  // No sources are set here, so the list comes from the folder of p.jpg. The call returns false,
  // yet the derived list is in the setting afterwards.
  add(derived, derived.dir.path() / "s" / "p.jpg", std::nullopt);
  ASSERT_OK_AND_ASSIGN(bool changed, derived.pipeline->forget_source(""));
  EXPECT_FALSE(changed);
  EXPECT_EQ(derived.setting("sources"), fmt::format(R"(["{}"])", (derived.dir.path() / "s").string()));
}

}  // namespace
}  // namespace lx_core::pipeline
