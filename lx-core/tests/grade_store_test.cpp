/*
 * The tests cover the store of hand-given grades, called lessons, and what is learned from them.
 * Lessons are written under a library and a photo key, then checked both through the store and
 * through a second, raw connection to the same database file. The store's generation number rises
 * when lessons change, and its learned result must be worked out afresh after such a change. The
 * learning tests make up graders with known hidden tastes, fit weights, offsets and kinds to their
 * grades, and pass these to the organiser's configuration to see that they act on single photos.
 */
#include "lx_core/grade_store.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "lx_core/log.hpp"
#include "organize_shoot.hpp"
#include "taste_lessons.hpp"

namespace lx_core::grade_store {
namespace {

using catalog::testing::RawDb;
using catalog::testing::TempDir;
using model::Grade;
using testing::graded_photos;
using testing::Taste;

// A failure to open is recorded here and a null pointer returned, because ASSERT cannot be used in
// a function that returns a value. Callers must check the pointer. They also declare the folder
// before the store, so that the store closes before the folder is removed.
std::unique_ptr<GradeStore> open_store(const TempDir& dir) {
  auto s = GradeStore::open(dir.path() / kFileName);
  EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
  return s ? std::move(*s) : nullptr;
}

// The embedding and tags are fixed so that tests can compare the stored bytes and text literally.
NewCall lesson(std::string library, std::string key, Grade user) {
  NewCall c;
  c.library = std::move(library);
  c.photo_key = std::move(key);
  c.score = 61.5f;
  c.auto_grade = Grade::Good;
  c.user = user;
  c.breakdown_json = R"({"total":61.5,"base":65.0})";
  c.tags = {"beach", "sunset"};
  c.embedding = {1.0f, -2.5f};
  return c;
}

TEST(GradeStore, RecordsOneRowPerPhotoWithTheColumnsAsStored) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  // Taken in whole seconds, as the column is, so a row written within the same second still
  // passes.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(store->record(lesson("lib-a", "IMG_1", Grade::Poor)));
  ASSERT_TRUE(store->record(lesson("lib-a", "IMG_1", Grade::Perfect)));  // replaces
  NewCall bare = lesson("lib-a", "IMG_2", Grade::Good);
  bare.auto_grade.reset();
  bare.tags.clear();
  bare.embedding.clear();
  ASSERT_TRUE(store->record(bare));
  ASSERT_TRUE(store->record(lesson("lib-b", "IMG_1", Grade::Good)));
  EXPECT_EQ(*store->count(), 3);

  // A second connection shows the columns as they lie in the file, independent of how the store
  // decodes them.
  RawDb raw(dir.path() / kFileName);
  // Grades are stored as numbers; in these tests Poor is 1, Good 2 and Perfect 3. A 3 here means
  // the second record replaced the first.
  EXPECT_EQ(raw.column("SELECT user FROM grade_calls WHERE library = 'lib-a' AND photo_key = 'IMG_1'"),
            (std::vector<std::string>{"3"}));
  // The middle row is the bare lesson: no tags are stored as an empty string, while a missing
  // embedding and automatic grade are NULL below.
  EXPECT_EQ(raw.column("SELECT tags FROM grade_calls ORDER BY library, photo_key"),
            (std::vector<std::string>{"beach,sunset", "", "beach,sunset"}));
  // Floats are stored as little-endian bytes: 1.0 is 3F800000, written 0000803F, and -2.5 is
  // C0200000, written 000020C0. quote() is needed to tell NULL from an empty value.
  EXPECT_EQ(raw.column("SELECT quote(embedding) FROM grade_calls ORDER BY library, photo_key"),
            (std::vector<std::string>{"X'0000803F000020C0'", "NULL", "X'0000803F000020C0'"}));
  EXPECT_EQ(raw.column("SELECT quote(auto) FROM grade_calls ORDER BY library, photo_key"),
            (std::vector<std::string>{"2", "NULL", "2"}));
  const auto at = raw.column("SELECT at FROM grade_calls WHERE photo_key = 'IMG_2'");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(std::stoll(at[0]), before);

