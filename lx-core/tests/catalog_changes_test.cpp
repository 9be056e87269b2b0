#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "catalog_fixture.hpp"

namespace lx_core::catalog {
namespace {

using testing::Fixture;
using testing::RawDb;
using testing::TempDir;

std::int64_t last_change(const Fixture& f) {
  auto r = f.catalog->grid_changes(0, 1'000'000, false);
  EXPECT_TRUE(r.has_value());
  return r ? r->upto : -1;
}

std::vector<std::int64_t> row_ids(const GridChanges& c) {
  std::vector<std::int64_t> ids;
  for (const GridPhoto& g : c.rows) ids.push_back(g.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every table the photo list reads marks the photograph it touched, and
// only that one, whoever writes it.
TEST(CatalogChanges, EveryWriteTheListShowsMarksItsPhotographAlone) {
  struct Case {
    const char* what;
    std::function<void(Fixture&, std::int64_t)> write;
  };
  const std::vector<Case> cases{
      {"hand-set grade", [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_grade(id, model::Grade::Poor, std::nullopt)); }},
      {"cleared grade",
       [](Fixture& f, std::int64_t id) {
         ASSERT_OK(f.catalog->set_grade(id, model::Grade::Poor, std::nullopt));
         ASSERT_OK(f.catalog->clear_grade(id, std::nullopt));
       }},
      {"organiser's verdicts",
       [](Fixture& f, std::int64_t id) {
         ASSERT_OK(f.catalog->apply_auto_verdicts({{id, model::Grade::Reject, false, std::string("kept 1 of 2")}}));
       }},
      {"edit", [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_edit(model::Edit{id, {}, model::EditSource::User, {}})); }},
      {"export", [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->record_export(id, std::nullopt)); }},
      {"label", [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_photo_label(id, 3, true)); }},
      {"analysis", [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->update_analysis(id, traits::Analysis{})); }},
      {"a writer of its own", [](Fixture& f, std::int64_t id) {
         f.raw().exec("UPDATE photos SET camera = 'X' WHERE id = " + std::to_string(id));
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::int64_t a = f.add_photo("/a", 10);
    const std::int64_t b = f.add_photo("/b", 20);
    const std::int64_t before = last_change(f);
    c.write(f, b);
    ASSERT_OK_AND_ASSIGN(GridChanges changes, f.catalog->grid_changes(before, 100, false));
    EXPECT_EQ(row_ids(changes), std::vector<std::int64_t>{b}) << c.what;
    EXPECT_TRUE(changes.removed.empty()) << c.what;
    EXPECT_GT(changes.upto, before) << c.what;
    EXPECT_FALSE(changes.more) << c.what;
    (void)a;
  }
}

TEST(CatalogChanges, NothingChangedAnswersTheSameNumberAndNoRows) {
  Fixture f;
  f.add_photo("/a", 10);
  const std::int64_t now = last_change(f);
  ASSERT_OK_AND_ASSIGN(GridChanges changes, f.catalog->grid_changes(now, 100, false));
  EXPECT_EQ(changes.upto, now);
  EXPECT_TRUE(changes.rows.empty());
  EXPECT_FALSE(changes.more);
}

// A removed photograph is named once among the removed, with none of its
// rows, though removing it also deleted its labels and verdict after it.
TEST(CatalogChanges, RemovedPhotographsAreNamedAndNotListed) {
  Fixture f;
  const std::int64_t a = f.add_photo("/a", 10);
  const std::int64_t b = f.add_photo("/b", 20);
  ASSERT_OK(f.catalog->set_photo_label(b, 1, true));
  ASSERT_OK(f.catalog->set_grade(b, model::Grade::Good, std::nullopt));
  const std::int64_t before = last_change(f);
  const std::vector<std::int64_t> gone{b};
  ASSERT_OK(f.catalog->remove_photos(gone));
  ASSERT_OK_AND_ASSIGN(GridChanges changes, f.catalog->grid_changes(before, 100, false));
  EXPECT_TRUE(changes.rows.empty());
  EXPECT_EQ(changes.removed, gone);
  EXPECT_TRUE(changes.verdicts.empty());
  EXPECT_TRUE(changes.labels.empty());
  // From the start, only what is there is listed, and the one removed named.
  ASSERT_OK_AND_ASSIGN(GridChanges all, f.catalog->grid_changes(0, 100, false));
  EXPECT_EQ(row_ids(all), std::vector<std::int64_t>{a});
  EXPECT_EQ(all.removed, gone);
}

// Windows of at most `limit` changes, one after the other, miss nothing and
// repeat nothing, even where one write marked many photographs with numbers
// that follow each other.
TEST(CatalogChanges, WindowsOfALimitAddUpToEverything) {
  Fixture f;
  std::set<std::int64_t> want;
  for (int i = 0; i < 11; ++i) want.insert(f.add_photo("/p" + std::to_string(i), 100 + i));
  ASSERT_OK(f.catalog->clear_stage(kStageExif));  // one statement over every row
  std::set<std::int64_t> seen;
  std::int64_t after = 0;
  int windows = 0;
  for (bool more = true; more; ++windows) {
    ASSERT_OK_AND_ASSIGN(GridChanges c, f.catalog->grid_changes(after, 4, false));
    EXPECT_LE(c.rows.size(), 4u);
    for (const GridPhoto& g : c.rows) EXPECT_TRUE(seen.insert(g.id).second) << "listed twice: " << g.id;
    EXPECT_GT(c.upto, after);
    after = c.upto;
    more = c.more;
    ASSERT_LT(windows, 20);
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(windows, 3);
}

// What the list needs of the other tables comes only for the window's
// photographs, with the organiser's grade kept beneath a hand-set one.
TEST(CatalogChanges, AWindowCarriesTheOtherTablesOfItsPhotographsOnly) {
  Fixture f;
  const std::int64_t a = f.add_photo("/a", 10);
  const std::int64_t b = f.add_photo("/b", 20);
  for (const std::int64_t id : {a, b}) {
    ASSERT_OK(f.catalog->apply_auto_verdicts({{id, model::Grade::Reject, false, std::string("eyes closed")}}));
    ASSERT_OK(f.catalog->set_edit(model::Edit{id, {}, model::EditSource::Propagated, a}));
    ASSERT_OK(f.catalog->record_export(id, *f.catalog->edit_json(id)));
    ASSERT_OK(f.catalog->set_photo_label(id, 7, true));
    ASSERT_OK(f.catalog->set_photo_label(id, 2, true));
  }
  f.raw().exec("UPDATE photo_labels SET assigned_at = 1 WHERE label_id = 7");  // 7 first, by time
  const std::int64_t before = last_change(f);
  ASSERT_OK(f.catalog->set_grade(b, model::Grade::Perfect, std::nullopt));
  ASSERT_OK_AND_ASSIGN(GridChanges c, f.catalog->grid_changes(before, 100, false));
  ASSERT_EQ(row_ids(c), std::vector<std::int64_t>{b});
  ASSERT_EQ(c.verdicts.size(), 1u);
  EXPECT_EQ(c.verdicts[0].verdict, (model::Verdict{b, model::Grade::Perfect, true, std::nullopt}));
  EXPECT_EQ(c.verdicts[0].auto_grade, model::Grade::Reject);
  EXPECT_EQ(c.verdicts[0].auto_reason, "eyes closed");
  EXPECT_EQ(c.edits, (std::vector<std::pair<std::int64_t, model::EditSource>>{{b, model::EditSource::Propagated}}));
  EXPECT_EQ(c.exported, std::set<std::int64_t>{b});
  EXPECT_EQ(c.labels, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{b, 7}, {b, 2}}));
}

