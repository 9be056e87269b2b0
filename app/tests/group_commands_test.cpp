/*
 * Checks the commands that list photo groups, report quality scores, pick a slice of photos and
 * run the organiser. Most tests fill a fresh `Library` catalogue, send a command by name and
 * compare its JSON reply with groups or scores worked out beside it. Two tests call
 * `slice_candidates` directly, because the choice of candidates, their scenes and the pinning of
 * their scores are hard to see in the final picks. Photo ids are written as plain numbers and rely
 * on the catalogue counting from 1 in the order photos are added.
 */
#include <gtest/gtest.h>

#include "culling_fixture.hpp"
#include "lx_core/grade.hpp"
#include "quillmere_lib/commands/groups.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
using lx_core::model::Grade;
using lx_core::model::Group;
using lx_core::model::Photo;
using lx_core::model::Verdict;
using testing::Library;
using testing::ScopedGradeStore;

lx_core::model::ExifMeta taken_at(std::int64_t t) {
  lx_core::model::ExifMeta e;
  e.captured_at = t;
  return e;
}

// The order of steps matters: the first replies come from a catalogue without stored groups, and
// `replace_organization` then changes what the same requests return.
TEST(GroupCommands, GroupsOfBothKindsBeforeAndAfterOrganising) {
  Library lib;
  // Capture order: 3, 2, then 1 without a time.
  lib.add({"one", std::nullopt, "/p/1.jpg"});
  lib.add({"two", std::nullopt, "/p/2.jpg", taken_at(2000)});
  lib.add({"three", std::nullopt, "/p/3.jpg", taken_at(1000)});

  EXPECT_EQ(lib.call("get_groups", R"({"kind":"burst"})"), "[]");
  // With nothing stored, each photo answers as a scene of its own whose id is the negated photo
  // id, so photo 3 becomes scene -3. The minus sign tells these stand-alone scenes from stored
  // ones, and the reorganise test below relies on it.
  EXPECT_EQ(lib.call("get_groups", R"({"kind":"scene"})"),
            R"([{"id":-3,"kind":"scene","key_photo_id":3,"members":[3]},)"
            R"({"id":-2,"kind":"scene","key_photo_id":2,"members":[2]},)"
            R"({"id":-1,"kind":"scene","key_photo_id":1,"members":[1]}])");
  for (const char* bad : {R"({"kind":"Scene"})", R"({"kind":"bursts"})"}) {
    const std::string reply = lib.call("get_groups", bad);
    // `rfind` with position 0 can match only at the start of the text, so this is a prefix check.
    EXPECT_EQ(reply.rfind("<failure: invalid args `kind` for command `get_groups`: unknown variant `", 0), 0u) << reply;
    EXPECT_NE(reply.find("expected one of `burst`, `scene`, `bracket`>"), std::string::npos) << reply;
  }
  EXPECT_EQ(lib.call("get_groups"),
            "<failure: invalid args `kind` for command `get_groups`: command get_groups missing required key kind>");

  // Stored groups: members in rank order, the burst's scene left out.
  EXPECT_EQ(lib.call("get_groups", R"({"kind":"bracket"})"), "[]");
  // The groups are passed with id 0 and receive theirs when stored: 1 for the scene, 2 for the
  // burst, 3 for the bracket. Member lists such as 2, 3, 1 are deliberately not ascending, so a
  // reply sorted by photo id would fail.
  ASSERT_TRUE(lib.catalog()->replace_organization({Group{0, lx_core::model::kGroupScene, 2, std::nullopt, {2, 3, 1}}},
                                                  {{Group{0, lx_core::model::kGroupBurst, 3, std::nullopt, {3, 1}}, 0}},
                                                  {{Group{0, lx_core::model::kGroupBracket, 3, std::nullopt, {3, 2}}, 0}}));
  EXPECT_EQ(lib.call("get_groups", R"({"kind":"scene"})"), R"([{"id":1,"kind":"scene","key_photo_id":2,"members":[2,3,1]}])");
  EXPECT_EQ(lib.call("get_groups", R"({"kind":"burst"})"), R"([{"id":2,"kind":"burst","key_photo_id":3,"members":[3,1]}])");
  EXPECT_EQ(lib.call("get_groups", R"({"kind":"bracket"})"), R"([{"id":3,"kind":"bracket","key_photo_id":3,"members":[3,2]}])");
}