  auto calls = store->calls();
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 3u);
  // Rows come back ordered by library and then by key, which the indexes here rely on.
  EXPECT_EQ((*calls)[0].call, lesson("lib-a", "IMG_1", Grade::Perfect));
  EXPECT_EQ((*calls)[1].call, bare);
}

TEST(GradeStore, ForgetClearAndForgetLibraryDeleteWhatTheySay) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  for (const char* lib : {"a", "b"}) {
    for (const char* key : {"1", "2", "3"}) ASSERT_TRUE(store->record(lesson(lib, key, Grade::Good)));
  }
  const std::uint64_t g0 = store->generation();
  ASSERT_TRUE(store->forget("a", "2"));
  // Forgetting an unknown key succeeds and removes nothing, so six lessons become five and not
  // four.
  ASSERT_TRUE(store->forget("a", "no such key"));
  EXPECT_EQ(*store->count(), 5);
  // The result is the number of rows deleted; lessons 1 and 3 of library "a" remain.
  EXPECT_EQ(*store->forget_library("b"), 3u);
  EXPECT_EQ(*store->count(), 2);
  EXPECT_GT(store->generation(), g0);
  EXPECT_EQ(*store->clear(), 2u);
  // Clearing an empty store is a success that reports 0.
  EXPECT_EQ(*store->clear(), 0u);
  EXPECT_EQ(*store->count(), 0);
}

// A catalogue whose opening moved its pair keys leaves the hand-graded
// photographs' old and new keys; their lessons follow them once.
TEST(GradeStore, LessonsFollowTheKeysACataloguesOpeningMoved) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->record(lesson("lib-a", "/img_0042", Grade::Perfect)));
  ASSERT_TRUE(store->record(lesson("lib-a", "/img_0044", Grade::Poor)));
  ASSERT_TRUE(store->record(lesson("lib-a", "/c/card1/img_0044", Grade::Good)));  // gives way
  ASSERT_TRUE(store->record(lesson("lib-b", "/img_0042", Grade::Good)));          // another library's
  catalog::testing::Fixture f;
  // The setting holds a JSON list of pairs, old key first and new key second.
  ASSERT_TRUE(f.catalog->set_setting(catalog::kRekeyedGradesKey,
                                     R"([["/img_0042","/c/card1/img_0042"],["/img_0044","/c/card1/img_0044"]])"));
  const auto generation = store->generation();
  ASSERT_TRUE(follow_rekeyed_grades(*store, *f.catalog, "lib-a"));
  RawDb raw(dir.path() / kFileName);
  // The moved Poor, 1, has replaced the Good that already stood under the new key of img_0044. The
  // lesson of lib-b keeps its old key, since only the named library is followed.
  const auto rows = std::vector<std::string>{"lib-a|/c/card1/img_0042|3", "lib-a|/c/card1/img_0044|1",
                                             "lib-b|/img_0042|2"};
  EXPECT_EQ(raw.rows("SELECT library, photo_key, user FROM grade_calls ORDER BY library, photo_key"), rows);
  EXPECT_GT(store->generation(), generation);
  // Emptying the list is what makes a second call do nothing.
  EXPECT_EQ(f.catalog->get_setting(catalog::kRekeyedGradesKey).value(), "[]");
  // Followed once: the next opening moves nothing.
  ASSERT_TRUE(store->record(lesson("lib-a", "/img_0042", Grade::Reject)));
  ASSERT_TRUE(follow_rekeyed_grades(*store, *f.catalog, "lib-a"));
  // The lesson given again under the old key stays there as a fourth row. Had it been moved once
  // more, it would have replaced the one under the new key and left three.
  EXPECT_EQ(*store->count(), 4);
}

