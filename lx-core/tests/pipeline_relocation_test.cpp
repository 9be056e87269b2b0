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

std::int64_t add(Library& lib, const std::string& key, std::optional<fs::path> raw, std::optional<fs::path> jpeg,
                 std::optional<std::int64_t> captured_at = std::nullopt) {
  auto up = lib.catalog->upsert_photo(key, raw, jpeg);
  EXPECT_TRUE(up.has_value()) << (up ? "" : up.error().to_string());
  if (captured_at) {
    model::ExifMeta e;
    e.captured_at = captured_at;
    EXPECT_TRUE(lib.catalog->update_exif(up->id, e).has_value());
  }
  return up ? up->id : 0;
}

void set_sources(Library& lib, std::string_view json) { ASSERT_TRUE(lib.catalog->set_setting("sources", json)); }

TEST(Missing, PhotosWithEveryFileGoneAndTheirScanRoots) {
  Library lib;
  const fs::path shoot = lib.folder("shoot"), card = lib.folder("card");
  testing::write_jpeg(shoot / "day" / "a.jpg");
  fs::create_directories(shoot / "dir.jpg");
  // Listed in capture order; the folders come out by path all the same.
  const auto jpeg_left = add(lib, "day/a", shoot / "day" / "a.cr2", shoot / "day" / "a.jpg", 1);
  const auto raw_gone = add(lib, "day/b", shoot / "day" / "b.cr2", std::nullopt, 2);
  const auto on_card = add(lib, "/c", card / "c.cr2", std::nullopt, 3);
  const auto a_folder = add(lib, "/dir", std::nullopt, shoot / "dir.jpg", 4);
  const auto no_root = add(lib, "x/y/z/d", fs::path("/d.jpg"), std::nullopt, 5);
  ASSERT_OK_AND_ASSIGN(auto m, lib.pipeline->missing());
  EXPECT_EQ(m.photos, (std::vector<std::int64_t>{raw_gone, on_card, a_folder, no_root}));
  EXPECT_FALSE(std::count(m.photos.begin(), m.photos.end(), jpeg_left));
  // No scan root fits /d.jpg under its key: its own folder, "/", stands in.
  EXPECT_EQ(m.folders, (std::vector<MissingFolder>{{"/", 1}, {card, 1}, {shoot, 2}}));
}

TEST(CheckRelocation, CountsFilesUnderTheOldFolderFoundUnderTheNew) {
  Library lib;
  const fs::path old_root = lib.dir.path() / "old", new_root = lib.folder("new");
  testing::write_raw(new_root / "trip" / "p.cr2");
  fs::create_directories(new_root / "trip" / "p.jpg");  // a folder is not the file
  add(lib, "trip/p", old_root / "trip" / "p.cr2", old_root / "trip" / "p.jpg");
  add(lib, "/q", lib.dir.path() / "elsewhere" / "q.cr2", std::nullopt);
  add(lib, "/r", lib.dir.path() / "old-2" / "r.cr2", std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto c, lib.pipeline->check_relocation(old_root, new_root));
  EXPECT_EQ(c, (RelocationCheck{1, 1, 1}));
}

