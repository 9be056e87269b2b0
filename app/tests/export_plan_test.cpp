#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lx_core/paths.hpp"
#include "lx_image/encode.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::settings::AppSettings;
using lx_core::settings::ExportFormat;
using lx_core::settings::ExportOptions;
using testing::TempDir;

// A catalogue with photographs whose files exist on a "card" folder.
struct CardLibrary {
  TempDir dir;
  std::shared_ptr<lx_core::catalog::Catalog> catalog = lx_core::catalog::Catalog::open(dir.path() / "catalog.db").value();
  fs::path card = dir.path() / "card";
  fs::path out = dir.path() / "out";
  AppSettings settings;
  std::map<std::int64_t, lx_core::model::Grade> grades;

  std::int64_t add(const std::string& key, const std::string& file) {
    testing::put_file(card / file, "jpeg bytes of " + file);
    return catalog->upsert_photo(key, std::nullopt, card / file).value().id;
  }
  lx_core::Result<std::vector<Plan>> plan(const ExportRequest& req, const ExportOptions& options = {},
                                          std::function<bool()> cancelled = {}) {
    return plan_exports(PlanInputs{*catalog, req, options, settings, grades, std::move(cancelled)});
  }
  ExportRequest request(std::vector<std::int64_t> ids) {
    ExportRequest r;
    r.photo_ids = std::move(ids);
    r.dest_dir = out.string();
    return r;
  }
  std::vector<std::string> outputs(const std::vector<Plan>& plans) const {
    std::vector<std::string> v;
    for (const Plan& p : plans) v.push_back(p.output.lexically_relative(out).string());
    return v;
  }
};

TEST(SafeFolder, CleansLabelFolderNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Family", "Family"},
      {" Kids. ", "Kids"},
      {"a:b", "a b"},
      {"....", std::nullopt},
      {" . ", std::nullopt},
      {"", std::nullopt},
      {"con", "con_"},
      {"Nul", "Nul_"},
      {"LPT1", "LPT1_"},
      {"COM2", "COM2"},
      {"a*b?c|d\"e<f>g", "a b c d e f g"},
      {std::string("x\0y", 3), "x y"},
      {"tab\there", "tab here"},
      {"\xC2\x85lead", "lead"},
      {"..", std::nullopt},
      {"Été", "Été"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_folder(in), out) << in;
}

TEST(ExportPlan, NamesComeFromTheTemplateAndEachFilesOwnName) {
  CardLibrary lib;
  const auto a = lib.add("2024/trip/img_0042", "IMG_0042.JPG");
  const auto b = lib.add("img_0043", "IMG_0043.JPG");
  ExportRequest req = lib.request({a, 999, b});
  req.naming.pattern = "{n:2}-{name}";
  ExportOptions png;
  png.format = ExportFormat::Png;
  auto plans = lib.plan(req, png);
  ASSERT_TRUE(plans) << plans.error().to_string();
  // The missing id keeps its place in the numbering.
  // The name as the file spells it, not the key's lower-cased stem.
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"01-IMG_0042.png", "03-IMG_0043.png"}));
  EXPECT_EQ((*plans)[0].name, "01-IMG_0042.png");
  EXPECT_TRUE(fs::is_directory(lib.out));
}

TEST(ExportPlan, EditsKeywordsAndGradesComeFromTheCatalogue) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  const auto b = lib.add("b", "b.jpg");
  lx_core::model::Edit edit;
  edit.photo_id = a;
  edit.params.ev = 0.5f;
  ASSERT_TRUE(lib.catalog->set_edit(edit));
  ASSERT_TRUE(lib.catalog->set_tags(a, {{a, "sky", 3.0f, {}}, {a, "sea", 2.0f, {}}}, {}));
  lib.settings.default_camera_look = 40.0f;
  lib.grades[b] = lx_core::model::Grade::Perfect;
  ExportOptions options;
  options.metadata.keywords = true;
  auto plans = lib.plan(lib.request({a, b}), options);
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].edit.ev, 0.5f);
  EXPECT_EQ((*plans)[0].edit_text, lib.catalog->edit_json(a).value());
  EXPECT_EQ((*plans)[0].keywords, (std::vector<std::string>{"sky", "sea"}));
  EXPECT_EQ((*plans)[0].grade, std::nullopt);
  // Without a stored edit: the starting edit, and no edit text for the record.
  EXPECT_EQ((*plans)[1].edit.camera_look, 40.0f);
  EXPECT_EQ((*plans)[1].edit_text, std::nullopt);
  EXPECT_EQ((*plans)[1].grade, lx_core::model::Grade::Perfect);
  // Keywords off: none.
  auto quiet = lib.plan(lib.request({a}));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)[0].keywords.empty());
}

