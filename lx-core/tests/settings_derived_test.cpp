/*
 * Pins down the values worked out from stored settings: the grouping configuration, the folder an
 * export starts in, the remembered export folder and the tidied label list. Most functions under
 * test take their surroundings as arguments (a lookup for learned weights, the Pictures and home
 * folders, a Store), so cases run on chosen inputs. Tests that touch the disk work inside a
 * ScratchDir, and those that save read the JSON file back to see what was written. The Pictures
 * lookup reads environment variables instead, so its test changes and restores them.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/organize.hpp"
#include "lx_core/settings.hpp"
#include "lx_core/files.hpp"
#include "settings/derived.hpp"

namespace lx_core::settings {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the test. Declare it before a Store that writes into it: locals
// are destroyed in reverse order, so the folder then goes last.
struct ScratchDir {
  ScratchDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("quillmere-derived-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    // The error_code overload does not throw on a file system error; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Parses the file itself instead of asking the Store, so it shows what reached the disk. The file
// must exist and parse, because the result is dereferenced without a check.
AppSettings read_back(const fs::path& file) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  return *AppSettings::from_json_text(text);
}

// The lookup can be null here because learn_from_my_grades is off by default, and with learning
// off it is not called.
TEST(OrganizeCfg, TakesTheSettingsAndRaisesAZeroKeepCount) {
  AppSettings s;
  s.burst_max_gap_s = 4.0;
  s.burst_min_sim = 0.8f;
  s.burst_forgive_points = 7.0f;
  s.cut_threshold = 0.5f;
  s.scene_split = 2.0f;
  s.rank_sharpness = 1.0f;
  s.rank_aesthetic = 0.7f;
  s.blur_abs_floor = 30.0f;
  s.perfect_score = 80.0f;
  s.good_score = 55.0f;
  // A count of 0 comes out as 1, while 3 passes through unchanged.
  for (const auto& [keep, expected] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {3, 3}}) {
    s.burst_keep_max = keep;
    const organize::OrganizeConfig cfg = detail::organize_cfg_with(s, nullptr);
    EXPECT_EQ(cfg.burst_keep_max, expected);
    EXPECT_EQ(cfg.burst_max_gap_s, 4.0);
    EXPECT_EQ(cfg.burst_min_sim, 0.8f);
    EXPECT_EQ(cfg.burst_forgive_points, 7.0f);
    EXPECT_EQ(cfg.cut_threshold, 0.5f);
    EXPECT_EQ(cfg.scene_split, 2.0f);
    // The first and last weights are the sharpness and aesthetic values set above; the five
    // between them are the settings' defaults for focus, exposure, framing, motion and tilt.
    EXPECT_EQ(cfg.rank, (organize::RankWeights{1.0f, 0.2f, 0.12f, 0.08f, 0.12f, 0.05f, 0.7f}));
    EXPECT_EQ(grade::weights_of(cfg.score), grade::kUnitWeights);
    EXPECT_EQ(cfg.score.blur_abs_floor, 30.0f);
    EXPECT_EQ(cfg.score.perfect_score, 80.0f);
    EXPECT_EQ(cfg.score.good_score, 55.0f);
    EXPECT_FALSE(cfg.kinds || cfg.offsets);
  }
}

TEST(OrganizeCfg, LearnedWeightsKindsAndOffsetsOnlyWhenAskedFor) {
  grade::ScoreWeights general = grade::kUnitWeights;
  general[0] = 2.0f;
  grade_store::LearnedWeights weights;
  weights.general = general;
  grade_store::LearnedKind kind;
  kind.centroid = {1.0f, 0.0f};
  kind.weights[3] = 0.5f;
  grade_store::LearnedOffsets offsets;
  offsets.anchors = {organize::OffsetAnchor{{0.0f, 1.0f}, 4.0f}};

  // `learned` is what the lookup returns and `consulted` whether it may be called at all; the last
  // three members are the expected outcome.
  struct Case {
    const char* name;
    bool learn;
    std::optional<grade_store::Learned> learned;
    bool consulted;
    grade::ScoreWeights weights;
    bool kinds;
    bool offsets;
  };
  grade_store::LearnedWeights with_kinds = weights;
  with_kinds.kinds = {kind};
  // The first case offers a full set of learned data and still expects unit weights, so it is the
  // switch that decides, not the lack of data. The last one shows that offsets apply without
  // learned weights.
  const Case cases[] = {
      {"learning off", false, grade_store::Learned{with_kinds, offsets}, false, grade::kUnitWeights, false, false},
      {"nothing learned", true, std::nullopt, true, grade::kUnitWeights, false, false},
      {"general weights", true, grade_store::Learned{weights, std::nullopt}, true, general, false, false},
      {"everything", true, grade_store::Learned{with_kinds, offsets}, true, general, true, true},
      {"offsets only", true, grade_store::Learned{std::nullopt, offsets}, true, grade::kUnitWeights, false, true},
  };
  for (const Case& c : cases) {
    AppSettings s;
    s.learn_from_my_grades = c.learn;
    s.blur_abs_floor = 12.0f;
    bool consulted = false;
    // The lookup receives a configuration already filled from the settings: 12 for the blur floor
    // and defaults elsewhere. That also requires the default perfect and good scores of the
    // settings to equal those of ScoreConfig.
    const auto cfg = detail::organize_cfg_with(s, [&](const grade::ScoreConfig& base) {
      consulted = true;
      grade::ScoreConfig expected;
      expected.blur_abs_floor = 12.0f;
      EXPECT_EQ(base, expected) << c.name;
      return c.learned;
    });
    EXPECT_EQ(consulted, c.consulted) << c.name;
    EXPECT_EQ(grade::weights_of(cfg.score), c.weights) << c.name;
    // Learned weights replace the weights alone; the blur floor from the settings survives them.
    EXPECT_EQ(cfg.score.blur_abs_floor, 12.0f) << c.name;
    EXPECT_EQ(cfg.kinds.has_value(), c.kinds) << c.name;
    if (c.kinds) {
      EXPECT_EQ(cfg.kinds->at(0), (organize::KindCluster{kind.centroid, kind.weights}));
    }
    EXPECT_EQ(cfg.offsets.has_value(), c.offsets) << c.name;
  }
}

// The order tried is last folder, one-click folder, Pictures, home. A candidate that is empty,
// missing or a plain file is passed over without an error.
TEST(ExportStartDir, FirstCandidateThatIsAFolder) {
  ScratchDir t;
  const fs::path exports = t.path / "exports", pictures = t.path / "Pictures", home = t.path / "home";
  for (const auto& p : {exports, pictures, home}) fs::create_directories(p);
  std::ofstream(t.path / "file.txt") << "x";
  // The expected result for this link is its own path, not that of its target, so the chosen
  // folder is returned as it was given.
  fs::create_directory_symlink(exports, t.path / "link");
  struct Case {
    const char* name;
    std::string last, one_click;
    std::optional<fs::path> pictures;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"deleted last, existing one-click", (t.path / "gone").string(), exports.string(), pictures, exports.string()},
      {"remembered folder first", home.string(), exports.string(), pictures, home.string()},
      {"a file is no folder", (t.path / "file.txt").string(), "", pictures, pictures.string()},
      {"links are followed", (t.path / "link").string(), "", pictures, (t.path / "link").string()},
      {"both empty, no Pictures", "", "", std::nullopt, home.string()},
      {"Pictures missing on disk", "", "", t.path / "nope", home.string()},
  };
  for (const Case& c : cases) {
    AppSettings s;
    s.last_export_dir = c.last;
    s.export_dir = c.one_click;
    EXPECT_EQ(detail::export_start_dir_with(s, c.pictures, home), c.expected) << c.name;
  }
  // With both settings empty and no folders supplied there is nothing to return, not even a
  // fallback such as the current directory.
  EXPECT_EQ(detail::export_start_dir_with(AppSettings{}, std::nullopt, std::nullopt), std::nullopt);
}

TEST(ExportStartDir, PicturesComeFromTheUserDirsFile) {
  ScratchDir t;
  fs::create_directories(t.path / "cfg");
  std::ofstream(t.path / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                   << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  // Put back afterwards, for the tests that run after this one in-process.
  struct Restore {
    // Empty means the variable was unset, which must be restored with unsetenv: an empty string is
    // a different state. The values are copied because later setenv calls may invalidate what
    // getenv returned.
    std::optional<std::string> home, config;
    ~Restore() {
      home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
      config ? ::setenv("XDG_CONFIG_HOME", config->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    }
  } restore{std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt,
            std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                           : std::nullopt};
  ::setenv("HOME", t.path.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path / "cfg").c_str(), 1);
  // Bilder is not created on disk, so this lookup reports the configured path without testing it;
  // export_start_dir_with does the existence check.
  EXPECT_EQ(detail::xdg_pictures_dir(), t.path / "Bilder");
  EXPECT_EQ(detail::home_dir(), t.path);
  ::setenv("XDG_CONFIG_HOME", (t.path / "none").c_str(), 1);
  // Without a user-dirs file the answer is empty rather than a guessed folder under HOME.
  EXPECT_EQ(detail::xdg_pictures_dir(), std::nullopt);
}

TEST(RememberExportDir, RemembersOnlyExistingFoldersAndSavesOnlyChanges) {
  ScratchDir t;
  const fs::path file = t.path / "settings.json";
  Store store(file, nullptr, nullptr);
  const fs::path out = t.path / "out";
  fs::create_directories(out);
  std::ofstream(t.path / "a-file") << "x";

  // Unusable paths count as success, so the caller sees no error, yet no settings file appears.
  for (const fs::path& ignored : {fs::path(), t.path / "a-file", t.path / "missing"}) {
    ASSERT_TRUE(detail::remember_export_dir_in(store, ignored.string()));
    EXPECT_FALSE(fs::exists(file)) << ignored;
  }
  ASSERT_TRUE(detail::remember_export_dir_in(store, out.string()));
  EXPECT_EQ(store.load().last_export_dir, out.string());
  EXPECT_EQ(read_back(file).last_export_dir, out.string());

  // Already remembered: nothing is written.
  fs::remove(file);
  ASSERT_TRUE(detail::remember_export_dir_in(store, out.string()));
  // The file was deleted just before the call, so a write of any kind would have brought it back.
  EXPECT_FALSE(fs::exists(file));
}

// Remembering a folder runs inside the store's save serialisation: a save
// made while it runs is never overwritten by a copy taken before it.
TEST(RememberExportDir, NeverUndoesASaveMadeMeanwhile) {
  ScratchDir t;
  const fs::path file = t.path / "settings.json";
  Store store(file, nullptr, nullptr);
  const fs::path out = t.path / "out";
  fs::create_directories(out);
  // Declared outside the callback so that it can be joined after update() returns. Joining inside
  // would deadlock: the save waits for the update, and the update would wait for the save.
  std::thread saver;
  bool saved_inside = false;
  // A save of another setting comes in while the remembered folder is being
  // written; it must wait and land last, keeping the remembered folder.
  ASSERT_TRUE(store.update([&](AppSettings& s) {
    saver = std::thread([&] {
      // This load may see the settings from before or after the update, so the thread sets the
      // folder itself and the final file is the same either way.
      AppSettings other = store.load();
      other.export_quality = 42;
      other.last_export_dir = out.string();
      saved_inside = true;
      EXPECT_TRUE(store.save(other));
    });
    s.last_export_dir = out.string();
    return true;
  }));
  // The join must come before the checks: it lets the waiting save finish and makes saved_inside
  // readable here without an atomic.
  saver.join();
  EXPECT_TRUE(saved_inside);
  EXPECT_EQ(read_back(file).export_quality, 42);
  EXPECT_EQ(read_back(file).last_export_dir, out.string());

  // And the other way round: a remembered folder after a save keeps the save.
  AppSettings fresh = store.load();
  fresh.export_quality = 77;
  ASSERT_TRUE(store.save(fresh));
  const fs::path out2 = t.path / "out2";
  fs::create_directories(out2);
  ASSERT_TRUE(detail::remember_export_dir_in(store, out2.string()));
  // The folder update has to start from the latest saved settings; an older copy would bring back
  // 42.
  EXPECT_EQ(read_back(file).export_quality, 77);
  EXPECT_EQ(read_back(file).last_export_dir, out2.string());
}

// Labels with id 0 or an id already taken get fresh numbers, counted on from the larger of
// label_seq and the ids in use.
TEST(NormalizeLabels, TrimsDropsAndNumbersAfterTheSequence) {
  AppSettings s;
  s.labels = {{0, " Keep "}, {4, "Blue"}, {4, "Sky"}, {2, "   "}};
  s.label_seq = 1;
  s.normalize_labels();
  // The sequence is 1 but id 4 is in use, so numbering starts at 5: Keep gets 5, Blue holds on to
  // 4, Sky repeats 4 and gets 6, and the blank name is dropped. The sequence ends at 6.
  EXPECT_EQ(s.labels, (std::vector<PhotoLabel>{{5, "Keep"}, {4, "Blue"}, {6, "Sky"}}));
  EXPECT_EQ(s.label_seq, 6u);

  // Unicode white space goes too; other bytes stay as they are.
  s.labels = {{0, "\u3000\u00a0Wald\u2003\n"}, {0, "\u200b"}, {0, "\xff "}};
  s.normalize_labels();
  // Numbering goes on from 6. U+200B is not white space by Unicode's definition, so it stays and
  // counts as a name; the lone byte 0xff is not valid UTF-8 and is kept, while the space after it
  // goes.
  EXPECT_EQ(s.labels, (std::vector<PhotoLabel>{{7, "Wald"}, {8, "\u200b"}, {9, "\xff"}}));
}

}  // namespace
}  // namespace lx_core::settings