// A reader that held the whole list at some number is told which of the
// rows changed since then changed in their verdict or labels alone, and
// which of those in their labels; a write to anything else of the row,
// before or after the verdict's or a label's, makes it whole.
TEST(CatalogChanges, RowsChangedInTheirVerdictOrLabelsAloneAreNamed) {
  using Write = std::function<void(Fixture&, std::int64_t)>;
  const Write grade = [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_grade(id, model::Grade::Poor, std::nullopt)); };
  const Write clear = [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->clear_grade(id, std::nullopt)); };
  const Write organiser = [](Fixture& f, std::int64_t id) {
    ASSERT_OK(f.catalog->apply_auto_verdicts({{id, model::Grade::Reject, false, std::string("kept 1 of 2")}}));
  };
  const Write row = [](Fixture& f, std::int64_t id) {
    f.raw().exec("UPDATE photos SET camera = 'X' WHERE id = " + std::to_string(id));
  };
  const Write label = [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_photo_label(id, 3, true)); };
  const Write unlabel = [](Fixture& f, std::int64_t id) { ASSERT_OK(f.catalog->set_photo_label(id, 3, false)); };
  const Write edit = [](Fixture& f, std::int64_t id) {
    ASSERT_OK(f.catalog->set_edit(model::Edit{id, {}, model::EditSource::User, {}}));
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    bool narrow;
    bool labels;  // of a narrow row
  };
  const std::vector<Case> cases{
      {"a grade", {grade}, true, false},
      {"a grade and its clearing", {grade, clear}, true, false},
      {"the organiser's verdict", {organiser}, true, false},
      {"a label", {label}, true, true},
      {"a label and its removal", {label, unlabel}, true, true},
      {"a label, then a grade", {label, grade}, true, true},
      {"a grade, then a label", {grade, label}, true, true},
      {"the row", {row}, false, false},
      {"the row, then a grade", {row, grade}, false, false},
      {"a grade, then the row", {grade, row}, false, false},
      {"a label, then the row", {label, row}, false, false},
      {"the row, then a label", {row, label}, false, false},
      {"an edit, then a grade", {edit, grade}, false, false},
      {"an edit, then a label", {edit, label}, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::int64_t a = f.add_photo("/a", 10);
    const std::int64_t b = f.add_photo("/b", 20);
    ASSERT_OK(f.catalog->set_grade(a, model::Grade::Good, std::nullopt));
    const std::int64_t held = last_change(f);
    for (const Write& w : c.writes) w(f, b);
    ASSERT_OK_AND_ASSIGN(GridChanges changes, f.catalog->grid_changes(held, 100, false, held));
    EXPECT_EQ(row_ids(changes), std::vector<std::int64_t>{b}) << c.what;
    EXPECT_EQ(changes.narrow, c.narrow ? std::vector<std::int64_t>{b} : std::vector<std::int64_t>{}) << c.what;
    EXPECT_EQ(changes.narrow_labels, c.labels ? std::vector<std::int64_t>{b} : std::vector<std::int64_t>{}) << c.what;
    // A reader that holds nothing, or did not say, is told of no row as a
    // verdict alone.
    ASSERT_OK_AND_ASSIGN(GridChanges all, f.catalog->grid_changes(0, 100, false, 0));
    EXPECT_TRUE(all.narrow.empty()) << c.what;
    EXPECT_TRUE(all.narrow_labels.empty()) << c.what;
    ASSERT_OK_AND_ASSIGN(GridChanges unsaid, f.catalog->grid_changes(held, 100, false));
    EXPECT_TRUE(unsaid.narrow.empty()) << c.what;
  }
}

