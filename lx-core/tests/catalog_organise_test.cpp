// Edits, verdicts, groups, keywords and learned pairs over the records, and
// the all-or-nothing rule of every multi-row write.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_fixture.hpp"
#include "lx_core/log.hpp"

namespace lx_core::catalog {
namespace {

using model::Grade;
using testing::Fixture;

// Used both to store an edit and to state the expected one. With the last two arguments left out
// it is a user's edit with no key photograph, and ev is the one parameter that is set, so
// comparing whole edits also checks that the rest kept their defaults.
model::Edit edit_of(std::int64_t photo, float ev, model::EditSource source = model::EditSource::User,
                    std::optional<std::int64_t> key = std::nullopt) {
  model::Edit e;
  e.photo_id = photo;
  e.params.ev = ev;
  e.source = source;
  e.source_key_photo_id = key;
  return e;
}

// Leaves id, kind and parent as the model defaults them. The same helper builds scenes and bursts:
// the list a group is passed in decides its kind, and the store hands out its id.
model::Group group_of(std::vector<std::int64_t> members, std::optional<std::int64_t> key = std::nullopt) {
  model::Group g;
  g.members = std::move(members);
  g.key_photo_id = key;
  return g;
}

// ---- edits -------------------------------------------------------------------

TEST(CatalogEdits, StoringAgainReplacesTheRowAndReadsBackItsSource) {
  Fixture f;
  // The keys are chosen to match the ids: in a fresh fixture the photograph added first gets id 1
  // and the next 2. Tests here that name photographs by bare number depend on this order of
  // adding.
  for (const char* k : {"/1", "/2"}) f.add_photo(k);
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 0.5f)));
  // Key photograph 12 does not exist, yet the write must succeed: the key of an edit is a plain
  // number and not a checked reference, unlike the photo_id of the edit itself.
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 1.0f, model::EditSource::Propagated, 12)));
  ASSERT_OK_AND_ASSIGN(auto edit, f.catalog->get_edit(1));
  EXPECT_EQ(edit, edit_of(1, 1.0f, model::EditSource::Propagated, 12));
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM edits"), "1");
  ASSERT_OK_AND_ASSIGN(auto text, f.catalog->edit_json(1));
  EXPECT_EQ(text, edit_of(1, 1.0f).params.serialize().value());
  // 5 is no known source. Reading must fall back to User instead of failing or dropping the edit.
  f.raw().exec("UPDATE edits SET source = 5");
  ASSERT_OK_AND_ASSIGN(auto user, f.catalog->get_edit(1));
  EXPECT_EQ(user->source, model::EditSource::User);
  ASSERT_OK_AND_ASSIGN(auto none, f.catalog->get_edit(2));
  EXPECT_FALSE(none.has_value());
}

TEST(CatalogEdits, TextThatNoLongerReadsIsNoEditButStaysVerbatim) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 0.5f)));
  ASSERT_OK(f.catalog->set_edit(edit_of(3, 0.25f)));
  // Written past set_edit, which would not produce such text. The values are positional, so a
  // change to the columns of edits has to be carried over here.
  f.raw().exec("INSERT INTO edits VALUES (2, '{}', 0, NULL, 0)");
  // The capture has to stand before get_edit runs, because the warning is logged during that read.
  log::ScopedCapture cap;
  ASSERT_OK_AND_ASSIGN(auto bad, f.catalog->get_edit(2));
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", "photo 2: stored params_json"));
  // edit_json hands out the stored text without parsing it, so it still answers for a row get_edit
  // has just given up on.
  ASSERT_OK_AND_ASSIGN(auto text, f.catalog->edit_json(2));
  EXPECT_EQ(text, "{}");
  // One unreadable row must not fail the whole listing: photo 2 is left out, while 1 and 3 on
  // either side of it are still returned.
  ASSERT_OK_AND_ASSIGN(auto all, f.catalog->edits());
  std::set<std::int64_t> ids;
  for (const auto& e : all) ids.insert(e.photo_id);
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 3}));
}

TEST(CatalogEdits, FailuresStoreNothing) {
  Fixture f;
  f.add_photo("/1");
  // The parameters are valid here, so the missing photograph 42 is the one thing that can make the
  // write fail.
  auto unknown = f.catalog->set_edit(edit_of(42, 0.0f));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "database error: FOREIGN KEY constraint failed");
  // Photo 1 exists, so this failure comes from turning the parameters into JSON, which has no NaN.
  // The error kind tells it apart from the database error above.
  auto nan = f.catalog->set_edit(edit_of(1, std::nanf("")));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind(), Error::Kind::Json);
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM edits"), "0");
}