TEST(GradeStore, RecordAllWritesOnlyWhatIsNewOrChangedInOneTransaction) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  NewCall bare = lesson("a", "3", Grade::Poor);
  bare.embedding.clear();
  bare.tags.clear();
  bare.auto_grade.reset();
  const std::vector<NewCall> first{lesson("a", "1", Grade::Good), lesson("a", "2", Grade::Perfect), bare};
  // The count is of the lessons passed in, not of the rows written, so repeating the same list
  // below gives 3 again.
  EXPECT_EQ(*store->record_all(first), 3u);
  RawDb raw(dir.path() / kFileName);
  // A time of 5 can never be a fresh stamp, so any row that is rewritten gives itself away.
  raw.exec("UPDATE grade_calls SET at = 5");
  const std::uint64_t g0 = store->generation();

  // The same lessons again: nothing written, times kept, nothing to relearn.
  EXPECT_EQ(*store->record_all(first), 3u);
  // An unchanged generation is what spares the store from learning again.
  EXPECT_EQ(store->generation(), g0);
  EXPECT_EQ(raw.column("SELECT at FROM grade_calls ORDER BY photo_key"), (std::vector<std::string>{"5", "5", "5"}));

  // One changed lesson (only its embedding) and one new: those two are stamped.
  std::vector<NewCall> second = first;
  // Only the embedding differs, which shows that the comparison with the stored row takes it in.
  second[1].embedding = {1.0f, -2.5f, 0.0f};
  second.push_back(lesson("b", "1", Grade::Good));
  EXPECT_EQ(*store->record_all(second), 4u);
  EXPECT_GT(store->generation(), g0);
  // The order is a/1, a/2, a/3, b/1, so index 1 is the changed lesson and indexes 0 and 2 are the
  // untouched ones.
  const auto at = raw.column("SELECT at FROM grade_calls ORDER BY library, photo_key");
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], "5");
  EXPECT_NE(at[1], "5");
  EXPECT_EQ(at[2], "5");
  std::vector<NewCall> stored;
  const auto rows = store->calls();
  ASSERT_TRUE(rows);
  for (const auto& c : *rows) stored.push_back(c.call);
  EXPECT_EQ(stored, (std::vector<NewCall>{second[0], second[1], second[2], second[3]}));

  // A write that fails leaves everything as it was.
  std::vector<NewCall> third = second;
  // One changed and one new lesson make two rows to write, so a half-finished job would be visible
  // in either.
  third[0].user = Grade::Reject;
  third.push_back(lesson("c", "1", Grade::Good));
  {
    sqlite::ScopedWriteFault fault(2);
    EXPECT_FALSE(store->record_all(third));
    // Confirms that the refusal came from the injected fault and not from some other error.
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(*store->count(), 4);
  // The front row is a/1. Still being Good, it shows that its change to Reject was undone along
  // with the insert.
  EXPECT_EQ(store->calls()->front().call.user, Grade::Good);
}

// This needs no process store to be open beforehand: with one open, init would keep it and the
// first check for null would fail.
TEST(GradeStore, InitOpensTheProcessStoreOnceAndLogsWhenItCannot) {
  TempDir dir;
  // A plain file cannot hold a database inside it, so opening fails whatever rights the test runs
  // with.
  const std::filesystem::path not_a_folder = dir.path() / "plain-file";
  std::ofstream(not_a_folder) << "x";
  {
    log::ScopedCapture cap;
    init(not_a_folder);
    EXPECT_EQ(store(), nullptr);
    EXPECT_FALSE(learned(grade::ScoreConfig{}));
    EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::grade_store",
                              "no grade store at " + (not_a_folder / "grades.db").string() + ": "));
  }
  // The earlier failure is not remembered, so a later init with a usable folder opens the store.
  init(dir.path());
  GradeStore* opened = store();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "grades.db"));
  TempDir other;
  init(other.path());
  // The same pointer means the second folder was ignored while a store was open.
  EXPECT_EQ(store(), opened);
  ASSERT_TRUE(opened->record(lesson("lib", "IMG_9", Grade::Good)));
  EXPECT_EQ(*opened->count(), 1);
  // The process store stays open after this test, so its lesson is taken out again for the tests
  // that follow.
  EXPECT_EQ(*opened->clear(), 1u);
}

