/*
 * Checks the commands that record, clear, forget and report hand-set grades, through the
 * catalogue, where a verdict lives, and through the grade store, where the same grade becomes a
 * lesson to learn from. Tests send commands by name with JSON arguments, then read both sides back
 * with `verdict_of` and `lessons`. The grade store is process-wide, so a test opens a
 * `ScopedGradeStore` before it records or reads lessons. The learning tests fill the store with
 * generated gradings and compare the reply with what `grade_store::learned` itself returns. Later
 * tests cover the choice of notable terms and the forgetting of a deleted library's lessons.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../../lx-core/tests/taste_lessons.hpp"
#include "culling_fixture.hpp"
#include "lx_core/log.hpp"
#include "quillmere_lib/commands/grades.hpp"

namespace quillmere_lib::commands {
namespace {

namespace grade_store = lx_core::grade_store;
namespace json = lx_core::json;
using lx_core::model::Grade;
using lx_core::model::Verdict;
using testing::Library;
using testing::ScopedGradeStore;
using testing::ScopedSettings;

// Strips each stored call down to its `NewCall`, so that tests can compare lessons without the
// store's own bookkeeping. A failed read marks the test as failed but still returns an empty list,
// so a later size check may fail as well. The calls are moved out of a local result; the store
// itself is not changed.
std::vector<grade_store::NewCall> lessons() {
  auto stored = grade_store::store()->calls();
  EXPECT_TRUE(stored);
  std::vector<grade_store::NewCall> out;
  if (stored)
    for (auto& s : *stored) out.push_back(std::move(s.call));
  return out;
}

// Returns nothing when the photo has no verdict at all, which is how a test tells an ungraded
// photo from one with an automatic grade.
std::optional<Verdict> verdict_of(const Library& lib, std::int64_t id) {
  const auto verdicts = lib.catalog()->verdicts().value();
  for (const Verdict& v : verdicts)
    if (v.photo_id == id) return v;
  return std::nullopt;
}

// An empty grade leaves the key out, which is the form `clear_grade` is sent; `args(3, "good")`
// gives `{"photoId":3,"grade":"good"}`. The grade is pasted in without JSON escaping, so pass
// plain words without quotes or backslashes.
std::string args(std::int64_t id, std::string_view grade = {}) {
  std::string a = R"({"photoId":)" + std::to_string(id);
  if (!grade.empty()) a += R"(,"grade":")" + std::string(grade) + "\"";
  return a + "}";
}

// Lessons made here differ only in library and photo key, so a test that finds one left over can
// tell it by those two fields. The score agrees with the total in the breakdown.
grade_store::NewCall lesson_of(std::string library, std::string key) {
  grade_store::NewCall c;
  c.library = std::move(library);
  c.photo_key = std::move(key);
  c.score = 60.0f;
  c.auto_grade = Grade::Good;
  c.user = Grade::Good;
  c.breakdown_json = R"({"total":60.0,"base":65.0})";
  return c;
}

TEST(GradeCommands, SetGradeTeachesWhatTheApplicationWouldHaveSaidUntaught) {
  ScopedGradeStore store;
  Library lib;
  const std::int64_t id = lib.add_analysed("IMG_1", 6.0f, {0.6f, 0.8f});
  // Scored with a default configuration, and the lesson is later expected to hold exactly this
  // total and breakdown, although other thresholds are in the settings by then.
  const lx_core::grade::QualityScore score =
      lib.catalog()->get_photo(id).value().value().quality_score(lx_core::grade::ScoreConfig{});

  // Base score t with perfect at t + 5 and good at t − 20: the application
  // says good, the photographer says perfect.
  lx_core::settings::AppSettings s;
  // The thresholds hang on the photo's own total, so the automatic grade is Good whatever the
  // scoring formula yields: a total of 55 gives perfect at 60 and good at 35, and 55 lies between
  // them.
  s.perfect_score = score.total + 5.0f;
  s.good_score = score.total - 20.0f;
  ScopedSettings settings(s);
  // The tags are stored in the opposite order to the one the lesson must have: sunset at 0.9 comes
  // before beach at 0.7. Neither insertion order nor alphabetical order would pass.
  ASSERT_TRUE(lib.catalog()->set_tags(id, {{id, "beach", 0.7f, {}}, {id, "sunset", 0.9f, {}}}, {}));

  EXPECT_EQ(lib.call("set_grade", args(id, "perfect")), "null");
  EXPECT_EQ(verdict_of(lib, id), (Verdict{id, Grade::Perfect, true, std::nullopt}));
  auto taught = lessons();
  ASSERT_EQ(taught.size(), 1u);
  grade_store::NewCall want;
  want.library = "default";
  want.photo_key = "IMG_1";
  want.score = score.total;
  want.auto_grade = Grade::Good;
  want.user = Grade::Perfect;
  want.breakdown_json = json::to_text(score).value();
  want.tags = {"sunset", "beach"};
  want.embedding = {0.6f, 0.8f};
  // Compares the whole struct, so a field that `want` leaves at its default must be at its default
  // in the taught lesson too.
  EXPECT_EQ(taught[0], want);

  // Twice on one photo: one lesson, the later one.
  EXPECT_EQ(lib.call("set_grade", args(id, "poor")), "null");
  taught = lessons();
  ASSERT_EQ(taught.size(), 1u);
  EXPECT_EQ(taught[0].user, Grade::Poor);

  // A capitalised grade does not read; nothing changes.
  EXPECT_EQ(lib.call("set_grade", args(id, "Perfect")),
            "<failure: invalid args `grade` for command `set_grade`: unknown variant `Perfect`, expected one of "
            "`reject`, `poor`, `good`, `perfect`>");
  // Still the Poor of the call before, so the refused argument did not reach the catalogue.
  EXPECT_EQ(verdict_of(lib, id)->grade, Grade::Poor);

  // Not analysed: the grade stands and teaches nothing.
  const std::int64_t bare = lib.add({"IMG_2", std::nullopt, "/p/IMG_2.jpg"});
  EXPECT_EQ(lib.call("set_grade", args(bare, "good")), "null");
  EXPECT_EQ(verdict_of(lib, bare), (Verdict{bare, Grade::Good, true, std::nullopt}));
  EXPECT_EQ(lessons().size(), 1u);

  // No such photo: the catalogue refuses, nothing is taught.
  EXPECT_EQ(lib.call("set_grade", args(99, "good")), "<failure: database error: FOREIGN KEY constraint failed>");
  EXPECT_EQ(lessons().size(), 1u);
}

// Learned weights must not feed back into the lessons they are learned from. The store is filled
// until it has a taste of its own, then one more grade is set and its recorded score is compared
// with the total under the plain configuration.
TEST(GradeCommands, ALessonIsScoredWithoutWhatEarlierLessonsTaught) {
  ScopedGradeStore store;
  const lx_core::grade::ScoreConfig base;
  grade_store::testing::Taste taste;
  taste.hidden = {1.8f, 0.6f, 1.0f, 1.0f, 2.0f, 1.5f, 1.0f, 1.0f, 0.5f, 1.0f};
  for (const auto& c : grade_store::testing::graded_photos(300, taste, 21, base))
    ASSERT_TRUE(grade_store::store()->record(c.call));
  lx_core::settings::AppSettings s;
  s.learn_from_my_grades = true;
  ScopedSettings settings(s);

  Library lib;
  const std::int64_t id = lib.add_analysed("IMG_1", 7.5f);
  const auto photo = lib.catalog()->get_photo(id).value().value();
  const float untaught = photo.quality_score(base).total;
  // Guards against an empty success: if the learned configuration gave the same total as the plain
  // one, the final comparison would hold whichever of them the command used.
  ASSERT_NE(photo.quality_score(s.score_config_for(*photo.embedding)).total, untaught) << "nothing was learned";
  EXPECT_EQ(lib.call("set_grade", args(id, "good")), "null");
  const auto taught = lessons();
  // The command files its lesson under the active library, "default". The search finds the right
  // one only as long as the generated lessons bear another library name.
  const auto mine = std::find_if(taught.begin(), taught.end(), [](const auto& c) { return c.library == "default"; });
  ASSERT_NE(mine, taught.end());
  EXPECT_EQ(mine->score, untaught);
}

// Covers two ways a store can fail: not open at all, and open with its table gone. In both the
// verdict must still reach the catalogue and the command must still answer `null`, since teaching
// is secondary to grading.
TEST(GradeCommands, SetGradeWithoutAWorkingStoreStillGrades) {
  Library lib;
  const std::int64_t id = lib.add_analysed("IMG_1", 6.0f);
  {
    // The inner scope ends before the next store is opened, so the two do not overlap.
    ScopedGradeStore closed(false);
    EXPECT_EQ(lib.call("set_grade", args(id, "good")), "null");
    EXPECT_EQ(verdict_of(lib, id), (Verdict{id, Grade::Good, true, std::nullopt}));
  }
  ScopedGradeStore store;
  // A second connection to the same database file drops the table under the open store, so the
  // store's next write fails inside SQLite rather than at opening.
  ASSERT_TRUE(lx_core::sqlite::Connection::open(store.path()).value().execute("DROP TABLE grade_calls"));
  lx_core::log::ScopedCapture log;
  EXPECT_EQ(lib.call("set_grade", args(id, "reject")), "null");
  EXPECT_EQ(verdict_of(lib, id)->grade, Grade::Reject);
  EXPECT_TRUE(log->contains(lx_core::log::Level::Warn, "quillmere_lib::commands",
                            "this grade taught nothing: database error: no such table: grade_calls"));
}

TEST(GradeCommands, ClearGradeRestoresTheApplicationsGradeOrAFreshOneOrNothing) {
  ScopedGradeStore store;
  Library lib;
  const std::int64_t organised = lib.add_analysed("a", 6.0f);
  const std::int64_t unorganised = lib.add_analysed("b", 4.0f);
  const std::int64_t unmeasured = lib.add({"c", std::nullopt, "/p/c.jpg"});
  // The automatic verdict is stored before the hand-set grade, so there is something for
  // `clear_grade` to return to, reason text included.
  ASSERT_TRUE(lib.catalog()->apply_auto_verdicts({{organised, Grade::Poor, false, "kept 1 of 3"}}));
  for (std::int64_t id : {organised, unorganised, unmeasured})
    ASSERT_EQ(lib.call("set_grade", args(id, "perfect")), "null");
  ASSERT_TRUE(grade_store::store()->record(lesson_of("other", "b")));
  // Two lessons from the measured photos and one from the other library; the unmeasured photo was
  // graded too but taught nothing.
  ASSERT_EQ(lessons().size(), 3u);

  const auto b = lib.catalog()->get_photo(unorganised).value().value();
  // Works out the expected grade from the loaded settings rather than naming one, so the test does
  // not depend on where a photo of aesthetic 4.0 falls. Three lessons are far below the 60 that
  // learning needs, so the taste plays no part here.
  const auto config = lx_core::settings::AppSettings::load().organize_cfg().score_config_for(*b.embedding);
  const Grade fresh = lx_core::grade::auto_grade(b.quality_score(config).total, config);

  struct Case {
    std::int64_t id;
    std::string reply;
    std::optional<Verdict> after;
  };
  // The reply tells whether a grade remains after clearing. The unmeasured photo loses its verdict
  // and has nothing to be scored from, so it answers `false`, and so does an id that does not
  // exist.
  const Case cases[] = {
      {organised, "true", Verdict{organised, Grade::Poor, false, "kept 1 of 3"}},
      {unorganised, "true", Verdict{unorganised, fresh, false, std::nullopt}},
      {unmeasured, "false", std::nullopt},
      {99, "false", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib.call("clear_grade", args(c.id)), c.reply) << c.id;
    EXPECT_EQ(verdict_of(lib, c.id), c.after) << c.id;
  }
  // Their lessons are gone; another library's lesson of the same key stays.
  const auto left = lessons();
  // The survivor has the key "b", the same as the unorganised photo's, so removal must match on
  // library and key together.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].library, "other");
}

// The reply is the number of lessons removed, across libraries: two from "other" and one from
// "default" make 3, and a second call finds 0. A closed store counts as empty and answers 0 rather
// than failing.
TEST(GradeCommands, ForgetMyGradesEmptiesTheStoreOfEveryLibrary) {
  {
    ScopedGradeStore closed(false);
    Library lib;
    EXPECT_EQ(lib.call("forget_my_grades"), "0");
  }
  ScopedGradeStore store;
  Library lib;
  for (const char* key : {"1", "2"}) ASSERT_TRUE(grade_store::store()->record(lesson_of("other", key)));
  ASSERT_TRUE(grade_store::store()->record(lesson_of("default", "1")));
  EXPECT_EQ(lib.call("forget_my_grades"), "3");
  EXPECT_EQ(lib.call("forget_my_grades"), "0");
}

TEST(GradeLearning, AnEmptyOrClosedStoreHasLearnedNothing) {
  Library lib;
  {
    // No settings are put in place here, so the reply shows the default thresholds of 75 and 50.
    // The second half changes one of them to prove that thresholds come from the settings even
    // when the store is closed.
    ScopedGradeStore store;
    EXPECT_EQ(lib.call("grade_learning"),
              R"({"calls":0,"perfect_score":75.0,"good_score":50.0,"learned":null,"min_calls":60,"min_calls_terms":60})");
  }
  ScopedGradeStore closed(false);
  lx_core::settings::AppSettings s;
  s.perfect_score = 80.0f;
  ScopedSettings settings(s);
  EXPECT_EQ(lib.call("grade_learning"),
            R"({"calls":0,"perfect_score":80.0,"good_score":50.0,"learned":null,"min_calls":60,"min_calls_terms":60})");
}

// Forgetting empties the store but not the catalogue, and asking for `grade_learning` refills the
// store from the active library's hand-set grades. What belongs to another library does not come
// back.
TEST(GradeLearning, AfterForgettingTheActiveLibrarysGradesAreCopiedBack) {
  ScopedGradeStore store;
  Library lib;
  // Grades go straight into the catalogue, past the `set_grade` command, so none of them has
  // reached the store yet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lib.catalog()->set_grade(lib.add_analysed("k" + std::to_string(i), 5.0f),
                                                                   Grade::Good, std::nullopt));
  // Graded but never measured: no lesson.
  ASSERT_TRUE(lib.catalog()->set_grade(lib.add({"bare", std::nullopt, "/p/bare.jpg"}), Grade::Good, std::nullopt));
  // Graded by the organiser only: no lesson.
  ASSERT_TRUE(lib.catalog()->apply_auto_verdicts({{lib.add_analysed("auto", 5.0f), Grade::Poor, false, "blurred"}}));
  ASSERT_TRUE(grade_store::store()->record(lesson_of("other", "x")));
  // The count of 1 is the other library's lesson alone, which confirms that the catalogue grades
  // above had not been taught.
  EXPECT_EQ(lib.call("forget_my_grades"), "1");
  const json::Value reply = json::parse(lib.call("grade_learning")).value();
  EXPECT_EQ(json_text(*reply.find("calls")), "3");
  for (const auto& c : lessons()) EXPECT_EQ(c.library, "default");
  // Asked again with nothing new: the store is left as it is, so what it
  // learned stays cached.
  const std::uint64_t generation = grade_store::store()->generation();
  EXPECT_EQ(lib.call("grade_learning"), json_text(reply));
  EXPECT_EQ(grade_store::store()->generation(), generation);
}

// A reply's member as text.
std::string at(const json::Value& v, std::string_view key) {
  // A missing member reads as `<absent>`, which differs from a member that is present with the
  // value `null`; several checks below depend on that difference.
  const json::Value* m = v.find(key);
  return m ? json_text(*m) : "<absent>";
}

TEST(GradeLearning, ReportsKindsInTheStoresOrderWithTheirOwnTerms) {
  ScopedGradeStore store;
  const lx_core::grade::ScoreConfig base;
  grade_store::testing::Taste taste;
  // The two tastes pull apart on purpose: this one weighs the first term, aesthetic, at 2.2, while
  // the other weighs the fifth, exposure, at 2.5. Bringing them closer could leave the store with
  // a single kind to learn.
  taste.hidden = {2.2f, 1.0f, 1.0f, 1.0f, 0.3f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
  taste.odd = lx_core::grade::ScoreWeights{0.5f, 1.6f, 1.0f, 1.0f, 2.5f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  auto calls = grade_store::testing::graded_photos(320, taste, 25, base);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Odd positions become products and even ones street. The tag "2024" is on every photo, so it
    // cannot set a kind apart, and the kind is expected to be named by "product" alone.
    calls[i].call.tags = {i % 2 ? "product" : "street", "2024"};
    ASSERT_TRUE(grade_store::store()->record(calls[i].call));
  }
  const auto learned = grade_store::learned(base);
  // Stops here if fewer or more than two kinds were learned, since the checks below dereference
  // the weights and index both kinds.
  ASSERT_TRUE(learned && learned->weights && learned->weights->kinds.size() == 2);
  const grade_store::LearnedWeights& w = *learned->weights;

  Library lib;
  const json::Value reply = json::parse(lib.call("grade_learning")).value();
  EXPECT_EQ(at(reply, "calls"), "320");
  const json::Value& taste_reply = *reply.find("learned");
  EXPECT_EQ(at(taste_reply, "calls"), std::to_string(w.calls));
  EXPECT_EQ(at(taste_reply, "agreement"), json::to_text(w.agreement).value());
  EXPECT_EQ(at(taste_reply, "terms"), json::to_text(notable_terms(w.general)).value());
  const json::Value::Array& kinds = *taste_reply.find("kinds")->if_array();
  ASSERT_EQ(kinds.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(at(kinds[k], "tags"), json::to_text(w.kinds[k].tags).value());
    EXPECT_EQ(at(kinds[k], "calls"), std::to_string(w.kinds[k].calls));
    EXPECT_EQ(at(kinds[k], "agreement_before"), json::to_text(w.kinds[k].agreement_before).value());
    const std::string terms = at(kinds[k], "terms");
    EXPECT_EQ(terms, json::to_text(notable_terms(w.kinds[k].weights)).value());
    // Street photographs are graded on feeling, products on finish.
    const bool product = w.kinds[k].tags == std::vector<std::string>{"product"};
    // Searches for the start of a term's object in the JSON text, so the term must be listed, at
    // any place and with any weight. A term is listed only when it lies at least a tenth from 1.
    EXPECT_NE(terms.find(product ? R"({"name":"exposure")" : R"({"name":"aesthetic")"), std::string::npos) << terms;
  }
  // Whether offsets are learned from this data is left open; the reply must merely agree with the
  // store.
  if (learned->offsets) {
    EXPECT_NE(at(taste_reply, "offset"), "null");
  } else {
    EXPECT_EQ(at(taste_reply, "offset"), "null");
  }
}

// Offsets and weights are learned separately, so the reply must hold up when one is missing: the
// lists of terms and kinds are then empty, the agreement of the weights is null, and the offset
// carries its own agreement figures.
TEST(GradeLearning, OffsetsAloneLeaveTermsAndAgreementEmpty) {
  ScopedGradeStore store;
  const lx_core::grade::ScoreConfig base;
  grade_store::testing::Taste taste;
  taste.loved = 18.0f;
  for (const auto& c : grade_store::testing::graded_photos(110, taste, 23, base, 8))
    ASSERT_TRUE(grade_store::store()->record(c.call));
  const auto learned = grade_store::learned(base);
  // The data must yield offsets and no weights; a change to the generator or the learning that
  // alters this ends the test here instead of checking the wrong case.
  ASSERT_TRUE(learned && learned->offsets && !learned->weights);
  const grade_store::LearnedOffsets& o = *learned->offsets;

  Library lib;
  const json::Value reply = json::parse(lib.call("grade_learning")).value();
  const json::Value& t = *reply.find("learned");
  EXPECT_EQ(at(t, "calls"), "110");
  EXPECT_EQ(at(t, "terms"), "[]");
  EXPECT_EQ(at(t, "agreement"), "null");
  EXPECT_EQ(at(t, "agreement_before"), "null");
  EXPECT_EQ(at(t, "kinds"), "[]");
  const json::Value& offset = *t.find("offset");
  EXPECT_EQ(at(offset, "anchors"), "110");
  EXPECT_EQ(at(offset, "most"), json::to_text(o.most).value());
  EXPECT_EQ(at(offset, "least"), json::to_text(o.least).value());
  EXPECT_EQ(at(offset, "typical"), json::to_text(o.typical).value());
  EXPECT_EQ(at(offset, "agreement"), json::to_text(o.agreement).value());
  EXPECT_EQ(at(offset, "agreement_before"), json::to_text(o.agreement_before).value());
}

TEST(GradeLearning, NotableTermsAreThoseAtLeastATenthFromOneFurthestFirst) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    lx_core::grade::ScoreWeights weights;
    std::string terms;
  };
  // In the second case the distances are 0.5, 0.05, 0.25 and 0.25, so detail drops out and the two
  // equal ones follow aesthetic. The weights 1.1 and 0.9 also tie, so aesthetic stays ahead of
  // detail. In the last case faces, 1.5 away, comes before detail, which at 0.0 is 1.0 away and
  // still a valid weight.
  const Case cases[] = {
      {lx_core::grade::kUnitWeights, "[]"},
      // Exposure and focus lie equally far from 1 and keep the terms' order.
      {{1.5f, 1.05f, 1.0f, 1.0f, 0.75f, 1.25f, 1.0f, 1.0f, 1.0f, 1.0f},
       R"([{"name":"aesthetic","weight":1.5},{"name":"exposure","weight":0.75},{"name":"focus","weight":1.25}])"},
      {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.5f}, R"([{"name":"faces","weight":1.5}])"},
      // A tenth away counts, a little less does not.
      {{1.1f, 0.9f, 1.09f, 0.91f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
       R"([{"name":"aesthetic","weight":1.1},{"name":"detail","weight":0.9}])"},
      // Weights that are not numbers, or not finite, are left out.
      {{kNaN, 0.0f, kInf, -kInf, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 2.5f},
       R"([{"name":"faces","weight":2.5},{"name":"detail","weight":0.0}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(notable_terms(c.weights)).value(), c.terms);
}

TEST(GradeStoreWiring, DeletingALibraryForgetsItsLessonsAndNoOthers) {
  ScopedGradeStore store;
  Library lib;
  // The id is the name in lower case, and lessons are filed under that id, which is why the
  // records below say "trip" and "studio".
  ASSERT_NE(lib.call("create_library", R"({"name":"Trip"})").find(R"("id":"trip")"), std::string::npos);
  ASSERT_NE(lib.call("create_library", R"({"name":"Studio"})").find(R"("id":"studio")"), std::string::npos);
  for (const char* key : {"1", "2"}) ASSERT_TRUE(grade_store::store()->record(lesson_of("trip", key)));
  ASSERT_TRUE(grade_store::store()->record(lesson_of("default", "1")));
  ASSERT_TRUE(grade_store::store()->record(lesson_of("studio", "1")));
  {
    lx_core::log::ScopedCapture log;
    ASSERT_NE(lib.call("delete_library", R"({"id":"trip"})").find(R"("id":"studio")"), std::string::npos);
    EXPECT_TRUE(log->contains(lx_core::log::Level::Info, "quillmere_lib::state", "forgot 2 hand-set grade(s) from trip"));
  }
  std::vector<std::string> libraries;
  for (const auto& c : lessons()) libraries.push_back(c.library);
  // The comparison depends on order: "default" was recorded before "studio".
  EXPECT_EQ(libraries, (std::vector<std::string>{"default", "studio"}));

  // A store that fails does not keep the library.
  ASSERT_TRUE(lx_core::sqlite::Connection::open(store.path()).value().execute("DROP TABLE grade_calls"));
  lx_core::log::ScopedCapture log;
  ASSERT_NE(lib.call("delete_library", R"({"id":"studio"})").find(R"("id":"default")"), std::string::npos);
  EXPECT_TRUE(log->contains(lx_core::log::Level::Warn, "quillmere_lib::state",
                            "could not forget studio's grades: database error: no such table: grade_calls"));
  // The library is gone from the list although its lessons could not be removed; the failure shows
  // only as a warning in the log.
  EXPECT_EQ(lib.call("list_libraries").find("studio"), std::string::npos);
}

}  // namespace
}  // namespace quillmere_lib::commands