TEST(CatalogEdits, ExportStaysCurrentForTheSameValuesAndNotForAChangedOne) {
  Fixture f;
  f.add_photo("/1");
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 0.5f)));
  ASSERT_OK_AND_ASSIGN(auto text, f.catalog->edit_json(1));
  ASSERT_OK(f.catalog->record_export(1, text));
  // Storing the edit anew replaces its row, but equal values give the same text as the one
  // recorded with the export, so the export still counts as current.
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 0.5f)));
  ASSERT_OK_AND_ASSIGN(auto same, f.catalog->exported_current());
  EXPECT_EQ(same, (std::set<std::int64_t>{1}));
  ASSERT_OK(f.catalog->set_edit(edit_of(1, 0.75f)));
  ASSERT_OK_AND_ASSIGN(auto changed, f.catalog->exported_current());
  EXPECT_TRUE(changed.empty());
}

// ---- verdicts ----------------------------------------------------------------

std::vector<std::string> verdict_rows(const Fixture& f) {
  // Each row comes back as one string, its columns joined by a bar and NULL spelled out.
  // "1|3|3|1|NULL|1|soft" is photo 1, state 3, grade 3, set by hand, no reason, with automatic
  // grade 1 and reason soft beneath.
  return f.raw().rows("SELECT photo_id, state, grade, by_user, reason, auto_grade, auto_reason FROM verdicts "
                      "ORDER BY photo_id");
}

TEST(CatalogVerdicts, HandGradeKeepsTheAutomaticOneBeneathAndClearingBringsItBack) {
  Fixture f;
  f.add_photo("/1");
  ASSERT_OK(f.catalog->apply_auto_verdicts({model::Verdict{1, Grade::Poor, false, "soft"}}));
  // Grade, state, by_user and reason are overwritten, so the missing reason becomes NULL instead
  // of keeping "soft". The automatic pair is left alone, and clear_grade later copies it back.
  ASSERT_OK(f.catalog->set_grade(1, Grade::Perfect, std::nullopt));
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|3|3|1|NULL|1|soft"}));
  ASSERT_OK_AND_ASSIGN(bool kept, f.catalog->clear_grade(1, std::nullopt));
  EXPECT_TRUE(kept);
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|1|1|0|soft|1|soft"}));
}