// A photograph that left, or came after the reader held the list, is never
// named as a verdict alone, though its verdict was the last it changed.
TEST(CatalogChanges, NewAndRemovedPhotographsAreNeverVerdictsAlone) {
  Fixture f;
  const std::int64_t a = f.add_photo("/a", 10);
  const std::int64_t held = last_change(f);
  const std::int64_t b = f.add_photo("/b", 20);
  ASSERT_OK(f.catalog->set_grade(b, model::Grade::Perfect, std::nullopt));
  ASSERT_OK(f.catalog->set_grade(a, model::Grade::Perfect, std::nullopt));
  const std::vector<std::int64_t> gone{a};
  ASSERT_OK(f.catalog->remove_photos(gone));
  ASSERT_OK_AND_ASSIGN(GridChanges c, f.catalog->grid_changes(held, 100, false, held));
  EXPECT_EQ(row_ids(c), std::vector<std::int64_t>{b});
  EXPECT_TRUE(c.narrow.empty());
  EXPECT_EQ(c.removed, gone);
}

// Read in windows from a number the reader held whole: a photograph whose
// row changed after that number, then its verdict after the others', is
// left by the first window to a later one, and comes whole there, though
// its row's change lies before that window's start.
TEST(CatalogChanges, WindowsKeepToTheNumberTheReaderHeldWhole) {
  Fixture f;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(f.add_photo("/p" + std::to_string(i), 100 + i));
  const std::int64_t held = last_change(f);
  const std::int64_t moved = ids[0];
  f.raw().exec("UPDATE photos SET camera = 'X' WHERE id = " + std::to_string(moved));
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_OK(f.catalog->set_grade(ids[i], model::Grade::Good, std::nullopt));
  ASSERT_OK(f.catalog->set_grade(moved, model::Grade::Perfect, std::nullopt));
  std::set<std::int64_t> whole;
  std::set<std::int64_t> alone;
  std::int64_t after = held;
  int windows = 0;
  for (bool more = true; more; ++windows) {
    ASSERT_OK_AND_ASSIGN(GridChanges c, f.catalog->grid_changes(after, 3, false, held));
    for (const GridPhoto& g : c.rows) {
      const bool verdict = std::binary_search(c.narrow.begin(), c.narrow.end(), g.id);
      EXPECT_TRUE((verdict ? alone : whole).insert(g.id).second) << "listed twice: " << g.id;
    }
    after = c.upto;
    more = c.more;
    ASSERT_LT(windows, 10);
  }
  EXPECT_EQ(windows, 2);
  EXPECT_EQ(whole, std::set<std::int64_t>{moved});
  EXPECT_EQ(alone, std::set<std::int64_t>(ids.begin() + 1, ids.end()));
}