TEST(ExportPlan, ClashesWithinTheExportAndOnDisk) {
  CardLibrary lib;
  // Two cards' IMG_0042.JPG: two photographs of one name.
  const auto a = lib.add("x/img_0042", "one/IMG_0042.JPG");
  const auto b = lib.add("y/img_0042", "two/IMG_0042.JPG");
  fs::create_directories(lib.out);
  testing::put_file(lib.out / "IMG_0042.jpg", "old");
  testing::put_file(lib.out / "IMG_0042-2.jpg", "old");

  ExportRequest replace = lib.request({a, b});
  auto plans = lib.plan(replace);
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"IMG_0042.jpg", "IMG_0042-2.jpg"}));

  ExportRequest keep = lib.request({a, b});
  keep.overwrite = false;
  plans = lib.plan(keep);
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"IMG_0042-3.jpg", "IMG_0042-4.jpg"}));

  // A folder under the name is taken in both modes: it cannot be replaced by a file.
  fs::create_directories(lib.out / "IMG_0042-3.jpg");
  plans = lib.plan(lib.request({a}));
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"IMG_0042.jpg"}));
  plans = lib.plan(keep);
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"IMG_0042-4.jpg", "IMG_0042-5.jpg"}));
}

TEST(ExportPlan, LabelFoldersGetTheFileAndItsCopies) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  const auto b = lib.add("b", "b.jpg");
  const auto c = lib.add("c", "c.jpg");
  ExportRequest req = lib.request({a, b, c});
  req.subdirs.by_photo[a] = {"Family/ Kids. ", "B"};
  req.subdirs.by_photo[b] = {"....", "  "};                 // every text cleans to nothing
  req.subdirs.by_photo[c] = {"con", "con", "con.", "a:b"};  // repeats collapse
  auto plans = lib.plan(req);
  ASSERT_TRUE(plans);
  const auto rel = [&](const fs::path& p) { return p.lexically_relative(lib.out).string(); };
  ASSERT_EQ((*plans)[0].folders.size(), 2u);
  EXPECT_EQ(rel((*plans)[0].folders[0]), "Family/Kids");
  EXPECT_EQ(rel((*plans)[0].folders[1]), "B");
  EXPECT_EQ(rel((*plans)[0].output), "Family/Kids/a.jpg");
  EXPECT_EQ((*plans)[1].folders, std::vector<fs::path>{lib.out});
  ASSERT_EQ((*plans)[2].folders.size(), 2u);
  EXPECT_EQ(rel((*plans)[2].folders[0]), "con_");
  EXPECT_EQ(rel((*plans)[2].folders[1]), "a b");
  for (const char* f : {"Family/Kids", "B", "con_", "a b"}) EXPECT_TRUE(fs::is_directory(lib.out / f)) << f;
}

TEST(ExportPlan, ANameMustBeFreeInEveryFolderOfThePhotograph) {
  CardLibrary lib;
  const auto a = lib.add("p/img", "p/img.jpg");
  const auto b = lib.add("q/img", "q/img.jpg");
  ExportRequest req = lib.request({a, b});
  // The second photograph's copy would land on the first one's file in A.
  req.subdirs.by_photo[a] = {"A"};
  req.subdirs.by_photo[b] = {"B", "A"};
  auto plans = lib.plan(req);
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"A/img.jpg", "B/img-2.jpg"}));

  // Not replacing: a file in the second folder takes the name too.
  testing::put_file(lib.out / "B" / "img.jpg", "old");
  ExportRequest keep = lib.request({a});
  keep.overwrite = false;
  keep.subdirs.by_photo[a] = {"A", "B"};
  plans = lib.plan(keep);
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"A/img-2.jpg"}));
}