TEST(CatalogVerdicts, ClearingWithoutAnAutomaticGradeDeletesOrStoresTheFallback) {
  struct Case {
    // False runs clear_grade on a photograph that has no verdict row at all, which must work as
    // well as clearing a grade set by hand.
    bool hand_set_first;
    std::optional<Grade> fallback;
    // What clear_grade returns: whether the photograph still has a verdict row afterwards.
    bool row_after;
    std::vector<std::string> rows;
  };
  // A fallback is stored as an automatic verdict: Good gives 2 in state, grade and auto_grade,
  // with by_user 0. The hand-written reason "mine" does not survive in either case that sets it.
  const Case cases[] = {
      {true, std::nullopt, false, {}},
      {true, Grade::Good, true, {"1|2|2|0|NULL|2|NULL"}},
      {false, std::nullopt, false, {}},
      {false, Grade::Reject, true, {"1|0|0|0|NULL|0|NULL"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.add_photo("/1");
    if (c.hand_set_first) ASSERT_OK(f.catalog->set_grade(1, Grade::Perfect, "mine"));
    ASSERT_OK_AND_ASSIGN(bool row, f.catalog->clear_grade(1, c.fallback));
    EXPECT_EQ(row, c.row_after);
    EXPECT_EQ(verdict_rows(f), c.rows);
  }
}

TEST(CatalogVerdicts, AutomaticVerdictsReplaceOnlyTheOrganisersRows) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  ASSERT_OK(f.catalog->apply_auto_verdicts({{1, Grade::Good, false, "a"}, {2, Grade::Reject, false, "dup"}}));
  ASSERT_OK(f.catalog->set_grade(1, Grade::Reject, "no"));
  // Photo 3 twice: the first verdict's grade, the second's automatic grade.
  ASSERT_OK(f.catalog->apply_auto_verdicts(
      {{1, Grade::Perfect, true, "best"}, {3, Grade::Poor, false, "first"}, {3, Grade::Perfect, false, "second"}}));
  // Photo 1 keeps its hand grade 0 and reason "no", and takes just the automatic pair 3 and
  // "best", even though the verdict came flagged as set by the user. Photo 2 was not in the list,
  // so its automatic row is gone.
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|0|0|1|no|3|best", "3|1|1|0|first|3|second"}));
  // An empty run still clears the organiser's rows, here photo 3. The hand-set row stays,
  // including the automatic grade it holds beneath.
  ASSERT_OK(f.catalog->apply_auto_verdicts({}));
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|0|0|1|no|3|best"}));
  // Photo 2 could be stored, photo 99 cannot. The valid verdict comes first so that a write which
  // kept partial results would leave a row for 2.
  auto unknown = f.catalog->apply_auto_verdicts({{2, Grade::Good, false, {}}, {99, Grade::Good, false, {}}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|0|0|1|no|3|best"}));
}

TEST(CatalogVerdicts, ANewRunReplacesTheOrganisersRowsWholeAndDropsThoseItLeavesOut) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  ASSERT_OK(f.catalog->apply_auto_verdicts(
      {{1, Grade::Good, false, "a"}, {2, Grade::Poor, false, "b"}, {3, Grade::Perfect, false, "c"}}));
  ASSERT_OK(f.catalog->set_grade(2, Grade::Perfect, std::nullopt));
  // Given out of photo order, and without a reason for 1: the old "a" must become NULL, since a
  // run replaces the row and does not merge into it. Photo 3 is left out and loses its row; photo
  // 2 changes beneath its hand grade.
  ASSERT_OK(f.catalog->apply_auto_verdicts({{2, Grade::Good, false, "kept 2 of 3"}, {1, Grade::Reject, false, std::nullopt}}));
  EXPECT_EQ(verdict_rows(f), (std::vector<std::string>{"1|0|0|0|NULL|0|NULL", "2|3|3|1|NULL|2|kept 2 of 3"}));
}

TEST(CatalogVerdicts, StoredGradesOutsideTheScaleListAsGood) {
  Fixture f;
  f.add_photo("/1");
  f.add_photo("/2");
  // Grade 7 lies outside the scale and reads as Good, while 0 is a real grade, Reject, and must
  // not be caught by the fallback. A by_user of 3 counts as true like any nonzero value.
  f.raw().exec("INSERT INTO verdicts (photo_id, state, grade, by_user, reason) VALUES (1, 7, 7, 3, NULL), "
               "(2, 0, 0, 0, 'r')");
  ASSERT_OK_AND_ASSIGN(auto all, f.catalog->verdicts());
  // Keyed by photograph because the test does not depend on the order in which verdicts() lists
  // them.
  std::map<std::int64_t, model::Verdict> by_id;
  for (const auto& v : all) by_id[v.photo_id] = v;
  EXPECT_EQ(by_id[1], (model::Verdict{1, Grade::Good, true, std::nullopt}));
  EXPECT_EQ(by_id[2], (model::Verdict{2, Grade::Reject, false, "r"}));
}

// One photograph's verdict is the row `verdicts` holds for it, whoever set
// it; a photograph without a row has none, whatever its neighbours hold.
TEST(CatalogVerdicts, OnePhotographsVerdictIsItsOwnRowOrNone) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3", "/4"}) f.add_photo(k);
  // The rows cover the different origins: 1 is automatic, 3 is set by hand over an automatic
  // grade, 4 holds values outside the scale. Photo 2 has no row.
  ASSERT_OK(f.catalog->apply_auto_verdicts({{1, Grade::Good, false, "sharp"}, {3, Grade::Poor, false, std::nullopt}}));
  ASSERT_OK(f.catalog->set_grade(3, Grade::Perfect, "mine"));
  f.raw().exec("INSERT INTO verdicts (photo_id, state, grade, by_user, reason) VALUES (4, 7, 7, 3, NULL)");
  ASSERT_OK_AND_ASSIGN(auto all, f.catalog->verdicts());
  std::map<std::int64_t, model::Verdict> by_id;
  for (const auto& v : all) by_id[v.photo_id] = v;
  // 99 is no photograph at all. Like photo 2 it must give an empty result, not an error.
  for (const std::int64_t id : {1, 2, 3, 4, 99}) {
    ASSERT_OK_AND_ASSIGN(auto one, f.catalog->verdict(id));
    const auto row = by_id.find(id);
    if (row == by_id.end()) {
      EXPECT_FALSE(one.has_value()) << id;
    } else {
      ASSERT_TRUE(one.has_value()) << id;
      EXPECT_EQ(*one, row->second) << id;
    }
  }
  ASSERT_OK_AND_ASSIGN(auto mine, f.catalog->verdict(3));
  EXPECT_EQ(mine, (model::Verdict{3, Grade::Perfect, true, "mine"}));
  ASSERT_OK(f.catalog->clear_grade(3, std::nullopt));
  ASSERT_OK_AND_ASSIGN(auto cleared, f.catalog->verdict(3));
  EXPECT_EQ(cleared, (model::Verdict{3, Grade::Poor, false, std::nullopt}));
}

// ---- groups ------------------------------------------------------------------

TEST(CatalogGroups, ReplaceStoresScenesThenBurstsWithTheirParentsAndRanks) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3", "/4"}) f.add_photo(k);
  EXPECT_FALSE(f.catalog->replace_organization({group_of({9})}, {}).has_value());  // no photo 9
  // The number beside a burst is an index into the scene list of the same call, not a group id. 0
  // means the scene with members 4, 2, 3; 5 is past the two scenes given and is stored as no
  // parent, without failing the call.
  ASSERT_OK(f.catalog->replace_organization({group_of({4, 2, 3}, 2), group_of({1})},
                                            {{group_of({3, 2}, 3), 0}, {group_of({1}), 5}, {group_of({4}), std::nullopt}}));
  ASSERT_OK_AND_ASSIGN(auto scenes, f.catalog->groups(model::kGroupScene));
  ASSERT_EQ(scenes.size(), 2u);
  // Neither sorted nor led by the key photograph: members come back in the order given, which the
  // stored rank preserves.
  EXPECT_EQ(scenes[0].members, (std::vector<std::int64_t>{4, 2, 3}));
  EXPECT_EQ(scenes[0].key_photo_id, 2);
  ASSERT_OK_AND_ASSIGN(auto bursts, f.catalog->groups(model::kGroupBurst));
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_TRUE(bursts[0].id < bursts[1].id && bursts[1].id < bursts[2].id);
  EXPECT_EQ(bursts[0], (model::Group{bursts[0].id, model::kGroupBurst, 3, scenes[0].id, {3, 2}}));
  EXPECT_EQ(bursts[1].parent_group_id, std::nullopt);  // index past the scenes
  EXPECT_EQ(bursts[2].parent_group_id, std::nullopt);
  ASSERT_OK(f.catalog->replace_organization({}, {}));
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM groups"), "0");
}

