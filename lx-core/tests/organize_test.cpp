#include "lx_core/organize.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "organize_shoot.hpp"

namespace lx_core::organize {
namespace {

using model::Grade;
using testing::Shoot;

const model::Verdict& verdict_of(const Organization& o, std::int64_t id) {
  for (const model::Verdict& v : o.verdicts) {
    if (v.photo_id == id) return v;
  }
  static const model::Verdict none{};
  ADD_FAILURE() << "no verdict for " << id;
  return none;
}

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

// The text between `before` and the next `after` in a reason, or nothing.
std::optional<std::string> between(const std::string& reason, std::string_view before, std::string_view after) {
  const std::size_t a = reason.find(before);
  if (a == std::string::npos) return std::nullopt;
  const std::size_t b = reason.find(after, a + before.size());
  if (b == std::string::npos) return std::nullopt;
  return reason.substr(a + before.size(), b - a - before.size());
}

// What every organisation must hold: one verdict per input in input order,
// never by the user, a reason on each; every photo in exactly one scene;
// each burst of two or more inside one scene, its scene's key among the
// scene's members and never rejected.
void expect_well_formed(std::span<const OrganizeInput> in, const Organization& o) {
  ASSERT_EQ(o.verdicts.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(o.verdicts[i].photo_id, in[i].photo_id);
    EXPECT_FALSE(o.verdicts[i].by_user);
    EXPECT_TRUE(o.verdicts[i].reason && !o.verdicts[i].reason->empty()) << in[i].photo_id;
  }
  std::map<std::int64_t, std::size_t> scene_of;
  for (std::size_t s = 0; s < o.scenes.size(); ++s) {
    ASSERT_FALSE(o.scenes[s].members.empty());
    for (std::int64_t id : o.scenes[s].members) EXPECT_TRUE(scene_of.emplace(id, s).second) << id;
    ASSERT_TRUE(o.scenes[s].key_photo_id);
    const std::int64_t key = *o.scenes[s].key_photo_id;
    EXPECT_EQ(scene_of.count(key), 1u);
    EXPECT_NE(verdict_of(o, key).grade, Grade::Reject) << "key " << key;
  }
  EXPECT_EQ(scene_of.size(), in.size());
  for (const BurstOut& b : o.bursts) {
    ASSERT_GE(b.members.size(), 2u);
    for (std::int64_t id : b.members) EXPECT_EQ(scene_of.at(id), b.scene) << id;
  }
}

// A 10-frame burst 0.5 s apart of near-identical frames; frame ids 1..10,
// frame k's subject sharpness given by `sharpness[k - 1]`.
std::vector<OrganizeInput> burst_of_ten(Shoot& shoot, const std::array<float, 10>& sharpness, std::int64_t start = 1000,
                                        std::int64_t first_id = 1) {
  const std::vector<float> moment = shoot.direction();
  std::vector<OrganizeInput> in;
  for (int i = 0; i < 10; ++i) {
    OrganizeInput f = shoot.frame(first_id + i, start + i / 2, shoot.jitter(moment, 0.002f));
    f.quality.subject_sharpness = sharpness[static_cast<std::size_t>(i)];
    in.push_back(std::move(f));
  }
  return in;
}

constexpr std::array<float, 10> kSharpness{300, 340, 310, 320, 360, 330, 380, 305, 315, 325};

TEST(Organize, ABurstOfTenKeepsTheThreeBestAndRejectsTheRestAsKept) {
  Shoot shoot(1);
  const auto in = burst_of_ten(shoot, kSharpness);
  const Organization o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  ASSERT_EQ(o.bursts.size(), 1u);
  // Best first: frames 7 (380), 5 (360), 2 (340), then the rest by sharpness.
  EXPECT_EQ(o.bursts[0].members, (std::vector<std::int64_t>{7, 5, 2, 6, 10, 4, 9, 3, 8, 1}));
  for (std::int64_t id = 1; id <= 10; ++id) {
    const model::Verdict& v = verdict_of(o, id);
    if (id == 7 || id == 5 || id == 2) {
      EXPECT_NE(v.grade, Grade::Reject) << id << ": " << v.reason.value_or("");
    } else {
      EXPECT_EQ(v.grade, Grade::Reject) << id;
      EXPECT_TRUE(starts_with(v.reason, "kept 3 of 10 ")) << id << ": " << v.reason.value_or("");
    }
  }
  ASSERT_EQ(o.scenes.size(), 1u);
  EXPECT_EQ(o.scenes[0].members.size(), 10u);
}

TEST(Organize, ClosedEyesLoseTheirPlaceEvenOnTheSharpestFrame) {
  Shoot shoot(2);
  auto in = burst_of_ten(shoot, kSharpness);
  in[6].closed_eyes = 1;  // frame 7, the sharpest
  const Organization o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  const model::Verdict& shut = verdict_of(o, 7);
  EXPECT_EQ(shut.grade, Grade::Reject);
  EXPECT_TRUE(starts_with(shut.reason, "eyes closed")) << shut.reason.value_or("");
  // The three best with their eyes open are kept instead.
  for (std::int64_t id : {5, 2, 6}) EXPECT_NE(verdict_of(o, id).grade, Grade::Reject) << id;
  EXPECT_EQ(o.bursts[0].members.back(), 7);
}

TEST(Organize, ClosedEyesWithNoOtherFrameOfTheMomentAreHeldAtPoor) {
  Shoot shoot(3);
  std::vector<OrganizeInput> in{shoot.frame(1, 1000, shoot.direction())};
  in[0].closed_eyes = 2;
  const Organization o = organize(in, OrganizeConfig{});
  EXPECT_EQ(o.verdicts[0].grade, Grade::Poor);
  EXPECT_NE(o.verdicts[0].reason->find("eyes closed on 2 faces"), std::string::npos) << *o.verdicts[0].reason;
}

TEST(Organize, TwoBurstsTwentyMinutesApartAreTwoScenes) {
  Shoot shoot(4);
  auto in = burst_of_ten(shoot, kSharpness, 1000, 1);
  // The same subject, even the same look: the pause alone makes the cut.
  auto later = burst_of_ten(shoot, kSharpness, 1000 + 20 * 60, 11);
  for (std::size_t i = 0; i < later.size(); ++i) later[i].embedding = in[i].embedding;
  in.insert(in.end(), later.begin(), later.end());
  const Organization o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  ASSERT_EQ(o.scenes.size(), 2u);
  ASSERT_EQ(o.bursts.size(), 2u);
  EXPECT_EQ(o.bursts[0].scene, 0u);
  EXPECT_EQ(o.bursts[1].scene, 1u);
  EXPECT_EQ(o.scenes[0].members.front(), 1);
  EXPECT_EQ(o.scenes[1].members.front(), 11);
}

TEST(Organize, AShootOfOneFrameGetsAVerdictAndAScene) {
  Shoot shoot(5);
  for (float sharpness : {300.0f, 3.0f}) {  // even a blurred one is never rejected alone
    std::vector<OrganizeInput> in{shoot.frame(42, 1000, shoot.direction())};
    in[0].sharpness = sharpness;
    const Organization o = organize(in, OrganizeConfig{});
    expect_well_formed(in, o);
    ASSERT_EQ(o.scenes.size(), 1u);
    EXPECT_EQ(o.scenes[0], (SceneOut{42, {42}}));
    EXPECT_TRUE(o.bursts.empty());
    EXPECT_NE(o.verdicts[0].grade, Grade::Reject) << sharpness;
  }
}

TEST(Organize, AnEmptyInputGivesAnEmptyOrganisation) {
  EXPECT_EQ(organize({}, OrganizeConfig{}), Organization{});
}

TEST(Organize, BlurredFramesGoUnlessTheyAreAllTheSceneHas) {
  Shoot shoot(6);
  const std::vector<float> scene = shoot.direction();
  std::vector<OrganizeInput> in;
  for (int i = 0; i < 4; ++i) in.push_back(shoot.frame(i + 1, 1000 + 20 * i, shoot.jitter(scene, 0.011f)));
  in[1].sharpness = 12.0f;
  Organization o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  ASSERT_EQ(o.scenes.size(), 1u);
  EXPECT_EQ(verdict_of(o, 2).grade, Grade::Reject);
  EXPECT_TRUE(starts_with(verdict_of(o, 2).reason, "blurred")) << verdict_of(o, 2).reason.value_or("");
  for (std::int64_t id : {1, 3, 4}) EXPECT_NE(verdict_of(o, id).grade, Grade::Reject);

  // All four soft: the best of them stays, and says why.
  for (auto& f : in) f.sharpness = 10.0f;
  in[2].aesthetic = 7.0f;
  o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  EXPECT_EQ(o.scenes[0].key_photo_id, 3);
  EXPECT_NE(verdict_of(o, 3).grade, Grade::Reject);
  EXPECT_NE(verdict_of(o, 3).reason->find("blurred"), std::string::npos);
  for (std::int64_t id : {1, 2, 4}) EXPECT_EQ(verdict_of(o, id).grade, Grade::Reject);
}

// Five frames of one moment a second apart, the camera's exposures given
// (none: unknown); ids 1 to 5 in capture order.
std::vector<OrganizeInput> moment_of_five(Shoot& shoot, const std::array<std::optional<float>, 5>& exposures) {
  const std::vector<float> moment = shoot.direction();
  std::vector<OrganizeInput> in;
  for (int i = 0; i < 5; ++i) {
    OrganizeInput f = shoot.frame(i + 1, 1000 + i, shoot.jitter(moment, 0.002f));
    f.exposure = exposures[static_cast<std::size_t>(i)];
    if (f.exposure) f.ev100 = 12.0f - *f.exposure;
    f.quality.subject_sharpness = 300.0f + 20.0f * static_cast<float>(i);
    in.push_back(std::move(f));
  }
  return in;
}

TEST(Organize, FramesOfAnExposureBracketAreKeptTogetherForMergingNotCulledAsDuplicates) {
  using E = std::array<std::optional<float>, 5>;
  struct Case {
    const char* what;
    E exposures;
    std::vector<std::vector<std::int64_t>> brackets;  // members, capture order
    std::size_t rejected;                             // as burst duplicates
  };
  const float f5 = 2.0f * std::log2(5.0f / 4.0f);  // f/4 to f/5: a nominal two thirds, 0.64 stops
  const Case cases[] = {
      {"-2 to +2 EV a stop apart", E{-2, -1, 0, 1, 2}, {{1, 2, 3, 4, 5}}, 0},
      {"the camera's own order, 0 -2 +2 -1 +1", E{0, -2, 2, -1, 1}, {{1, 2, 3, 4, 5}}, 0},
      {"two-thirds steps at nominal apertures", E{0, -f5, -2 * f5, 0, f5}, {{1, 2, 3, 4, 5}}, 0},
      {"one exposure for all: a burst", E{0, 0, 0, 0, 0}, {}, 2},
      {"third-stop nudges are no bracket", E{0, 1.0f / 3, 2.0f / 3, 1, 4.0f / 3}, {}, 2},
      {"half stops are no bracket", E{0, 0.5f, 1, 1.5f, 2}, {}, 2},
      {"three bracketed, then two alike", E{0, -2, 2, 2, 2}, {{1, 2, 3}}, 0},
      {"an unknown exposure breaks the bracket", E{-1, 0, std::nullopt, 1, 2}, {{1, 2}, {4, 5}}, 0},
  };
  for (const Case& c : cases) {
    Shoot shoot(21);
    const auto in = moment_of_five(shoot, c.exposures);
    const Organization o = organize(in, OrganizeConfig{});
    expect_well_formed(in, o);
    std::vector<std::vector<std::int64_t>> brackets;
    for (const BracketOut& b : o.brackets) {
      brackets.push_back(b.members);
      for (const BurstOut& burst : o.bursts) EXPECT_EQ(b.scene, burst.scene) << c.what;
    }
    EXPECT_EQ(brackets, c.brackets) << c.what;
    std::size_t rejected = 0;
    for (const model::Verdict& v : o.verdicts) rejected += v.grade == Grade::Reject;
    EXPECT_EQ(rejected, c.rejected) << c.what;
    ASSERT_EQ(o.scenes.size(), 1u) << c.what << ": a moment is one scene";
    for (const auto& members : c.brackets)
      for (std::size_t k = 0; k < members.size(); ++k) {
        const auto& reason = verdict_of(o, members[k]).reason.value_or("");
        EXPECT_NE(reason.find(fmt::format("{} frames of ", members.size())), std::string::npos) << c.what << ": " << reason;
        EXPECT_NE(reason.find("exposure bracket, kept for merging"), std::string::npos) << c.what << ": " << reason;
      }
  }
  // The reason names the bracket's span.
  Shoot shoot(22);
  const auto in = moment_of_five(shoot, E{-2, -1, 0, 1, 2});
  const Organization o = organize(in, OrganizeConfig{});
  EXPECT_NE(verdict_of(o, 2).reason->find("; 2nd of 5 frames of a 4-stop exposure bracket, kept for merging"),
            std::string::npos) << *verdict_of(o, 2).reason;
}

TEST(Organize, ABracketIsAsSharpAsItsSharpestFrameAndGoesForBlurOnlyWhole) {
  Shoot shoot(23);
  auto in = moment_of_five(shoot, {-2, -1, 0, 1, 2});
  in[0].sharpness = 12.0f;  // the darkest frame measures soft
  in[4].sharpness = 14.0f;
  Organization o = organize(in, OrganizeConfig{});
  for (const model::Verdict& v : o.verdicts) EXPECT_NE(v.grade, Grade::Reject) << v.photo_id << ": " << v.reason.value_or("");
  // Every frame blurred: the bracket goes (its scene keeps its best, as any scene does).
  for (auto& f : in) f.sharpness = 10.0f;
  o = organize(in, OrganizeConfig{});
  std::size_t rejected = 0;
  for (const model::Verdict& v : o.verdicts) {
    if (v.grade != Grade::Reject) continue;
    ++rejected;
    EXPECT_TRUE(starts_with(v.reason, "blurred")) << v.reason.value_or("");
  }
  EXPECT_EQ(rejected, 4u);
}

TEST(Organize, BracketStepsReadTheRoundedValuesCamerasRecord) {
  struct Case {
    std::optional<float> a, b;
    bool step;
  };
  const Case cases[] = {
      {0.0f, 2.0f / 3.0f, true},   {0.0f, -1.0f, true},  {0.0f, 0.644f, true}, {0.0f, 0.5f, false},
      {0.0f, 1.0f / 3.0f, false},  {0.0f, 0.0f, false},  {std::nullopt, 1.0f, false},
      {0.0f, std::numeric_limits<float>::infinity(), false}, {0.0f, std::nanf(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(bracket_step(c.a, c.b), c.step) << c.a.value_or(-99) << " " << c.b.value_or(-99);
}

TEST(Organize, TheKeepRuleHonoursTheMostKeptAndTheForgivenPoints) {
  // Six burst frames ranked on sharpness alone, trailing the best by 0, 2,
  // 4, 6, 8 and 10 rank points.
  Shoot shoot(7);
  const std::vector<float> moment = shoot.direction();
  std::vector<OrganizeInput> in;
  for (int i = 0; i < 6; ++i) {
    OrganizeInput f = shoot.frame(i + 1, 1000, shoot.jitter(moment, 0.002f));
    const float behind = 2.0f * static_cast<float>(i) / 100.0f;
    f.quality.subject_sharpness = 400.0f * (1.0f - behind) * (1.0f - behind);
    in.push_back(std::move(f));
  }
  struct Case {
    std::uint64_t keep_max;
    float forgive;
    std::size_t kept;
  };
  const Case cases[] = {{3, 5.0f, 3}, {3, 3.0f, 2}, {6, 100.0f, 6}, {0, 100.0f, 1}, {5, 0.0f, 1}, {2, 100.0f, 2}};
  for (const Case& c : cases) {
    OrganizeConfig config;
    config.rank = RankWeights{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    config.burst_keep_max = c.keep_max;
    config.burst_forgive_points = c.forgive;
    const Organization o = organize(in, config);
    expect_well_formed(in, o);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const bool kept = o.verdicts[i].grade != Grade::Reject;
      EXPECT_EQ(kept, i < c.kept) << "keep " << c.keep_max << ", forgive " << c.forgive << ", frame " << i + 1;
      if (!kept) {
        EXPECT_TRUE(starts_with(o.verdicts[i].reason, "kept " + std::to_string(c.kept) + " of 6 "))
            << o.verdicts[i].reason.value_or("");
      }
    }
  }
}

TEST(Organize, FramesFarApartInTimeOrLookAreNoBurst) {
  Shoot shoot(8);
  const std::vector<float> moment = shoot.direction();
  struct Case {
    const char* name;
    std::int64_t second_at;
    float cosine;
    std::int64_t first_at = 1000;
  };
  const Case cases[] = {
      {"four seconds apart", 1004, 0.999f},
      {"a different look", 1001, 0.90f},
      {"no capture time", 0, 0.999f, 0},
  };
  for (const Case& c : cases) {
    std::vector<OrganizeInput> in{shoot.frame(1, c.first_at, moment), shoot.frame(2, c.second_at, shoot.near(moment, c.cosine))};
    const Organization o = organize(in, OrganizeConfig{});
    expect_well_formed(in, o);
    EXPECT_TRUE(o.bursts.empty()) << c.name;
    for (const auto& v : o.verdicts) EXPECT_NE(v.grade, Grade::Reject) << c.name;
  }
  // Within the gap and alike: a burst.
  std::vector<OrganizeInput> in{shoot.frame(1, 1000, moment), shoot.frame(2, 1002, shoot.near(moment, 0.97f))};
  EXPECT_EQ(organize(in, OrganizeConfig{}).bursts.size(), 1u);
}

TEST(Organize, AScenePartDriftingIntoAnotherSubjectIsSplitByTheSplitFactor) {
  // 24 frames 30 s apart: twelve around A, twelve around B (cosine 0.75 to
  // A). No neighbour changes enough to cut; the halves are two scenes.
  Shoot shoot(9);
  const std::vector<float> a = shoot.direction();
  const std::vector<float> b = shoot.near(a, 0.75f);
  std::vector<OrganizeInput> drift, steady;
  for (int i = 0; i < 24; ++i) {
    drift.push_back(shoot.frame(i + 1, 1000 + 30 * i, shoot.jitter(i < 12 ? a : b, 0.011f)));
    steady.push_back(shoot.frame(i + 1, 1000 + 30 * i, shoot.jitter(a, 0.011f)));
  }
  struct Case {
    float split;
    const std::vector<OrganizeInput>* in;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {1.6f, &drift, {12, 12}},
      {0.0f, &drift, {24}},    // 0 never splits
      {100.0f, &drift, {24}},  // halves not that far apart
      {1.6f, &steady, {24}},   // one subject stays one scene
  };
  for (const Case& c : cases) {
    OrganizeConfig config;
    config.scene_split = c.split;
    const Organization o = organize(*c.in, config);
    expect_well_formed(*c.in, o);
    std::vector<std::size_t> sizes;
    for (const SceneOut& s : o.scenes) sizes.push_back(s.members.size());
    EXPECT_EQ(sizes, c.sizes) << "split " << c.split << (c.in == &steady ? " steady" : " drift");
  }
}

TEST(Organize, AChangeOfLightOrSubjectStartsANewScene) {
  Shoot shoot(10);
  const std::vector<float> a = shoot.direction();
  std::vector<OrganizeInput> in{shoot.frame(1, 1000, shoot.jitter(a, 0.011f)), shoot.frame(2, 1030, shoot.jitter(a, 0.011f)),
                                shoot.frame(3, 1060, shoot.direction()), shoot.frame(4, 1090, shoot.jitter(a, 0.011f))};
  const Organization o = organize(in, OrganizeConfig{});
  expect_well_formed(in, o);
  ASSERT_EQ(o.scenes.size(), 3u);  // the odd one out cuts both ways
  EXPECT_EQ(o.scenes[1].members, (std::vector<std::int64_t>{3}));
}

// A learned taste from a shoot: kinds that weigh the terms unlike the base
// and anchors of offsets from -6 to 6, so that totals and grades differ
// from the base configuration's.
OrganizeConfig learned_taste(const std::vector<OrganizeInput>& shoot, std::size_t anchors) {
  OrganizeConfig config;
  config.kinds.emplace();
  config.offsets.emplace();
  const std::array<grade::ScoreWeights, 3> weights{{{1.2f, 0.7f, 1, 1, 1, 1, 1, 1, 1, 1},
                                                    {0.6f, 1.3f, 0.5f, 1, 2, 1, 1, 1, 1, 1},
                                                    {0.8f, 0.5f, 2, 0, 1, 0.5f, 1, 2, 1, 1}}};
  for (std::size_t k = 0; k < weights.size(); ++k) config.kinds->push_back({shoot[k * 101].embedding, weights[k]});
  for (std::size_t a = 0; a < anchors; ++a)
    config.offsets->push_back({shoot[(a * 37) % shoot.size()].embedding, static_cast<float>(a % 13) - 6.0f});
  return config;
}

TEST(Organize, TheSameInputGivesTheSameResultOnOneThreadOrMany) {
  const std::vector<OrganizeInput> in = testing::day_of_shooting(3000, 11);
  OrganizeConfig no_rank_weights = learned_taste(in, 60);
  no_rank_weights.rank = RankWeights{0, 0, 0, 0, 0, 0, 0};
  for (const OrganizeConfig& config : {OrganizeConfig{}, learned_taste(in, 60), no_rank_weights}) {
    Organization one, many;
    {
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
      one = organize(in, config);
    }
    {
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
      many = organize(in, config);
    }
    EXPECT_EQ(one, many);
    expect_well_formed(in, one);
    // A day of shooting looks like one: several scenes, bursts, some culled.
    EXPECT_GT(one.scenes.size(), 20u);
    EXPECT_GT(one.bursts.size(), 50u);
    const auto rejected = std::count_if(one.verdicts.begin(), one.verdicts.end(),
                                        [](const model::Verdict& v) { return v.grade == Grade::Reject; });
    EXPECT_GT(rejected, 100);
    EXPECT_LT(static_cast<std::size_t>(rejected), in.size() / 2);
  }
}

// With a learned taste every kept frame is graded by its score under its
// own configuration, and each scene's key is its best kept frame by that
// score, also where the whole scene is blurred and its best stays. When no
// rank weight counts, a burst's frames are ranked by those scores too, and
// the points a kept frame trails the best are theirs.
TEST(Organize, ALearnedTasteGradesEachFrameByItsOwnScore) {
  std::vector<OrganizeInput> in = testing::day_of_shooting(600, 4);
  for (std::size_t i = 0; i < 150; ++i) in[i].sharpness = 1.0f;  // the first scenes blurred
  OrganizeConfig no_rank_weights = learned_taste(in, 40);
  no_rank_weights.rank = RankWeights{0, 0, 0, 0, 0, 0, 0};
  no_rank_weights.burst_keep_max = 8;
  no_rank_weights.burst_forgive_points = 100.0f;
  const OrganizeConfig by_measures = learned_taste(in, 40);
  for (const OrganizeConfig* c : std::array<const OrganizeConfig*, 2>{&by_measures, &no_rank_weights}) {
    const OrganizeConfig& config = *c;
    const bool by_totals = c == &no_rank_weights;
    SCOPED_TRACE(by_totals ? "ranked by totals" : "ranked by measures");
    std::map<std::int64_t, float> total;
    std::size_t moved = 0;  // frames whose grade the taste changed
    for (const OrganizeInput& f : in) {
      const grade::ScoreConfig own = config.score_config_for(f.embedding);
      const auto score = [&](const grade::ScoreConfig& c) {
        const std::optional<float> aesthetic = f.aesthetic_measured ? std::optional<float>(f.aesthetic) : std::nullopt;
        return grade::score(aesthetic, f.sharpness, f.pixel_count, &f.quality, c).total;
      };
      total[f.photo_id] = score(own);
      moved += grade::auto_grade(score(own), own) != grade::auto_grade(score(config.score), config.score);
    }
    EXPECT_GT(moved, 20u);
    const Organization o = organize(in, config);
    expect_well_formed(in, o);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const model::Verdict& v = o.verdicts[i];
      if (v.grade == Grade::Reject) continue;
      SCOPED_TRACE(*v.reason);
      const float t = total.at(v.photo_id);
      // "score N, Perfect from …", "score N, Good from …" or "score N, under …"
      EXPECT_EQ(between(*v.reason, "score ", ", "), fmt::format("{:.0f}", std::floor(t)));
      EXPECT_EQ(v.grade, grade::auto_grade(t, config.score_config_for(in[i].embedding)));
      const std::optional<std::string> trails = between(*v.reason, " in its burst, ", " points behind the best");
      if (by_totals && trails) {
        const auto b = std::find_if(o.bursts.begin(), o.bursts.end(), [&](const BurstOut& b) {
          return std::find(b.members.begin(), b.members.end(), v.photo_id) != b.members.end();
        });
        ASSERT_NE(b, o.bursts.end());
        EXPECT_EQ(*trails, fmt::format("{:.1f}", total.at(b->members[0]) - t));
      }
    }
    EXPECT_GT(std::count_if(o.verdicts.begin(), o.verdicts.end(),
                            [](const model::Verdict& v) { return starts_with(v.reason, "the best this scene has"); }),
              1);
    for (const SceneOut& scene : o.scenes) {
      float best = -1.0f;
      for (std::int64_t id : scene.members)
        if (verdict_of(o, id).grade != Grade::Reject) best = std::max(best, total.at(id));
      EXPECT_EQ(total.at(*scene.key_photo_id), best);
    }
  }
}

TEST(OrganizeConfig, ScoreConfigForChoosesTheKindAndBlendsTheOffsets) {
  OrganizeConfig config;
  config.score.w_focus = 1.3f;
  config.score.offset = 9.0f;  // the base's own offset never carries over
  const grade::ScoreWeights portrait{2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const grade::ScoreWeights landscape{1, 1, 1, 1, 3, 1, 1, 1, 1, 1};
  config.kinds = std::vector<KindCluster>{
      {{1.0f, 0.0f, 0.0f}, portrait},
      {{0.0f, 1.0f, 0.0f}, landscape},
      {{0.0f, 0.0f, 5.0f, 0.0f}, grade::kUnitWeights},  // another model's length: never chosen
  };
  config.offsets = std::vector<OffsetAnchor>{{{1.0f, 0.0f, 0.0f}, 10.0f}, {{0.0f, 1.0f, 0.0f}, -4.0f}, {{1.0f, 0.0f}, 50.0f}};

  const grade::ScoreConfig empty = config.score_config_for({});
  EXPECT_EQ(grade::weights_of(empty), grade::weights_of(config.score));
  EXPECT_EQ(empty.offset, 0.0f);

  const std::vector<float> e{0.8f, 0.6f, 0.0f};
  const grade::ScoreConfig c = config.score_config_for(e);
  EXPECT_EQ(grade::weights_of(c), portrait);
  const double w1 = std::exp((1.0 - 0.8) / -0.04), w2 = std::exp((1.0 - 0.6) / -0.04);
  EXPECT_NEAR(c.offset, (w1 * 10.0 + w2 * -4.0) / (w1 + w2 + 0.5), 1e-5);
  EXPECT_EQ(c.perfect_score, config.score.perfect_score);

  // Dot products beyond ±1 are clamped; the closer kind wins.
  const grade::ScoreConfig far = config.score_config_for(std::vector<float>{0.0f, 3.0f, 0.0f});
  EXPECT_EQ(grade::weights_of(far), landscape);
  EXPECT_NEAR(far.offset, -4.0 / 1.5, 1e-5);
}

// Many photographs at once meet their learned anchors in groups of anchors
// and of photographs, in tiles (the groups' sizes depend on the instruction
// set); each must still get exactly what it gets alone, whatever its place
// in a tile or group and whichever neighbours cannot take part.
TEST(OrganizeConfig, ManyAtOnceGiveExactlyWhatEachGetsAlone) {
  // Two tiles and a part, not a multiple of eight.
  const auto shoot = testing::day_of_shooting(2 * OrganizeConfig::kScoreBatch + 11, 3);
  OrganizeConfig config;
  config.kinds.emplace();
  config.offsets.emplace();
  for (std::size_t k = 0; k < 3; ++k) config.kinds->push_back({shoot[k * 20].embedding, grade::ScoreWeights{1, 1, 1, 1, 1, 1, 1, 1, 1, static_cast<float>(k + 2)}});
  for (std::size_t a = 0; a < 40; ++a) config.offsets->push_back({shoot[(a * 7) % shoot.size()].embedding, static_cast<float>(a % 9) - 4.0f});
  config.offsets->push_back({std::vector<float>(3, 0.5f), 30.0f});                         // another length
  // Nine anchors of a length with a part past its last whole run of eight:
  // a group of eight and one more, each product's tail added after its runs.
  for (std::size_t a = 0; a < 9; ++a) {
    std::vector<float> v(13);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.05f * static_cast<float>((a * 5 + i * 3) % 11) - 0.2f;
    config.offsets->push_back({v, static_cast<float>(a) - 3.0f});
  }
  config.offsets->push_back({shoot[1].embedding, std::numeric_limits<float>::infinity()});  // never counts

  std::vector<std::vector<float>> embeddings;
  for (const auto& in : shoot) embeddings.push_back(in.embedding);
  embeddings[5].clear();                                   // no embedding: neither kind nor offset
  embeddings[17] = std::vector<float>(3, 0.5f);            // another model's length
  for (const std::size_t t : {33u, 35u, 36u, 70u}) {       // the nine anchors' length
    embeddings[t].resize(13);
    embeddings[t][t % 13] = 0.9f;
  }
  embeddings[40][3] = std::numeric_limits<float>::quiet_NaN();  // a NaN product takes no part
  embeddings[50][7] = std::numeric_limits<float>::infinity();    // infinite products, clamped to ±1
  embeddings[61][2] = 3e38f;                                     // products that overflow
  std::vector<std::span<const float>> spans(embeddings.begin(), embeddings.end());
  std::vector<grade::ScoreConfig> many(spans.size());
  // With anchors of two lengths, with those of one length only (the
  // photograph of another length then meets none), and kinds without
  // learned offsets (none learned, or an empty list).
  OrganizeConfig one_length = config, kinds_only = config, kinds_and_empty = config;
  std::erase_if(*one_length.offsets, [](const OffsetAnchor& a) { return a.embedding.size() != testing::kDim; });
  kinds_only.offsets.reset();
  kinds_and_empty.offsets.emplace();
  for (const OrganizeConfig* c : {&config, &one_length, &kinds_only, &kinds_and_empty}) {
    const bool anchors = c->offsets && !c->offsets->empty();
    // The whole shoot, and short runs whose photographs end in every way a
    // pass over them can (one photograph alone, an odd one out, each part
    // left over after passes of several).
    for (const std::size_t m : {spans.size(), std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{11},
                                std::size_t{12}, std::size_t{15}}) {
      c->score_configs_for(std::span(spans).first(m), std::span(many).first(m));
      for (std::size_t i = 0; i < m; ++i) {
        SCOPED_TRACE(fmt::format("photograph {} of {}", i, m));
        const grade::ScoreConfig alone = c->score_config_for(spans[i]);
        EXPECT_EQ(grade::weights_of(many[i]), grade::weights_of(alone));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(many[i].offset), std::bit_cast<std::uint32_t>(alone.offset));
        if (!anchors) {
          EXPECT_EQ(many[i].offset, 0.0f);
        }
      }
    }
    c->score_configs_for(spans, many);
    // The special rows did what they say.
    EXPECT_EQ(many[5].offset, 0.0f);
    EXPECT_EQ(grade::weights_of(many[5]), grade::weights_of(c->score));
    EXPECT_EQ(many[17].offset != 0.0f, c == &config);  // the one anchor of its length, when there is one
    EXPECT_EQ(many[0].offset != 0.0f, anchors);
  }
}

}  // namespace
}  // namespace lx_core::organize