// Label folder texts spelled differently that clean to one folder share
// its names, wherever they come in the list; a folder made while naming
// holds only what was named into it, and the folder it was made in now
// holds it.
TEST(ExportPlan, EveryTextOfOneFolderTakesItsNamesInListOrder) {
  CardLibrary lib;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Trip/Day 1"}, "Trip/Day 1/img.jpg"},
      {{"Trip\\Day 1"}, "Trip/Day 1/img-2.jpg"},
      {{"Other"}, "Other/img.jpg"},
      {{" Trip / Day 1. "}, "Trip/Day 1/img-3.jpg"},
      {{"Trip/Day 1"}, "Trip/Day 1/img-4.jpg"},
      {{"Other", "Trip/Day 1"}, "Other/img-5.jpg"},  // -2 is free in Other, taken in Day 1 up to -4
      {{"img.jpg"}, "img.jpg/img.jpg"},
      {{}, "img-2.jpg"},  // the destination now holds the folder img.jpg
      {{"Trip"}, "Trip/img.jpg"},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) ids.push_back(lib.add(fmt::format("k{}", i), fmt::format("card{}/img.jpg", i)));
  ExportRequest req = lib.request(ids);
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].first.empty()) req.subdirs.by_photo[ids[i]] = cases[i].first;
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.second);
  auto plans = lib.plan(req);
  ASSERT_TRUE(plans) << plans.error().to_string();
  EXPECT_EQ(lib.outputs(*plans), want);
  EXPECT_EQ((*plans)[5].folders.back(), lib.out / "Trip" / "Day 1");
}

TEST(ExportPlan, ADestinationFileIsWrittenAsNamed) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  ExportRequest req = lib.request({a});
  req.dest_dir = "";
  req.dest_file = (lib.dir.path() / "x" / "y" / "photo.png").string();
  auto plans = lib.plan(req);
  ASSERT_TRUE(plans) << plans.error().to_string();
  EXPECT_EQ((*plans)[0].output, lib.dir.path() / "x" / "y" / "photo.png");
  EXPECT_EQ((*plans)[0].name, "photo.png");
  EXPECT_EQ((*plans)[0].folders, std::vector<fs::path>{lib.dir.path() / "x" / "y"});
  EXPECT_TRUE(fs::is_directory(lib.dir.path() / "x" / "y"));
}

TEST(ExportPlan, RefusesRequestsThatCouldWriteElsewhere) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  const auto b = lib.add("b", "b.jpg");
  const struct {
    const char* why;
    std::function<void(ExportRequest&)> change;
    std::string text;
  } cases[] = {
      {"empty destination", [](ExportRequest& r) { r.dest_dir = ""; }, "choose a folder to export to"},
      {"relative destination", [](ExportRequest& r) { r.dest_dir = "out"; },
       "\"out\" is not a full export folder path; choose the export folder again"},
      {"dot destination", [](ExportRequest& r) { r.dest_dir = "../x"; },
       "\"../x\" is not a full export folder path; choose the export folder again"},
      {"a destination that goes up", [](ExportRequest& r) { r.dest_dir = "/tmp/../etc"; },
       "the export folder path \"/tmp/../etc\" goes up a folder with \"..\", so where it leads depends on the links "
       "on the way; choose the export folder again"},
      {"NUL in the destination", [](ExportRequest& r) { r.dest_dir = std::string("/tmp/a\0b", 8); },
       "\"/tmp/a\xE2\x90\x80" "b\" holds a NUL character, which no export folder path can hold; choose the export "
       "folder again"},
      {"NUL in the file", [](ExportRequest& r) { r.photo_ids.pop_back(); r.dest_file = std::string("/tmp/x.jpg\0.png", 15); },
       "\"/tmp/x.jpg\xE2\x90\x80.png\" holds a NUL character, which no file path can hold; choose the file again"},
      {"one file for two photographs", [&](ExportRequest& r) { r.dest_file = (lib.out / "x.jpg").string(); },
       "an export to one named file takes one photograph, not 2"},
      {"a relative file", [](ExportRequest& r) { r.photo_ids.pop_back(); r.dest_file = "x.jpg"; },
       "\"x.jpg\" is not a full file path; choose the file again"},
      {"the file is a source", [&](ExportRequest& r) { r.photo_ids.pop_back(); r.dest_file = (lib.card / "b.jpg").string(); },
       (lib.card / "b.jpg").string() + " is one of the library's photographs; an export never replaces one"},
  };
  for (const auto& c : cases) {
    ExportRequest req = lib.request({a, b});
    c.change(req);
    auto r = lib.plan(req);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }
  EXPECT_FALSE(fs::exists(lib.out)) << "nothing is made before the request is accepted";
}