// Groups and their members in one list, the member rows padded with NULL to four columns. Group
// ids are included, so a comparison also notices groups that were stored anew under other ids.
constexpr std::string_view kGroupRows =
    "SELECT id, kind, key_photo_id, parent_group_id FROM groups "
    "UNION ALL SELECT group_id, photo_id, rank, NULL FROM group_members";

TEST(CatalogGroups, DuplicateMemberFailsAndKeepsThePreviousOrganisation) {
  Fixture f;
  for (const char* k : {"/1", "/2"}) f.add_photo(k);
  ASSERT_OK(f.catalog->replace_organization({group_of({1, 2}, 1)}, {}));
  const auto before = f.raw().rows(kGroupRows);
  // Photo 2 appears twice in one group. By the time the second is refused the old organisation may
  // already be deleted, so the comparison below shows that the deletion is undone too.
  auto dup = f.catalog->replace_organization({group_of({2, 1, 2})}, {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(),
            "database error: UNIQUE constraint failed: group_members.group_id, group_members.photo_id");
  EXPECT_EQ(f.raw().rows(kGroupRows), before);
  auto bad_key = f.catalog->replace_organization({group_of({1}, 77)}, {});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(f.raw().rows(kGroupRows), before);
}

TEST(CatalogGroups, ReferencesToPhotosAreCheckedAndTheKeysStayEnforcedAfterwards) {
  Fixture f;
  for (const char* k : {"/1", "/2", "/3"}) f.add_photo(k);
  ASSERT_OK(f.catalog->replace_organization({group_of({1, 2}, 1), group_of({3}, 3)}, {{group_of({2, 1}, 2), 0}}));
  const auto before = f.raw().rows(kGroupRows);
  struct Case {
    const char* what;
    std::vector<model::Group> scenes;
    std::vector<std::pair<model::Group, std::optional<std::size_t>>> bursts;
  };
  // Photographs 1 to 3 exist, so each case holds exactly one dangling reference, 4 or 5. The burst
  // cases have a valid scene before it, which must not remain stored.
  const Case cases[] = {
      {"scene member", {group_of({1, 4})}, {}},
      {"scene key", {group_of({1}, 4)}, {}},
      {"burst member", {group_of({1, 2})}, {{group_of({2, 5}), 0}}},
      {"burst key", {group_of({1, 2})}, {{group_of({2}, 5), 0}}},
  };
  for (const Case& c : cases) {
    auto r = f.catalog->replace_organization(c.scenes, c.bursts);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), "database error: FOREIGN KEY constraint failed") << c.what;
    EXPECT_EQ(f.raw().rows(kGroupRows), before) << c.what;
  }
  // Whatever the write did, the catalogue's connection enforces the keys again.
  EXPECT_FALSE(f.catalog->set_grade(99, Grade::Good, std::nullopt).has_value());
  ASSERT_OK(f.catalog->replace_organization({group_of({3, 1}, 3)}, {{group_of({1, 3}, 1), 0}}));
  EXPECT_FALSE(f.catalog->set_photo_label(99, 1, true).has_value());
  EXPECT_TRUE(f.raw().rows("PRAGMA foreign_key_check").empty());
  // Photo 1 is a member of both stored groups and the key of the burst, so removing it has to deal
  // with references of either sort.
  const std::int64_t removed[] = {1};
  ASSERT_OK_AND_ASSIGN(std::int64_t gone, f.catalog->remove_photos(removed));
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(f.raw().rows("PRAGMA foreign_key_check").empty());
}