TEST(Relocate, MovesPathsAndSourcesKeepingEverythingAboutThePhotos) {
  Library lib;
  const fs::path root = lib.dir.path();
  const fs::path y2024 = root / "2024", old = root / "2024-old", moved = root / "disk" / "2024";
  const auto a = add(lib, "trip/a", y2024 / "trip" / "a.cr2", y2024 / "trip" / "a.jpg");
  const auto b = add(lib, "/b", old / "b.cr2", std::nullopt);
  set_sources(lib, fmt::format(R"(["{}","{}","{}","{}"])", (root / "x").string(), (y2024 / "trip").string(),
                               old.string(), y2024.string()));
  model::EditParams edit;
  edit.contrast = 12.0f;
  ASSERT_OK(lib.catalog->set_edit({a, edit, model::EditSource::User, std::nullopt}));
  ASSERT_OK(lib.catalog->set_grade(a, model::Grade::Perfect, "mine"));
  ASSERT_OK(lib.catalog->set_photo_label(a, 3, true));
  ASSERT_OK(lib.catalog->set_tags(a, {model::Tag{a, "sea", 0.9f, model::TagSource::Local}}, model::TagSource::Local));

  ASSERT_OK_AND_ASSIGN(auto counts, lib.pipeline->relocate(y2024, moved));
  EXPECT_EQ(counts, (catalog::Relocated{2, 0}));
  ASSERT_OK_AND_ASSIGN(auto pa, lib.catalog->get_photo(a));
  EXPECT_EQ(pa->raw_path, (moved / "trip" / "a.cr2").string());
  EXPECT_EQ(pa->jpeg_path, (moved / "trip" / "a.jpg").string());
  ASSERT_OK_AND_ASSIGN(auto pb, lib.catalog->get_photo(b));
  EXPECT_EQ(pb->raw_path, (old / "b.cr2").string());
  // Order kept, nested sources not merged, the look-alike folder untouched.
  EXPECT_EQ(lib.setting("sources"), fmt::format(R"(["{}","{}","{}","{}"])", (root / "x").string(),
                                                (moved / "trip").string(), old.string(), moved.string()));
  ASSERT_OK_AND_ASSIGN(auto e, lib.catalog->get_edit(a));
  EXPECT_EQ(e->params, edit);
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].grade, model::Grade::Perfect);
  EXPECT_TRUE(verdicts[0].by_user);
  ASSERT_OK_AND_ASSIGN(auto labels, lib.catalog->all_photo_labels());
  EXPECT_EQ(labels, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{a, 3}}));
  ASSERT_OK_AND_ASSIGN(auto tags, lib.catalog->tags(a));
  EXPECT_EQ(tags.size(), 1u);
}

TEST(Relocate, RefusesFoldersAndMovesThatWouldLoseTrackOfPhotos) {
  Library lib;
  const fs::path root = lib.dir.path();
  add(lib, "/a", root / "old" / "a.cr2", root / "old" / "a.jpg");
  add(lib, "/b", root / "new" / "a.jpg", std::nullopt);  // already catalogued where a.jpg would go
  set_sources(lib, fmt::format(R"(["{}"])", (root / "old").string()));
  const auto before = catalog::testing::RawDb(root / "library" / "catalog.db").rows(
      "SELECT id, raw_path, jpeg_path FROM photos ORDER BY id");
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
  auto r = lib.pipeline->relocate(root / "old", root / "new");
  EXPECT_NE(r.error().to_string().find("two photographs would name " + (root / "new" / "a.jpg").string()),
            std::string::npos);
}

TEST(ForgetSource, DropsReplacesOrKeepsEachSource) {
  Library lib;
  const fs::path r = lib.dir.path();
  for (const char* d : {"a/b/c", "a/b/e", "a/d", "x"}) fs::create_directories(r / d);
  testing::write_jpeg(r / "a" / "b" / "file.jpg");  // files are never sources
  auto list = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> texts;
    for (const char* n : names) texts.push_back((r / n).string());
    return *json::to_text(texts);
  };
  struct Case {
    std::initializer_list<const char*> sources;
    const char* forget;
    bool changed;
    std::initializer_list<const char*> after;
  };
  const Case cases[] = {
      {{"a", "x"}, "a", true, {"x"}},
      {{"a", "x"}, "a/b/c", true, {"a/b/e", "a/d", "x"}},
      {{"a", "x"}, "y", false, {"a", "x"}},
      {{"a/b"}, "a", true, {}},
      {{"x", "a/b"}, "a/b/c/deeper", true, {"a/b/e", "x"}},  // a folder that is gone: its siblings stay
  };
  for (const Case& c : cases) {
    set_sources(lib, list(c.sources));
    ASSERT_OK_AND_ASSIGN(bool changed, lib.pipeline->forget_source(r / c.forget));
    EXPECT_EQ(changed, c.changed) << c.forget;
    EXPECT_EQ(lib.setting("sources"), list(c.after)) << c.forget;
  }
  // The list is stored even when only derived from the photos; an empty
  // path touches nothing.
  Library derived;
  add(derived, "/p", derived.dir.path() / "s" / "p.jpg", std::nullopt);
  ASSERT_OK_AND_ASSIGN(bool changed, derived.pipeline->forget_source(""));
  EXPECT_FALSE(changed);
  EXPECT_EQ(derived.setting("sources"), fmt::format(R"(["{}"])", (derived.dir.path() / "s").string()));
}

}  // namespace
}  // namespace lx_core::pipeline
