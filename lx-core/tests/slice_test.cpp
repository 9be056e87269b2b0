#include "lx_core/slice.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "organize_shoot.hpp"

namespace lx_core::slice {
namespace {

using Ids = std::vector<std::int64_t>;

// Three looks: frames 1–4 near-identical (one moment), 5–6 another look, 7
// a third; scores fall with the id, so the moment holds the four best.
std::vector<SliceItem> three_looks(std::uint32_t scene_of_7 = 0) {
  organize::testing::Shoot shoot(31);
  const auto a = shoot.direction(), b = shoot.direction(), c = shoot.direction();
  std::vector<SliceItem> items;
  const float scores[] = {90, 88, 86, 84, 70, 65, 60};
  for (int i = 0; i < 7; ++i) {
    const auto& look = i < 4 ? a : i < 6 ? b : c;
    items.push_back({i + 1, i == 6 ? scene_of_7 : 0u, scores[i], shoot.jitter(look, 0.002f)});
  }
  return items;
}

TEST(AlbumSlice, NoCandidatesOrNoRoomGivesNothing) {
  const auto items = three_looks();
  EXPECT_TRUE(album_slice({}, 5, 0.5f).empty());
  EXPECT_TRUE(album_slice(items, 0, 0.5f).empty());
  // Never more than there are candidates.
  const Ids all = album_slice(items, 100, 0.5f);
  EXPECT_EQ(all.size(), items.size());
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), items.size());
}

// The looks of the picks: frames 1–4 are look a, 5–6 b, 7 c.
std::string looks(const Ids& ids) {
  std::string out;
  for (std::int64_t id : ids) out += id <= 4 ? 'a' : id <= 6 ? 'b' : 'c';
  return out;
}

TEST(AlbumSlice, LambdaTradesScoreForVariety) {
  const auto items = three_looks();
  struct Case {
    float lambda;
    Ids picks;           // exactly, when the scores decide
    std::string looks;  // else the looks, in pick order
  };
  const Case cases[] = {
      {0.0f, {1, 2, 3}, "aaa"},  // scores alone: the moment three times over
      {-2.0f, {1, 2, 3}, "aaa"}, // clamped to 0
      {std::numeric_limits<float>::quiet_NaN(), {1, 2, 3}, "aaa"},
      {0.5f, {1, 5, 7}, "abc"},  // the best of each look
      {1.0f, {}, "a"},           // variety alone: the best first, then one of each other look
      {7.0f, {}, "a"},           // clamped to 1
  };
  for (const Case& c : cases) {
    const Ids picks = album_slice(items, 3, c.lambda);
    if (!c.picks.empty()) {
      EXPECT_EQ(picks, c.picks) << "lambda " << c.lambda;
    } else {
      const std::string l = looks(picks);
      EXPECT_EQ(l[0], 'a') << "lambda " << c.lambda;
      EXPECT_EQ(std::set<char>(l.begin(), l.end()), (std::set<char>{'a', 'b', 'c'})) << "lambda " << c.lambda;
    }
  }
}

TEST(AlbumSlice, PicksSpreadOverScenes) {
  // Frame 7 alone in scene 1: with the scene count weighing in, it comes
  // before a second look from scene 0.
  const auto items = three_looks(1);
  const Ids picks = album_slice(items, 2, 0.6f);
  EXPECT_EQ(picks, (Ids{1, 7}));
}

TEST(AlbumSlice, SameCandidatesSamePicksOnAnyThreadCount) {
  const auto shoot = organize::testing::day_of_shooting(3000, 32);
  std::vector<SliceItem> items;
  for (const auto& in : shoot) {
    items.push_back({in.photo_id, static_cast<std::uint32_t>(in.photo_id / 100), in.aesthetic, in.embedding});
  }
  items[10].score = std::numeric_limits<float>::quiet_NaN();
  Ids one, many;
  {
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
    one = album_slice(items, 40, 0.4f);
  }
  {
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
    many = album_slice(items, 40, 0.4f);
  }
  EXPECT_EQ(one, many);
  EXPECT_EQ(one.size(), 40u);
}

}  // namespace
}  // namespace lx_core::slice