TEST(CatalogGroups, WithoutScenesEveryPhotoIsItsOwnSingletonInPhotoOrder) {
  Fixture f;
  ASSERT_OK_AND_ASSIGN(auto empty, f.catalog->scenes_or_singletons());
  EXPECT_TRUE(empty.empty());
  f.add_photo("/1", 20);
  f.add_photo("/2", 10);
  ASSERT_OK_AND_ASSIGN(auto singles, f.catalog->scenes_or_singletons());
  // Photo 2 comes first because its 10 sorts before the 20 of photo 1. A singleton's id is the
  // negated photo id, which keeps it apart from the positive ids of stored groups, and the
  // photograph is its own key.
  EXPECT_EQ(singles, (std::vector<model::Group>{{-2, model::kGroupScene, 2, std::nullopt, {2}},
                                                {-1, model::kGroupScene, 1, std::nullopt, {1}}}));
  ASSERT_OK(f.catalog->replace_organization({group_of({1, 2})}, {{group_of({1}), 0}}));
  ASSERT_OK_AND_ASSIGN(auto scenes, f.catalog->scenes_or_singletons());
  // The burst stored alongside is not listed, and the singletons disappear as soon as a scene
  // exists.
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].members, (std::vector<std::int64_t>{1, 2}));
}

// ---- keywords and learned pairs ----------------------------------------------

std::vector<std::string> tag_rows(const Fixture& f) {
  return f.raw().rows("SELECT photo_id, tag, confidence, source FROM tags ORDER BY photo_id, tag");
}