// Hostile names, patterns and label folders: every planned path lies under
// the destination, whatever they hold.
TEST(ExportPlan, HostileInputsStayUnderTheDestination) {
  CardLibrary lib;
  const auto a = lib.add("../../evil", "evil.jpg");
  const std::string long_label(300, 'L');
  const struct {
    std::string pattern;
    std::vector<std::string> subdirs;
  } cases[] = {
      {"../../../etc/{name}", {}},
      {"/etc/passwd", {"/abs/part"}},
      {"..\\..\\{name}", {"..", "../..", "a/../../b"}},
      {std::string("a\0b", 3), {std::string("x\0/..", 5)}},
      {"{name}/../..", {"\\\\server\\share", "C:\\Windows"}},
      {"..", {"./.", " .. / . "}},
      {std::string(300, 'n'), {}},
      {"é" + std::string(290, 'e'), {}},
  };
  for (const auto& c : cases) {
    ExportRequest req = lib.request({a});
    req.naming.pattern = c.pattern;
    if (!c.subdirs.empty()) req.subdirs.by_photo[a] = c.subdirs;
    auto plans = lib.plan(req);
    ASSERT_TRUE(plans) << c.pattern << ": " << plans.error().to_string();
    for (const Plan& p : *plans) {
      EXPECT_LE(p.name.size(), 255u);
      EXPECT_TRUE(lx_core::paths::starts_with(p.output.lexically_normal(), lib.out)) << p.output;
      for (const fs::path& f : p.folders) EXPECT_TRUE(lx_core::paths::starts_with(f.lexically_normal(), lib.out)) << f;
      EXPECT_EQ(p.output.native().find('\0'), std::string::npos);
    }
  }
  // Nothing was made outside.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(lib.dir.path())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"card", "catalog.db", "catalog.db-shm", "catalog.db-wal", "out"}));
}

TEST(ExportPlan, ASourcePhotographIsNeverANameToTake) {
  CardLibrary lib;
  // The destination is the card itself: the planned name is a source's.
  lib.out = lib.card;
  const auto a = lib.add("img_0042", "img_0042.jpg");
  fs::create_symlink(lib.card / "img_0042.jpg", lib.card / "img_0042-2.jpg");  // a link to it is the source too
  auto plans = lib.plan(lib.request({a}));
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"img_0042-3.jpg"}));
  // And through a hard link under another name.
  fs::create_hard_link(lib.card / "img_0042.jpg", lib.card / "img_0042-3.jpg");
  plans = lib.plan(lib.request({a}));
  ASSERT_TRUE(plans);
  EXPECT_EQ(lib.outputs(*plans), (std::vector<std::string>{"img_0042-4.jpg"}));
}