TEST(GradeStore, AScopedStoreStandsInAndClosesWhatItsLifeOpened) {
  // May be null or a store opened by an earlier test; the comparisons hold either way, so the
  // tests can run in any order.
  GradeStore* before = store();
  {
    // With no argument the guard hides the current store, which lets init below open another.
    ScopedStore none;
    EXPECT_EQ(store(), nullptr);
    TempDir dir;
    init(dir.path());  // as the set-up would, while no store is open
    ASSERT_NE(store(), nullptr);
    EXPECT_NE(store(), before);
  }
  EXPECT_EQ(store(), before);
  // Declared outside the block so that the folder outlasts the store opened in it.
  TempDir own;
  {
    ScopedStore guard(open_store(own));
    ASSERT_NE(store(), nullptr);
    ASSERT_TRUE(store()->record(lesson("lib", "IMG_1", Grade::Poor)));
    EXPECT_EQ(*store()->count(), 1);
  }
  EXPECT_EQ(store(), before);
}

TEST(GradeStore, CallsFromLibraryTakeOnlyHandSetGradesOfAnalysedPhotos) {
  auto photo = [](std::int64_t id, std::optional<float> aesthetic) {
    model::Photo p;
    p.id = id;
    p.pair_key = "IMG_" + std::to_string(id);
    p.width = 6000;
    p.height = 4000;
    p.aesthetic = aesthetic;
    p.sharpness = 300.0f;
    return p;
  };
  // Photo 2 has no aesthetic value, which marks it as not analysed. Photo 4 has neither embedding
  // nor tags, so those fields must come out empty.
  std::vector<model::Photo> photos{photo(1, 6.5f), photo(2, std::nullopt), photo(3, 6.0f), photo(4, 2.0f)};
  photos[0].embedding = std::vector<float>{0.5f, 0.5f};
  const std::vector<model::Verdict> verdicts{
      {1, Grade::Perfect, true, std::nullopt},
      {2, Grade::Good, true, std::nullopt},   // not analysed: teaches nothing
      {3, Grade::Reject, false, "blurred"},   // the organiser's, not the user's
      {4, Grade::Reject, true, std::nullopt},
  };
  // Photo 3 has tags, yet nothing of it may appear, because its grade was not set by hand.
  const std::map<std::int64_t, std::vector<std::string>> tags{{1, {"dog", "park"}}, {3, {"x"}}};
  grade::ScoreConfig config;
  config.perfect_score = 85.0f;
  config.good_score = 60.0f;
  const auto calls = calls_from_library("lib-7", photos, verdicts, tags, config);
  // Verdicts 1 and 4 remain. A hand-set Reject is kept as a lesson here, although learning does
  // not count it among the usable grades.
  ASSERT_EQ(calls.size(), 2u);
  // Scored afresh with the same configuration, so score, automatic grade and breakdown can be
  // compared exactly.
  const grade::QualityScore s1 = photos[0].quality_score(config);
  EXPECT_EQ(calls[0].library, "lib-7");
  EXPECT_EQ(calls[0].photo_key, "IMG_1");
  EXPECT_EQ(calls[0].score, s1.total);
  EXPECT_EQ(calls[0].auto_grade, grade::auto_grade(s1.total, config));
  EXPECT_EQ(calls[0].user, Grade::Perfect);
  EXPECT_EQ(calls[0].breakdown_json, *json::to_text(s1));
  EXPECT_EQ(calls[0].tags, (std::vector<std::string>{"dog", "park"}));
  EXPECT_EQ(calls[0].embedding, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(calls[1].photo_key, "IMG_4");
  EXPECT_EQ(calls[1].user, Grade::Reject);
  EXPECT_TRUE(calls[1].tags.empty());
  EXPECT_TRUE(calls[1].embedding.empty());
  // No hand-set grade at all: nothing.
  EXPECT_TRUE(calls_from_library("lib-7", photos, {{{3, Grade::Good, false, std::nullopt}}}, tags, config).empty());
}

// ---- taste learning ----------------------------------------------------------

TEST(TasteLearning, HiddenWeightsAreFittedWellEnoughToBeatTheApplicationsScore) {
  Taste taste;
  // A weight of 1 leaves a term as the application counts it. This grader cares more for the
  // aesthetic, 1.8, and exposure, 2.0, and less for detail, 0.6.
  taste.hidden = {1.8f, 0.6f, 1.0f, 1.0f, 2.0f, 1.5f, 1.0f, 1.0f, 0.5f, 1.0f};
  const grade::ScoreConfig base;
  const auto calls = graded_photos(300, taste, 21, base);
  const std::optional<Learned> l = learn(calls, base);
  ASSERT_TRUE(l && l->weights);
  EXPECT_EQ(l->weights->calls, 300u);
  EXPECT_GT(l->weights->agreement, l->weights->agreement_before);
  EXPECT_GE(l->weights->agreement, 0.85f);
  // The learned weights lean the way the hidden ones do.
  const grade::ScoreWeights& w = l->weights->general;
  // The bounds ask for the direction and not the value: a hidden 1.8 need only be fitted above
  // 1.2, since grades tell less than the weights behind them.
  EXPECT_GT(w[0], 1.2f) << "aesthetic";
  EXPECT_GT(w[4], 1.2f) << "exposure";
  EXPECT_LT(w[1], 0.9f) << "detail";
  // Lesson order does not change what is learned.
  std::vector<StoredCall> reversed(calls.rbegin(), calls.rend());
  // The match is exact although float sums depend on the order of adding, so learn must not let
  // the caller's order reach its arithmetic.
  EXPECT_EQ(learn(reversed, base), l);
}

TEST(TasteLearning, FewerThanSixtyUsableGradesTeachNothing) {
  const grade::ScoreConfig base;
  Taste taste;
  taste.hidden = {2.0f, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  taste.loved = 20.0f;
  // One short of the sixty that are needed.
  auto calls = graded_photos(59, taste, 22, base);
  EXPECT_FALSE(learn(calls, base));
  // Rejects and unreadable breakdowns are not usable grades.
  auto more = graded_photos(80, taste, 22, base);
  // Lessons 59 to 79 are spoiled, the 11 odd ones as rejects and the 10 even ones by unreadable
  // JSON, so 59 usable grades are left out of 80.
  for (std::size_t i = 59; i < 80; ++i) {
    if (i % 2) {
      more[i].call.user = Grade::Reject;
    } else {
      more[i].call.breakdown_json = "{not json";
    }
  }
  EXPECT_FALSE(learn(more, base));
  // The same eighty unspoiled do teach, so the refusal above is due to the spoiled ones.
  EXPECT_TRUE(learn(graded_photos(80, taste, 22, base), base));
}

TEST(TasteLearning, PhotosLikeOnesGradedHigherGetAPositiveOffset) {
  const grade::ScoreConfig base;
  Taste taste;
  // Half of eight subjects are loved beyond any weight; 110 grades are too
  // few for kinds of photograph (60 each), so only offsets can tell.
  taste.loved = 18.0f;
  // The subjects repeat every eight lessons, and those at even places are the loved ones, as the
  // sums below assume.
  const auto calls = graded_photos(110, taste, 23, base, 8);
  const std::optional<Learned> l = learn(calls, base);
  ASSERT_TRUE(l && l->offsets);
  const LearnedOffsets& o = *l->offsets;
  EXPECT_GT(o.agreement, o.agreement_before);
  EXPECT_GT(o.most, 5.0f);
  EXPECT_GT(o.typical, 1.0f);
  EXPECT_EQ(o.calls, 110u);
  // Every lesson serves as an anchor that new photos are compared with.
  EXPECT_EQ(o.anchor_count(), 110u);
  // General weights may or may not be found here, but weights for kinds must not be.
  EXPECT_TRUE(!l->weights || l->weights->kinds.empty());
  // Through the organiser's configuration: a loved subject is lifted, another is not.
  organize::OrganizeConfig config;
  config.offsets = o.anchors;
  // Even and odd indexes have 55 lessons each out of 110, so adding lift / 55 leaves the mean lift
  // of each half.
  double loved = 0.0, other = 0.0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const float lift = config.score_config_for(calls[i].call.embedding).offset;
    (i % 8 % 2 == 0 ? loved : other) += lift / 55.0;
  }
  EXPECT_GT(loved, 2.5);
  // A gap is required as well, since an equal lift for all photos would pass the check before it.
  EXPECT_GT(loved, other + 2.5);
}

TEST(TasteLearning, KindsOfPhotographGradedByDifferentMeasuresGetWeightsOfTheirOwn) {
  const grade::ScoreConfig base;
  Taste taste;
  taste.hidden = {2.2f, 1.0f, 1.0f, 1.0f, 0.3f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};  // moments: feeling over finish
  taste.odd = grade::ScoreWeights{0.5f, 1.6f, 1.0f, 1.0f, 2.5f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // products: finish
  auto calls = graded_photos(320, taste, 25, base);
  // The two kinds alternate, 160 lessons each, so both have far more than the sixty a kind needs.
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i].call.tags = {i % 2 ? "product" : "street", "2024"};
  const std::optional<Learned> l = learn(calls, base);
  ASSERT_TRUE(l && l->weights);
  const LearnedWeights& w = *l->weights;
  ASSERT_EQ(w.kinds.size(), 2u);
  EXPECT_GT(w.agreement, w.agreement_before);
  for (const LearnedKind& k : w.kinds) {
    EXPECT_GE(k.calls, kMinCalls);
    EXPECT_GT(k.agreement, k.agreement_before);
    ASSERT_EQ(k.tags.size(), 1u);  // "2024" is on every photo and tells nothing
    const bool product = k.tags[0] == "product";
    // One comparison covers both kinds: streets must weigh the aesthetic above exposure, and
    // products must not.
    EXPECT_EQ(k.weights[0] > k.weights[4], !product) << k.tags[0];
  }
  // The organiser gives each photo its kind's weights.
  organize::OrganizeConfig config;
  // The list is optional and has to be created before kinds can be added to it.
  config.kinds.emplace();
  for (const LearnedKind& k : w.kinds) config.kinds->push_back({k.centroid, k.weights});
  // Only the embedding is passed, so the kind is found by comparing it with the centroids; the
  // tags play no part. Lesson 0 is a street photo and lesson 1 a product.
  const auto street = config.score_config_for(calls[0].call.embedding);
  const auto product = config.score_config_for(calls[1].call.embedding);
  EXPECT_GT(street.w_aesthetic, street.w_exposure);
  EXPECT_LT(product.w_aesthetic, product.w_exposure);
}

TEST(TasteLearning, TheStoreAnswersFromItsLastResultUntilItChanges) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  const grade::ScoreConfig base;
  Taste taste;
  taste.hidden = {1.8f, 0.6f, 1.0f, 1.0f, 2.0f, 1.5f, 1.0f, 1.0f, 0.5f, 1.0f};
  const auto calls = graded_photos(60, taste, 24, base);
  // Stops one short, leaving 59 lessons in the store.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) ASSERT_TRUE(store->record(calls[i].call));
  EXPECT_FALSE(store->learned(base));
  // Asked twice so that an empty answer has been given before the sixtieth lesson arrives; it must
  // not outlive that change.
  EXPECT_FALSE(store->learned(base));
  ASSERT_TRUE(store->record(calls.back().call));  // the sixtieth lesson
  const auto first = store->learned(base);
  ASSERT_TRUE(first);
  EXPECT_EQ(store->learned(base), first);
  grade::ScoreConfig stricter = base;
  stricter.perfect_score = 90.0f;
  // The thresholds are part of the question, so a result held for one configuration must not be
  // given for another.
  EXPECT_NE(store->learned(stricter), first);
  // Back to 59 lessons, so the result held until now has to be dropped.
  ASSERT_TRUE(store->forget("lib", calls[0].call.photo_key));
  EXPECT_FALSE(store->learned(base));
}

}  // namespace
}  // namespace lx_core::grade_store