TEST(CatalogTags, EachSourceIsReplacedWithoutTouchingTheOther) {
  using model::TagSource;
  Fixture f;
  f.add_photo("/1");
  // The record for "dog" names photo 99, but the row lands under photo 1: the photograph passed to
  // set_tags decides, not the one inside the record.
  ASSERT_OK(f.catalog->set_tags(1, {{99, "dog", 0.3f, TagSource::Local}, {1, "tree", 0.4f, TagSource::Local}},
                                TagSource::Local));
  ASSERT_OK(f.catalog->set_tags(1, {{1, "sky", 0.7f, TagSource::Cloud}, {1, "dog", 0.9f, TagSource::Cloud}},
                                TagSource::Cloud));
  // A photograph has one row per text, so the cloud's "dog" takes over the local row, confidence
  // and source included. The local "tree" is untouched.
  EXPECT_EQ(tag_rows(f), (std::vector<std::string>{"1|dog|0.900000|1", "1|sky|0.700000|1", "1|tree|0.400000|0"}));
  // dog now belongs to the cloud and survives a local replacement.
  ASSERT_OK(f.catalog->set_tags(1, {}, TagSource::Local));
  EXPECT_EQ(tag_rows(f), (std::vector<std::string>{"1|dog|0.900000|1", "1|sky|0.700000|1"}));
  ASSERT_OK_AND_ASSIGN(auto tags, f.catalog->tags(1));
  EXPECT_EQ(tags, (std::vector<model::Tag>{{1, "dog", 0.9f, TagSource::Cloud}, {1, "sky", 0.7f, TagSource::Cloud}}));
  ASSERT_OK_AND_ASSIGN(auto cloud, f.catalog->photos_with_tags(TagSource::Cloud));
  EXPECT_EQ(cloud, (std::set<std::int64_t>{1}));
  ASSERT_OK_AND_ASSIGN(auto local, f.catalog->photos_with_tags(TagSource::Local));
  EXPECT_TRUE(local.empty());
  // Of two records with one text the later wins; an unknown photograph rolls all back.
  ASSERT_OK(f.catalog->set_tags(1, {{1, "a", 0.1f, TagSource::Local}, {1, "a", 0.2f, TagSource::Local}},
                                TagSource::Local));
  EXPECT_EQ(f.raw().one("SELECT confidence FROM tags WHERE tag = 'a'"), "0.200000");
  EXPECT_FALSE(f.catalog->set_tags(2, {{2, "x", 1.0f, TagSource::Local}}, TagSource::Local).has_value());
  EXPECT_EQ(tag_rows(f).size(), 3u);
}

TEST(CatalogTags, KeywordsComeMostConfidentFirst) {
  Fixture f;
  f.add_photo("/1");
  // Source 5 is unknown and reads as Local. The rows go in as 0.4, 0.9, 0.7, so neither insertion
  // order nor the alphabet would give the expected b, c, a.
  f.raw().exec("INSERT INTO tags VALUES (1, 'a', 0.4, 0), (1, 'b', 0.9, 5), (1, 'c', 0.7, 1)");
  ASSERT_OK_AND_ASSIGN(auto tags, f.catalog->tags(1));
  EXPECT_EQ(tags, (std::vector<model::Tag>{{1, "b", 0.9f, model::TagSource::Local},
                                           {1, "c", 0.7f, model::TagSource::Cloud},
                                           {1, "a", 0.4f, model::TagSource::Local}}));
}

TEST(CatalogLearnedPairs, ListedUnreliableFirstThenWorstFitAndCleared) {
  Fixture f;
  f.raw().exec("INSERT INTO learned_pairs (id, source_path, finished_path, reliable, rmse, record_json, learned_at) "
               "VALUES (1, 's1', 'f1', 1, 0.2, '{}', 5), (2, 's2', 'f2', 0, 0.1, 'r', NULL), "
               "(3, 's3', 'f3', 0, 0.5, 'q', 'late')");
  ASSERT_OK_AND_ASSIGN(auto pairs, f.catalog->list_learned_pairs());
  // Pairs 3 and 2 are unreliable and precede 1; between them the larger rmse, 0.5 against 0.1,
  // goes first. A learned_at that is NULL or text reads as 0.
  EXPECT_EQ(pairs, (std::vector<model::LearnedPair>{{3, "s3", "f3", false, 0.5f, "q", 0},
                                                    {2, "s2", "f2", false, 0.1f, "r", 0},
                                                    {1, "s1", "f1", true, 0.2f, "{}", 5}}));
  // Text in reliable fails the whole listing, unlike text in learned_at. Clearing must still work
  // with such a row present.
  f.raw().exec("UPDATE learned_pairs SET reliable = 'yes' WHERE id = 1");
  EXPECT_FALSE(f.catalog->list_learned_pairs().has_value());
  ASSERT_OK(f.catalog->clear_learned_pairs());
  EXPECT_EQ(f.raw().one("SELECT count(*) FROM learned_pairs"), "0");
}

// ---- all or nothing ----------------------------------------------------------