// What the destination holds is read once per folder and only names it
// may hold are looked for: each kind of entry under the name (or under a
// name a folding file system would take for it) must still count as
// exactly as it is, including a folder this export itself makes.
TEST(ExportPlan, WhatTheDestinationHoldsTakesANameByItsExactSpelling) {
  enum class Entry { File, Folder, DanglingLink, LabelFolder };
  struct Case {
    const char* photo;  // the card file, whose stem names the export
    const char* there;  // what is under the destination before the export
    Entry entry;
    const char* expected;  // the file not replacing
  };
  const Case cases[] = {
      {"IMG_0042.JPG", "IMG_0042.jpg", Entry::File, "IMG_0042-2.jpg"},
      {"IMG_0042.JPG", "img_0042.JPG", Entry::File, "IMG_0042.jpg"},  // other letters: a name of its own
      {"IMG_0042.JPG", "IMG_0042.jpg", Entry::Folder, "IMG_0042-2.jpg"},
      {"IMG_0042.JPG", "IMG_0042.jpg", Entry::DanglingLink, "IMG_0042-2.jpg"},
      {"a~1.JPG", "a~1.jpg", Entry::File, "a~1-2.jpg"},
      {"\xc3\xa9t\xc3\xa9.JPG", "\xc3\xa9t\xc3\xa9.jpg", Entry::File, "\xc3\xa9t\xc3\xa9-2.jpg"},
      {"\xc3\xa9t\xc3\xa9.JPG", "\xc3\x89T\xc3\x89.jpg", Entry::File, "\xc3\xa9t\xc3\xa9.jpg"},
      // The second photograph's label folder is made after the first one
      // had the destination read; the third one's name is then taken by it.
      {"b.JPG", "b.jpg", Entry::LabelFolder, "b-2.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.there);
    CardLibrary lib;
    const auto lead = lib.add("lead", "lead.jpg");
    const auto first = lib.add("first", "first.jpg");
    const auto photo = lib.add("photo", c.photo);
    fs::create_directories(lib.out);
    ExportRequest req = lib.request({lead, first, photo});
    req.overwrite = false;
    switch (c.entry) {
      case Entry::File: testing::put_file(lib.out / c.there, "old"); break;
      case Entry::Folder: fs::create_directories(lib.out / c.there); break;
      case Entry::DanglingLink: fs::create_symlink(lib.out / "nowhere", lib.out / c.there); break;
      case Entry::LabelFolder: req.subdirs.by_photo[first] = {c.there}; break;
    }
    auto plans = lib.plan(req);
    ASSERT_TRUE(plans) << plans.error().to_string();
    ASSERT_EQ(plans->size(), 3u);
    EXPECT_EQ((*plans)[2].output, lib.out / c.expected);
  }
}

TEST(ExportPlan, ANameWithEveryNumberTakenFailsWithItsOwnText) {
  CardLibrary lib;
  const auto a = lib.add("full", "full.jpg");
  fs::create_directories(lib.out);
  testing::put_file(lib.out / "full.jpg", "");
  for (int k = 2; k <= 9999; ++k) std::ofstream(lib.out / ("full-" + std::to_string(k) + ".jpg"));
  ExportRequest req = lib.request({a});
  req.overwrite = false;
  auto r = lib.plan(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "every name from full-2.jpg to full-9999.jpg is taken in " + lib.out.string());
}

TEST(ExportPlan, CancelledBeforeAPhotographEndsCancelled) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  auto r = lib.plan(lib.request({a}), {}, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), lx_core::Error::Kind::Cancelled);
}

// A whole library's list is named a slice at a time, then each photograph
// read at its turn: over a list far longer than a slice, scrambled, with
// repeats and ids of no photograph, every place must get the name and
// folders that are free after every name before it in the list (numbered
// by its place, missing ids counted), on disk and within the export.
TEST(ExportPlan, ALongScrambledListTakesEachNameInListOrder) {
  CardLibrary lib;
  std::vector<std::int64_t> stored;
  for (int i = 0; i < 120; ++i)  // 40 own names, each on three cards
    stored.push_back(lib.add(fmt::format("k{}", i), fmt::format("card{}/IMG_{:04}.JPG", i % 3, i / 3)));
  std::mt19937 rng(11);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6'000; ++i) {
    const auto r = rng() % 130;
    ids.push_back(r < 120 ? stored[r] : r < 125 ? stored.back() + static_cast<std::int64_t>(r) : 0);
  }
  fs::create_directories(lib.out / "Family");
  testing::put_file(lib.out / "IMG_0005.jpg", "old");
  testing::put_file(lib.out / "Family" / "IMG_0007-2.jpg", "old");

  const std::string patterns[] = {"", "{n:4}-{name}"};
  for (const std::string& pattern : patterns) {
    ExportRequest req = lib.request(ids);
    req.overwrite = false;
    req.naming.pattern = pattern;
    for (std::size_t k = 0; k < stored.size(); k += 7) req.subdirs.by_photo[stored[k]] = {"Family"};
    for (std::size_t k = 3; k < stored.size(); k += 11) req.subdirs.by_photo[stored[k]] = {"Family", "Trip"};

    // What each place should get, found one place after the other.
    std::set<std::string> taken = {(lib.out / "IMG_0005.jpg").string(), (lib.out / "Family" / "IMG_0007-2.jpg").string()};
    std::vector<std::string> want;
    for (std::size_t place = 0; place < ids.size(); ++place) {
      auto photo = lib.catalog->get_photo(ids[place]).value();
      if (!photo) continue;
      std::vector<fs::path> folders;
      if (auto it = req.subdirs.by_photo.find(ids[place]); it != req.subdirs.by_photo.end())
        for (const auto& f : it->second) folders.push_back(lib.out / f);
      else
        folders.push_back(lib.out);
      const std::string stem = req.naming.stem_for(photo->name(), photo->exif.captured_at, place + 1, false);
      std::string name = stem + ".jpg";
      const auto is_free = [&](const std::string& n) {
        return std::none_of(folders.begin(), folders.end(),
                            [&](const fs::path& f) { return taken.contains((f / n).string()); });
      };
      for (int k = 2; !is_free(name); ++k) name = fmt::format("{}-{}.jpg", stem, k);
      std::string all;
      for (const fs::path& f : folders) {
        taken.insert((f / name).string());
        all += (f / name).lexically_relative(lib.out).string() + " ";
      }
      want.push_back(all);
    }

    auto plans = lib.plan(req);
    ASSERT_TRUE(plans) << plans.error().to_string();
    std::vector<std::string> got;
    for (const Plan& p : *plans) {
      std::string all;
      for (const fs::path& f : p.folders) all += (f / p.name).lexically_relative(lib.out).string() + " ";
      got.push_back(all);
      EXPECT_EQ(p.output, p.folders.front() / p.name);
    }
    EXPECT_EQ(got, want) << pattern;
    EXPECT_TRUE(fs::is_directory(lib.out / "Trip"));
  }
}