TEST(GroupCommands, QualityScoresLeaveOutRejectsAndUnmeasuredPhotos) {
  Library lib;
  const std::int64_t kept = lib.add_analysed("kept", 6.0f);
  const std::int64_t user_reject = lib.add_analysed("user-reject", 7.0f);
  const std::int64_t auto_reject = lib.add_analysed("auto-reject", 7.5f);
  lib.add({"unmeasured", std::nullopt, "/p/u.jpg", std::nullopt, testing::previewed(600, 400)});
  const std::int64_t graded = lib.add_analysed("graded", 3.0f);
  // One reject comes from the organiser and one from the user; both must be missing from the
  // scores.
  ASSERT_TRUE(lib.catalog()->apply_auto_verdicts({{auto_reject, Grade::Reject, false, "blurred"}}));
  ASSERT_TRUE(lib.catalog()->set_grade(user_reject, Grade::Reject, std::nullopt));
  ASSERT_TRUE(lib.catalog()->set_grade(graded, Grade::Perfect, std::nullopt));

  const lx_core::organize::OrganizeConfig organize;
  std::vector<float> want;
  // The expected list follows the order in which the photos were added. The photo graded Perfect
  // keeps its plain total from an aesthetic of 3.0, since hand-set grades lift scores for slices
  // but not here.
  for (std::int64_t id : {kept, graded}) {
    const Photo p = lib.catalog()->get_photo(id).value().value();
    want.push_back(p.quality_score(organize.score_config_for(*p.embedding)).total);
  }
  EXPECT_EQ(lib.call("quality_scores"), json::to_text(want).value());
}

TEST(ComputeSlice, CandidatesArePinnedIntoTheirHandSetBand) {
  // Each case moves the thresholds around the photo's own total t.
  struct Case {
    std::optional<Grade> grade;
    bool by_user;
    float perfect, good;  // thresholds, as offsets from t
    float want;           // the candidate's score, as an offset from t
  };
  // With t at 70, the first row puts perfect at 80 and good at 60, and a hand-set Perfect is
  // lifted to 80. In the third row perfect is 75 and good 80, so the lower bound is 80. Keep both
  // sides of each band covered when adding rows.
  const Case cases[] = {
      {Grade::Perfect, true, 10, -10, 10},   // below perfect: lifted to it
      {Grade::Perfect, true, -5, -10, 0},    // above it: kept
      {Grade::Perfect, true, 5, 10, 10},     // perfect under good: the higher of the two
      {Grade::Good, true, 20, 10, 10},       // below good: lifted to good
      {Grade::Good, true, -10, -20, -10},    // above perfect: held at perfect
      {Grade::Good, true, 10, -10, 0},       // inside the band: kept
      {Grade::Poor, true, 20, -10, -10},     // above good: held at good
      {Grade::Poor, true, 20, 10, 0},        // below good: kept
      {Grade::Good, false, 20, 10, 0},       // the organiser's grade pins nothing
      {std::nullopt, false, 20, 10, 0},
  };
  Photo p;
  p.id = 5;
  p.width = 6000;
  p.height = 4000;
  p.aesthetic = 6.0f;
  p.sharpness = 300.0f;
  p.embedding = std::vector<float>{0.0f, 1.0f};
  lx_core::organize::OrganizeConfig organize;
  // Taken before the thresholds are moved, which works because the thresholds sort a total into
  // grades without changing the total.
  const float t = p.quality_score(organize.score_config_for(*p.embedding)).total;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    organize.score.perfect_score = t + c.perfect;
    organize.score.good_score = t + c.good;
    std::vector<Verdict> verdicts;
    if (c.grade) verdicts.push_back({5, *c.grade, c.by_user, std::nullopt});
    const auto got = slice_candidates(std::span(&p, 1), verdicts, {}, organize, std::nullopt);
    ASSERT_EQ(got.size(), 1u) << i;
    // Exact equality holds because the expected value is the same float sum that set the
    // threshold, or t plus zero.
    EXPECT_EQ(got[0].score, t + c.want) << i;
  }
}

TEST(ComputeSlice, CandidatesAreChosenAndPlacedInTheirFirstScene) {
  std::vector<Photo> photos(6);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    photos[i].id = static_cast<std::int64_t>(i) + 1;
    photos[i].aesthetic = 5.0f;
    // The second number is the photo's position, so an embedding shows which photo it came from.
    photos[i].embedding = std::vector<float>{1.0f, static_cast<float>(i)};
  }
  photos[4].embedding.reset();  // 5 has no embedding
  // One automatic and one hand-set reject, so photos 2 and 6 are both out of the running whoever
  // graded them.
  const std::vector<Verdict> verdicts{{2, Grade::Reject, false, "blurred"}, {6, Grade::Reject, true, std::nullopt}};
  // Photo 1 lies in two scenes: the first in id order counts.
  const std::vector<Group> scenes{{10, 1, 3, std::nullopt, {3, 1}}, {11, 1, 1, std::nullopt, {1, 2, 4}}};
  const lx_core::organize::OrganizeConfig organize;

  auto ids_and_scenes = [](const std::vector<lx_core::slice::SliceItem>& items) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> out;
    for (const auto& it : items) out.emplace_back(it.photo_id, it.scene);
    return out;
  };
  using Got = std::vector<std::pair<std::int64_t, std::uint32_t>>;
  // The second number is the scene's position in the list, not its id: scene 10 is 0 and scene 11
  // is 1. Photo 1 therefore lands in 0 although it also leads scene 11.
  EXPECT_EQ(ids_and_scenes(slice_candidates(photos, verdicts, scenes, organize, std::nullopt)),
            (Got{{1, 0}, {3, 0}, {4, 1}}));
  // An explicit list narrows the choice but does not override it: photo 2 stays rejected and the
  // unknown id 9 is passed over without an error. Photo 4 keeps scene 1 even though no candidate
  // from scene 0 is left.
  EXPECT_EQ(ids_and_scenes(slice_candidates(photos, verdicts, scenes, organize, std::vector<std::int64_t>{4, 2, 9})),
            (Got{{4, 1}}));
  // An empty list means no candidates, while a missing list means no restriction.
  EXPECT_TRUE(slice_candidates(photos, verdicts, scenes, organize, std::vector<std::int64_t>{}).empty());
  // Without scenes every candidate shares scene 0.
  EXPECT_EQ(ids_and_scenes(slice_candidates(photos, verdicts, {}, organize, std::nullopt)),
            (Got{{1, 0}, {3, 0}, {4, 0}}));
  EXPECT_EQ(slice_candidates(photos, verdicts, {}, organize, std::nullopt)[1].embedding, (std::vector<float>{1.0f, 2.0f}));
}