// Every table's rows, for comparing a whole catalogue before and after.
std::vector<std::string> everything(const testing::RawDb& db) {
  std::vector<std::string> out;
  for (const char* t : {"photos", "groups", "group_members", "verdicts", "edits", "exports", "tags",
                        "learned_pairs", "photo_labels", "settings"}) {
    // Sorting by the first two columns makes two snapshots comparable, and needs at least two
    // columns in each table named above. The inner parentheses matter: t and "|" are both
    // character pointers and cannot be added to each other.
    for (auto& r : db.rows(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2")) out.push_back(t + ("|" + r));
  }
  return out;
}

TEST(CatalogFaults, AMultiRowWriteFailingAtAnyWriteLeavesTheCatalogueAsItWas) {
  using Op = std::function<Result<void>(Catalog&)>;
  // Each operation is wrapped to return Result<void>, so those that report a value drop it and
  // pass on just the error. Each must change something in the rows seeded below, or the final
  // comparison fails.
  const std::pair<const char*, Op> ops[] = {
      {"apply_auto_verdicts",
       [](Catalog& c) { return c.apply_auto_verdicts({{1, Grade::Reject, false, "x"}, {2, Grade::Perfect, false, {}}}); }},
      {"replace_organization",
       [](Catalog& c) { return c.replace_organization({group_of({1, 2}, 1)}, {{group_of({2}), 0}}); }},
      {"set_tags",
       [](Catalog& c) {
         return c.set_tags(1, {{1, "new", 1.0f, model::TagSource::Local}, {1, "old", 0.1f, model::TagSource::Local}},
                           model::TagSource::Local);
       }},
      {"remove_photos",
       [](Catalog& c) -> Result<void> {
         const std::int64_t ids[] = {2, 1};
         auto r = c.remove_photos(ids);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"relocate",
       [](Catalog& c) -> Result<void> {
         auto r = c.relocate("/p", "/q");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [name, op] : ops) {
    // Fails the first write, then the second, and so on until the operation finishes before the
    // fault is reached. With three writes, rounds 1 to 3 fail and round 4 succeeds and ends the
    // loop, so the number of writes need not be known here.
    for (std::uint64_t nth = 1;; ++nth) {
      // A new catalogue each round, so that each attempt starts from the same rows and none sees
      // the effects of another.
      Fixture f;
      f.add_photo("/1");
      f.add_photo("/2");
      // Gives the operations existing rows to delete or replace: a scene with a burst under it, an
      // automatic and a hand-set verdict, a local and a cloud keyword, and an edit.
      f.raw().exec(R"sql(
        INSERT INTO groups VALUES (1, 1, 2, NULL), (2, 0, NULL, 1);
        INSERT INTO group_members VALUES (1, 1, 0), (1, 2, 1), (2, 2, 0);
        INSERT INTO verdicts (photo_id, state, grade, by_user, auto_grade) VALUES (1, 0, 0, 0, 0), (2, 3, 3, 1, 2);
        INSERT INTO tags VALUES (1, 'old', 0.5, 0), (2, 'x', 0.5, 1);
        INSERT INTO edits VALUES (1, '{}', 0, NULL, 0);
      )sql");
      const auto before = everything(f.raw());
      bool fired = false;
      {
        // Lives just as long as the operation, so that reopening the catalogue and reading the
        // tables afterwards are not hit by the fault.
        sqlite::ScopedWriteFault fault(nth);
        auto r = op(*f.catalog);
        fired = fault.fired();
        // Checked both ways: a failed write must be reported, and without one the operation must
        // succeed.
        EXPECT_EQ(r.has_value(), !fired) << name << " at write " << nth;
      }
      if (!fired) {
        EXPECT_GT(nth, 2u) << name;  // the operation wrote more than once
        // Guards against an operation that does nothing, for which the unchanged-rows check would
        // pass without proving anything.
        EXPECT_NE(everything(f.raw()), before) << name;
        break;
      }
      // Closing the catalogue and opening the file again shows that the old rows are what the file
      // holds, and that a failed write leaves a catalogue which still opens.
      f.catalog.reset();
      ASSERT_OK_AND_ASSIGN(auto reopened, Catalog::open(f.file));
      EXPECT_EQ(everything(f.raw()), before) << name << " failed at write " << nth;
    }
  }
}

}  // namespace
}  // namespace lx_core::catalog