// A catalogue made before change numbers has every photograph numbered at
// its first open, and keeps one epoch from then on.
TEST(CatalogChanges, AnOlderCatalogueHasEveryPhotographNumberedOnce) {
  TempDir dir;
  const auto file = dir.path() / "catalog.db";
  {
    ASSERT_OK_AND_ASSIGN(auto made, Catalog::open(file));
    ASSERT_OK(made->upsert_photo("/a", std::filesystem::path("/p/a.cr2"), std::nullopt));
    ASSERT_OK(made->upsert_photo("/b", std::filesystem::path("/p/b.cr2"), std::nullopt));
  }
  RawDb(file).exec("DROP TABLE photo_changes; DELETE FROM settings WHERE key = 'photo_changes_epoch'");
  ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(file));
  ASSERT_OK_AND_ASSIGN(GridChanges all, catalog->grid_changes(0, 100, false));
  EXPECT_EQ(row_ids(all), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(all.epoch.size(), 16u);
  catalog.reset();
  ASSERT_OK_AND_ASSIGN(auto again, Catalog::open(file));
  ASSERT_OK_AND_ASSIGN(GridChanges later, again->grid_changes(0, 100, false));
  EXPECT_EQ(later.epoch, all.epoch);
  EXPECT_EQ(later.upto, all.upto);
}

// A catalogue file with two photographs, and the change number up to which
// a reader holds them whole.
struct Older {
  TempDir dir;
  std::filesystem::path file = dir.path() / "catalog.db";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t held = 0;
};
// Made as this build makes it, then with no trigger and without `columns`
// of photo_changes, for the test to give it the triggers of a build before.
void make_older(std::initializer_list<std::string_view> columns, Older& out) {
  {
    ASSERT_OK_AND_ASSIGN(auto made, Catalog::open(out.file));
    ASSERT_OK_AND_ASSIGN(Upserted a, made->upsert_photo("/a", std::filesystem::path("/p/a.cr2"), std::nullopt));
    ASSERT_OK_AND_ASSIGN(Upserted b, made->upsert_photo("/b", std::filesystem::path("/p/b.cr2"), std::nullopt));
    ASSERT_OK_AND_ASSIGN(GridChanges now, made->grid_changes(0, 100, false));
    out.a = a.id;
    out.b = b.id;
    out.held = now.upto;
  }
  const RawDb raw(out.file);
  for (const std::string& name : raw.column("SELECT name FROM sqlite_master WHERE type = 'trigger'")) raw.exec("DROP TRIGGER " + name);
  for (const std::string_view column : columns) raw.exec("ALTER TABLE photo_changes DROP COLUMN " + std::string(column));
}