TEST(ComputeSlice, TheCommandPicksAtMostNFromTheCandidates) {
  Library lib;
  // Aesthetic rises by 0.5 per photo, from 3.0 for id 1 to 5.0 for id 5, so the ranking by score
  // is known in advance. The photo added next gets id 6 and has no embedding.
  for (int i = 0; i < 5; ++i)
    lib.add_analysed("k" + std::to_string(i), 3.0f + 0.5f * static_cast<float>(i), {1.0f, static_cast<float>(i) * 0.5f});
  lib.add({"bare", std::nullopt, "/p/bare.jpg"});
  struct Case {
    std::string args;
    std::size_t count;
  };
  // `n` is an upper limit, not a promise: asking for 10 gives 5 when five photos qualify, and the
  // list 2, 4, 6 gives 2 because photo 6 cannot be picked.
  const Case cases[] = {
      {R"({"n":3,"lambda":0.5})", 3},
      {R"({"n":10,"lambda":0.5,"candidates":null})", 5},  // every photo with an embedding
      {R"({"n":10,"lambda":0.5,"candidates":[2,4,6]})", 2},
      {R"({"n":3,"lambda":0.5,"candidates":[]})", 0},
      {R"({"n":0,"lambda":0.5})", 0},
  };
  for (const Case& c : cases) {
    const std::string reply = lib.call("compute_slice", c.args);
    const auto ids = json::from_text<std::vector<std::int64_t>>(reply);
    ASSERT_TRUE(ids) << c.args << " -> " << reply;
    EXPECT_EQ(ids->size(), c.count) << c.args << " -> " << reply;
    for (std::int64_t id : *ids) EXPECT_NE(id, 6) << c.args;  // no embedding, never picked
  }
  // With lambda 0 the scores alone decide: the best first.
  EXPECT_EQ(lib.call("compute_slice", R"({"n":2,"lambda":0})"), "[5,4]");
  EXPECT_EQ(lib.call("compute_slice", R"({"n":-1,"lambda":0})"),
            "<failure: invalid args `n` for command `compute_slice`: invalid value: integer `-1`, expected u64>");
}

// The checks follow the call directly without waiting, so they hold only if the organiser has
// finished by the time the reply arrives.
TEST(Reorganize, RunsTheOrganiserInTheCallAfterCopyingHandSetGradesBack) {
  ScopedGradeStore store;
  Library lib;
  for (int i = 0; i < 4; ++i) {
    lx_core::traits::Analysis a = testing::analysed(5.0f + static_cast<float>(i), {1.0f, static_cast<float>(i)});
    lib.add({"k" + std::to_string(i), std::nullopt, "/p/k.jpg", taken_at(1000 + 3600 * i), testing::previewed(600, 400),
             a});
  }
  // Set in the catalogue directly, so the store knows nothing of it; the 0 from `forget_my_grades`
  // confirms that before the organiser runs.
  ASSERT_TRUE(lib.catalog()->set_grade(2, Grade::Perfect, std::nullopt));
  EXPECT_EQ(lib.call("forget_my_grades"), "0");

  EXPECT_EQ(lib.call("reorganize"), "null");
  // The hand-set grade was copied back into the store before the organiser ran.
  EXPECT_EQ(store->count().value(), 1);
  // Stored scenes now, and an automatic verdict for every photo; the hand-set one stays.
  const std::string scenes = lib.call("get_groups", R"({"kind":"scene"})");
  // A negative id would mean the reply was still made up from single photos and no scene had been
  // stored.
  EXPECT_EQ(scenes.find("\"id\":-"), std::string::npos) << scenes;
  const auto verdicts = lib.catalog()->verdicts().value();
  EXPECT_EQ(verdicts.size(), 4u);
  // Photo 2 must be the one verdict still marked as the user's; the organiser may fill in the
  // other three but not replace this one.
  for (const Verdict& v : verdicts) EXPECT_EQ(v.by_user, v.photo_id == 2) << v.photo_id;
}

}  // namespace
}  // namespace quillmere_lib::commands