// The names are planned first and each photograph read at its turn: one
// removed from the library in between is nothing, the others are whole.
TEST(ExportPlan, APhotographRemovedAfterItsNameIsPlannedIsNothingAtItsTurn) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  const auto b = lib.add("b", "b.jpg");
  const ExportRequest req = lib.request({a, b});
  const ExportOptions options;
  const PlanInputs in{*lib.catalog, req, options, lib.settings, lib.grades, {}};
  auto names = plan_names(in);
  ASSERT_TRUE(names) << names.error().to_string();
  ASSERT_EQ(names->photos.size(), 2u);
  ASSERT_TRUE(lib.catalog->remove_photos(std::vector<std::int64_t>{a}));
  auto gone = plan_of(in, *names, 0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  auto kept = plan_of(in, *names, 1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->photo.id, b);
  EXPECT_EQ((*kept)->output, lib.out / "b.jpg");
}

// A cancel during the naming of a long list is seen within a slice of it,
// not only before the first photograph.
TEST(ExportPlan, ACancelWhileALongListIsNamedEndsIt) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  ExportRequest req = lib.request(std::vector<std::int64_t>(20'000, a));
  req.naming.pattern = "{n}-{name}";
  int asked = 0;
  auto r = lib.plan(req, {}, [&] { return ++asked > 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), lx_core::Error::Kind::Cancelled);
  EXPECT_EQ(asked, 2);
}

TEST(ExportPlan, AFolderThatCannotBeMadeIsNamed) {
  CardLibrary lib;
  const auto a = lib.add("a", "a.jpg");
  testing::put_file(lib.out / "Blocked", "a file");
  ExportRequest req = lib.request({a});
  req.subdirs.by_photo[a] = {"Blocked/Inner"};
  auto r = lib.plan(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io error on " + (lib.out / "Blocked" / "Inner").string()))
      << r.error().to_string();
}

TEST(ExportRequest, ReadsTheObjectAndArrayForms) {
  auto full = lx_core::json::from_text<ExportRequest>(
      R"({"photo_ids":[3,1],"dest_dir":"/o","dest_file":null,"sequence_prefix":true,"options":{"format":"png"},)"
      R"("subdirs":{"3":["A","B/C"]},"naming":{"pattern":"{n}"},"overwrite":false,"extra":1})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->photo_ids, (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(full->sequence_prefix);
  ASSERT_TRUE(full->options);
  EXPECT_EQ(full->options->format, ExportFormat::Png);
  EXPECT_EQ(full->subdirs.by_photo.at(3), (std::vector<std::string>{"A", "B/C"}));
  EXPECT_EQ(full->naming.pattern, "{n}");
  EXPECT_FALSE(full->overwrite);

  auto least = lx_core::json::from_text<ExportRequest>(R"({"photo_ids":[],"dest_dir":""})");
  ASSERT_TRUE(least);
  EXPECT_TRUE(least->overwrite);
  EXPECT_FALSE(least->options);
  auto array = lx_core::json::from_text<ExportRequest>(R"([[1],"/o",null,false])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->dest_dir, "/o");

  const std::pair<const char*, const char*> refused[] = {
      {R"({"dest_dir":"/o"})", "missing field `photo_ids`"},
      {R"({"photo_ids":[1]})", "missing field `dest_dir`"},
      {R"({"photo_ids":[1],"dest_dir":"/o","dest_dir":"/p"})", "duplicate field `dest_dir`"},
      {R"({"photo_ids":"1","dest_dir":"/o"})", "invalid type"},
      {R"({"photo_ids":[1],"dest_dir":"/o","subdirs":{"x":["A"]}})", "expected a photo id"},
      {R"([[1],"/o",null,false,null,{},{},true,9])", "invalid length 9"},
  };
  for (const auto& [text, why] : refused) {
    auto r = lx_core::json::from_text<ExportRequest>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(why), std::string::npos) << text << ": " << r.error().to_string();
  }
}

TEST(ExportOptionsSaved, AnOlderQualityStandsInForTheDefault) {
  AppSettings s;
  s.export_quality = 80;
  EXPECT_EQ(saved_export_options(s).jpeg_quality, 80);
  s.export_options.jpeg_quality = 90;
  EXPECT_EQ(saved_export_options(s).jpeg_quality, 90);
}

TEST(PhotosAtOnce, MemoryCoresAndTheUpscalerBoundIt) {
  const struct {
    double mp;
    unsigned cores;
    std::uint64_t budget;
    bool upscaling;
    std::uint32_t expected;
  } cases[] = {
      {24.0, 16, 4096, false, 4},   // cost 864 MB, 4 fit
      {24.0, 16, 4096, true, 1},
      {1.0, 16, 64, false, 1},      // nothing left of the budget
      {1.0, 16, 0, false, 1},
      {1.0, 2, 100000, false, 2},   // at least 2 by cores
      {1.0, 64, 100000, false, 8},  // never more than 8
      {1.0, 12, 100000, false, 6},
      {5.0, 16, 464, false, 2},     // 200 MB each at least
  };
  for (const auto& c : cases)
    EXPECT_EQ(photos_at_once(c.mp, c.cores, c.budget, c.upscaling), c.expected) << c.mp << " " << c.budget;
}

// An export books the memory of the frame it works at: the delivered size
// when a colour JPEG is decoded straight to it, else the photograph's own
// (a PNG is decoded whole before it is reduced; a RAW and an edit that does
// not develop alike reduced are developed at full size), enlarged by the
// upscale factor.
TEST(WorkingMegapixels, TheFrameTheExportWorksAt) {
  TempDir dir;
  const lx_image::RgbImage frame(1200, 800);
  const auto put = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    testing::put_file(dir.path() / name, std::string(bytes.begin(), bytes.end()));
  };
  put("photo.jpg", *lx_image::encode::encode_jpeg(frame, 90, false, false));
  put("photo.png", *lx_image::encode::png(frame, lx_core::settings::PngCompression::Fast));
  const struct {
    const char* name;
    std::string file;
    std::uint32_t long_edge;
    bool raw = false;
    float sharpen = 0.0f;
    float factor = 1.0f;
    double expected;
  } cases[] = {
      {"a JPEG reduced", "photo.jpg", 400, false, 0.0f, 1.0f, 0.1068},
      {"a JPEG at full size", "photo.jpg", 0, false, 0.0f, 1.0f, 0.96},
      {"a JPEG sharpened", "photo.jpg", 400, false, 40.0f, 1.0f, 0.96},
      {"a JPEG beside a RAW", "photo.jpg", 400, true, 0.0f, 1.0f, 0.96},
      {"a PNG reduced", "photo.png", 400, false, 0.0f, 1.0f, 0.96},
      {"a JPEG enlarged", "photo.jpg", 0, false, 0.0f, 2.0f, 3.84},
  };
  for (const auto& c : cases) {
    Plan plan;
    plan.photo.width = 1200;
    plan.photo.height = 800;
    plan.photo.jpeg_path = (dir.path() / c.file).string();
    if (c.raw) plan.photo.raw_path = (dir.path() / "photo.dng").string();
    plan.edit.sharpen.amount = c.sharpen;
    ExportOptions options;
    options.long_edge = c.long_edge;
    EXPECT_DOUBLE_EQ(working_megapixels(plan, options, c.factor), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmere_lib::commands