// A catalogue whose change numbers did not tell the verdict from the rest
// (and whose triggers did not either): at its next open every change it
// counted reads as one of the whole row, and its triggers count the two
// apart from then on.
TEST(CatalogChanges, AnOlderCatalogueCountsItsEarlierChangesAsWholeRows) {
  Older old;
  ASSERT_NO_FATAL_FAILURE(make_older({"row_seq", "label_seq"}, old));
  const std::int64_t a = old.a, b = old.b, held = old.held;
  {
    // As the build before kept it: no row_seq, triggers that number changes alone.
    const RawDb raw(old.file);
    for (const std::string table : {"photos", "verdicts"}) {
      const std::string id = table == "photos" ? "NEW.id" : "NEW.photo_id";
      for (const std::string event : {"insert", "update"})
        raw.exec("CREATE TRIGGER changed_" + table + "_" + event + " AFTER " + event + " ON " + table +
                 " BEGIN INSERT INTO photo_changes (photo_id, seq, gone) VALUES (" + id +
                 ", (SELECT coalesce(max(seq), 0) + 1 FROM photo_changes), NOT EXISTS (SELECT 1 FROM photos WHERE id = " +
                 id + ")) ON CONFLICT(photo_id) DO UPDATE SET seq = excluded.seq, gone = excluded.gone; END;");
    }
    // Changed after the reader held the list, under the old triggers.
    raw.exec("UPDATE photos SET camera = 'X' WHERE id = " + std::to_string(b));
  }
  ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(old.file));
  ASSERT_OK(catalog->set_grade(a, model::Grade::Good, std::nullopt));
  ASSERT_OK(catalog->set_grade(b, model::Grade::Good, std::nullopt));
  ASSERT_OK_AND_ASSIGN(GridChanges c, catalog->grid_changes(held, 100, false, held));
  EXPECT_EQ(row_ids(c), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(c.narrow, std::vector<std::int64_t>{a});
  // And a row change from now on is counted as one.
  ASSERT_OK_AND_ASSIGN(GridChanges later, catalog->grid_changes(0, 100, false));
  ASSERT_OK(catalog->update_analysis(a, traits::Analysis{}));
  ASSERT_OK_AND_ASSIGN(GridChanges after, catalog->grid_changes(later.upto, 100, false, later.upto));
  EXPECT_EQ(row_ids(after), std::vector<std::int64_t>{a});
  EXPECT_TRUE(after.narrow.empty());
}

// A catalogue whose triggers counted a label's change as the row's: at its
// next open a label given before reads as a change of the whole row, and
// one given from then on as one of the labels alone.
TEST(CatalogChanges, AnOlderCatalogueCountsItsEarlierLabelsAsWholeRows) {
  Older old;
  ASSERT_NO_FATAL_FAILURE(make_older({"label_seq"}, old));
  const std::int64_t a = old.a, b = old.b, held = old.held;
  {
    // As the build before kept it: no label_seq, a label numbered as the row.
    const RawDb raw(old.file);
    raw.exec(
        "CREATE TRIGGER changed_photo_labels_insert AFTER insert ON photo_labels BEGIN INSERT INTO photo_changes "
        "(photo_id, seq, gone, row_seq) VALUES (NEW.photo_id, (SELECT coalesce(max(seq), 0) + 1 FROM photo_changes), "
        "NOT EXISTS (SELECT 1 FROM photos WHERE id = NEW.photo_id), (SELECT coalesce(max(seq), 0) + 1 FROM photo_changes)) "
        "ON CONFLICT(photo_id) DO UPDATE SET seq = excluded.seq, gone = excluded.gone, row_seq = excluded.row_seq; END;");
    raw.exec("INSERT INTO photo_labels (photo_id, label_id, assigned_at) VALUES (" + std::to_string(b) + ", 3, 0)");
  }
  ASSERT_OK_AND_ASSIGN(auto catalog, Catalog::open(old.file));
  ASSERT_OK(catalog->set_photo_label(a, 3, true));
  ASSERT_OK_AND_ASSIGN(GridChanges c, catalog->grid_changes(held, 100, false, held));
  EXPECT_EQ(row_ids(c), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(c.narrow, std::vector<std::int64_t>{a});
  EXPECT_EQ(c.narrow_labels, std::vector<std::int64_t>{a});
  EXPECT_EQ(c.labels, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{a, 3}, {b, 3}}));
}

}  // namespace
}  // namespace lx_core::catalog
