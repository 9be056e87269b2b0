/*
 * Checks the keyword tagger, mostly by setting it beside slow and plain versions of the same sums
 * and orderings. A vocabulary comes from a JSON file of words and a binary file of vectors, or
 * straight from memory through from_parts. Each photo's embedding is multiplied with the keyword
 * vectors to give a cos, which a calibration, or failing that the photo's own mean and deviation,
 * turns into a sigma; lists, tags and keyword reports all build on these. Many comparisons are bit
 * for bit, so faster code may not round differently. A forced scoring kernel outlasts the call
 * that sets it, so the best one is put back after use.
 */
#include "lx_ml/tags.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "lx_ml/testing/temp_folder.hpp"
#include "lx_ml/testing/vocab.hpp"
#include "tags_kernel.hpp"

namespace lx_ml::tags {
namespace {

namespace fs = std::filesystem;
using testing::axis_vector;
using testing::unit_vectors;
using testing::TempFolder;
using testing::write_vocab;

// Makes kw0, kw1 and so on. The number after the two letters is the keyword's index, which a
// scoring test reads back from the name.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("kw" + std::to_string(i));
  return out;
}

// Writes a JSON array, so a and b become ["a","b"]. Nothing is escaped, so the words must hold no
// quotes or backslashes.
std::string quoted_list(const std::vector<std::string>& words) {
  std::string s = "[";
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? ",\"" : "\"") + words[i] + "\"";
  return s + "]";
}

models::ModelRoots roots_of(const fs::path& folder) { return models::ModelRoots(std::nullopt, folder); }

// Unlike ==, this tells +0 from -0 and finds a NaN equal to itself when the bits agree.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TagVocabulary, LoadsOrRefusesEachFileShape) {
  const std::string ten = quoted_list(numbered(10));
  struct Case {
    const char* what;
    std::string json;
    std::size_t bin_bytes;
    std::string error;  // empty: loads
    // Read only for the cases that load.
    std::size_t dim = 0;
  };
  // The binary holds 4-byte floats and its size decides the dimension: 20480 bytes are 5120
  // values, or 512 for each of ten keywords. One byte more is an incomplete value and is dropped,
  // while 20476 bytes give 5119 values, which ten doesn't divide. The first two cases fail on
  // their JSON although their binary would fit.
  const Case cases[] = {
      {"legacy array", ten, 20480,
       "tag vocabulary predates keyword centering, so its scores are not comparable — rebuild it with "
       "tools/build_vocab.py --install"},
      {"version 1", R"({"version":1,"keywords":)" + ten + "}", 20480,
       "tag vocabulary is version 1, this build needs 2 — rebuild it with tools/build_vocab.py --install"},
      {"an extra key", R"({"note":{"a":[1,2]},"version":2,"keywords":)" + ten + "}", 20480, "", 512},
      {"trailing blanks", R"({"version":2,"keywords":)" + ten + "} \t\r\n", 20480, "", 512},
      {"dividing", R"({"version":2,"keywords":)" + ten + "}", 20480, "", 512},
      {"trailing bytes", R"({"version":2,"keywords":)" + ten + "}", 20481, "", 512},
      {"not dividing", R"({"version":2,"keywords":)" + ten + "}", 20476,
       "vocab size 10 does not divide embedding count 5119"},
      {"no keywords", R"({"version":2,"keywords":[]})", 8, "vocab size 0 does not divide embedding count 2"},
      {"empty binary", R"({"version":2,"keywords":["a","b"]})", 0,
       "tags_vocab.bin holds no complete value (0 bytes) for 2 keywords"},
      {"three bytes", R"({"version":2,"keywords":["a","b"]})", 3,
       "tags_vocab.bin holds no complete value (3 bytes) for 2 keywords"},
      {"missing keywords", R"({"version":2})", 8,
       "bad vocab json: data did not match any variant of untagged enum VocabFile"},
      {"repeated version", R"({"version":2,"version":2,"keywords":["a","b"]})", 8,
       "bad vocab json: data did not match any variant of untagged enum VocabFile"},
      {"version as text", R"({"version":"2","keywords":["a","b"]})", 8,
       "bad vocab json: data did not match any variant of untagged enum VocabFile"},
      {"array of numbers", "[1,2]", 8, "bad vocab json: data did not match any variant of untagged enum VocabFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    folder.put("tags_vocab.json", c.json);
    // All vectors are zero, which would fail the sanity check on related words. The words used
    // here form none of its triples, so it has nothing to compare.
    folder.put("tags_vocab.bin", std::string(c.bin_bytes, '\0'));
    auto t = ZeroShotTagger::load(roots_of(folder.path()));
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(t->dimension(), c.dim);
      // The cases that load all use the same ten words, in this order.
      EXPECT_EQ(t->keywords(), numbered(10));
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.error);
    }
  }
}

TEST(TagVocabulary, TrailingTextAndSyntaxErrorsAreTheReadersOwn) {
  // The first text is a whole value with something after it, the second stops before its closing
  // brace.
  for (const char* json : {R"({"version":2,"keywords":["a"]} x)", R"({"version":2,"keywords":["a"])"}) {
    SCOPED_TRACE(json);
    auto read = read_vocab_file(json);
    ASSERT_FALSE(read);
    // Text that isn't JSON gets a message with its position; the fixed text is for valid JSON of
    // the wrong shape.
    EXPECT_NE(read.error(), "data did not match any variant of untagged enum VocabFile");
    EXPECT_NE(read.error().find("at line 1 column"), std::string::npos) << read.error();
  }
}

TEST(TagVocabulary, NamesTheMissingFileAndTheRootsSearched) {
  TempFolder folder;
  const auto roots = roots_of(folder.path());
  auto t = ZeroShotTagger::load(roots);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "tags_vocab.json not found in " + roots.describe());
  // With the JSON in place the search moves on to the binary, so the message now names that file.
  folder.put("tags_vocab.json", R"({"version":2,"keywords":["a"]})");
  t = ZeroShotTagger::load(roots);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "tags_vocab.bin not found in " + roots.describe());
}

// Each triple of the sanity table on its own two axes; a passing triple has
// its related keyword on a's axis, a failing one its unrelated keyword.
void write_sanity_vocab(const fs::path& folder, const std::vector<std::pair<std::size_t, bool>>& triples) {
  // These words must match the tagger's own table. A changed word would leave its triple
  // incomplete, and an incomplete triple is skipped rather than failed.
  const std::array<std::array<const char*, 3>, 5> table{{{"dog", "cat", "modern architecture"},
                                                          {"sunset", "golden hour", "insect"},
                                                          {"bride", "wedding", "airplane"},
                                                          {"mountains", "landscape", "food"},
                                                          {"night photography", "starry sky", "baby"}}};
  std::vector<std::string> words{"filler"};
  // The filler belongs to no triple, so it doesn't count towards the checks, and it moves the
  // first triple off index 0.
  std::vector<std::vector<float>> vectors{axis_vector(10, 0, 0.5f)};
  for (const auto& [i, passes] : triples) {
    words.insert(words.end(), {table[i][0], table[i][1], table[i][2]});
    // Triple i owns axes 2i and 2i + 1, so the last one, i = 4, uses 8 and 9 of the ten. Vectors
    // on one axis score above 0 and those on different axes exactly 0, which leaves no doubt which
    // pair is closer.
    vectors.push_back(axis_vector(10, 2 * i));
    vectors.push_back(axis_vector(10, passes ? 2 * i : 2 * i + 1));
    vectors.push_back(axis_vector(10, passes ? 2 * i + 1 : 2 * i));
  }
  write_vocab(folder, words, vectors);
}

TEST(TagVocabulary, SanityCheckRefusesWhenMostRelatedPairsAreNotCloser) {
  struct Case {
    std::vector<std::pair<std::size_t, bool>> triples;
    std::string error;
  };
  // Refusal takes at least three checked triples and more than half of them failed: 2 of 3 is
  // refused, 2 of 4 is accepted, and 2 of 2 is too few to judge.
  const Case cases[] = {
      {{{0, true}, {1, false}, {2, false}},
       "the tag vocabulary is not semantically usable (2 of 3 related-keyword checks failed) — rebuild "
       "tags_vocab.bin with tools/build_vocab.py and copy it into the models directory"},
      {{{0, true}, {1, false}, {2, false}, {4, true}}, ""},
      {{{3, false}, {4, false}}, ""},  // fewer than 3 checked
      {{{0, false}, {1, false}, {2, false}, {3, false}, {4, true}},
       "the tag vocabulary is not semantically usable (4 of 5 related-keyword checks failed) — rebuild "
       "tags_vocab.bin with tools/build_vocab.py and copy it into the models directory"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    write_sanity_vocab(folder.path(), c.triples);
    auto t = ZeroShotTagger::load(roots_of(folder.path()));
    if (c.error.empty()) {
      EXPECT_TRUE(t) << t.error().to_string();
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.error);
    }
  }
}

TEST(TagVocabulary, IncompleteTriplesAreSkippedAndEqualScoresFail) {
  // Only "dog" and "cat", both opposite: no triple is complete.
  auto t = ZeroShotTagger::from_parts({"dog", "cat"}, {{1.0f, 0.0f}, {-1.0f, 0.0f}});
  ASSERT_TRUE(t);
  // With nothing to compare the check passes.
  EXPECT_TRUE(t->sanity_check());
  // A related keyword exactly as close as the unrelated one counts as failed.
  std::vector<std::string> words{"dog", "cat", "modern architecture", "sunset", "golden hour", "insect",
                                 "bride", "wedding", "airplane"};
  std::vector<std::vector<float>> v(9, std::vector<float>{1.0f, 0.0f});
  auto equal = ZeroShotTagger::from_parts(words, v);
  ASSERT_TRUE(equal);
  // from_parts took this vocabulary without complaint; the check is a separate call here, whereas
  // load runs it itself.
  ASSERT_FALSE(equal->sanity_check());
  EXPECT_NE(equal->sanity_check().error().to_string().find("(3 of 3"), std::string::npos);
}

// The plain statement of the calibration: photo by photo, keyword by keyword.
Calibration reference_calibration(const ZeroShotTagger& t, const std::vector<std::vector<float>>& photos) {
  // The sums are kept in double and added in a fixed order, photo outside and keyword inside.
  // Floating-point addition depends on its order, so another nesting could change the last bits
  // that the tests compare.
  double sum = 0, sq = 0;
  std::uint64_t n = 0;
  std::size_t used = 0;
  for (const auto& e : photos) {
    // Embeddings of another length count neither as photos nor in the sums.
    if (e.size() != t.dimension()) continue;
    ++used;
    for (std::size_t k = 0; k < t.keywords().size(); ++k) {
      const double c = similarity(t.vector(k), e);
      sum += c;
      sq += c * c;
      ++n;
    }
  }
  // Below eight usable photos the answer is the empty calibration, which also keeps a run without
  // photos from dividing by zero.
  if (used < 8) return {};
  const double mean = sum / n;
  // The deviation is the root of the mean square less the squared mean: values 1 and 3 give 5 - 4,
  // so 1. When the values are nearly equal, rounding can push that difference just below zero, and
  // the root would be NaN without the max.
  return {used, static_cast<float>(mean), static_cast<float>(std::sqrt(std::max(sq / n - mean * mean, 0.0)))};
}

// Runs `body` once with each of the scoring kernels this processor has
// (the narrower ones stand in for those it lacks), then the best again.
template <class Body>
void with_each_kernel(Body body) {
  for (const auto kernel : {detail::Kernel::best, detail::Kernel::avx2, detail::Kernel::baseline}) {
    detail::force_kernel(kernel);
    SCOPED_TRACE(static_cast<int>(kernel));
    body();
  }
  // Reached even when an assertion fails in the body, since a failed ASSERT in a lambda leaves
  // only the lambda. Without this line later tests would go on with the baseline kernel.
  detail::force_kernel(detail::Kernel::best);
}

// Adds the products one by one from +0 in the order of the dimensions. Splitting the sum into
// partial sums would round differently. Only a's length is read, so b must be at least as long.
float plain_sum(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t d = 0; d < a.size(); ++d) sum += a[d] * b[d];
  return sum;
}

TEST(TagScoring, EveryScoreHasTheBitsOfTheInOrderSum) {
  // 37 keywords: two full blocks of lanes and a partial one, in one tile;
  // 130: two full tiles and a few keywords of a third.
  for (const std::size_t keywords : {37u, 130u}) {
    auto t = ZeroShotTagger::from_parts(numbered(keywords), unit_vectors(keywords, 512, 1));
    ASSERT_TRUE(t);
    // 53 photos: a whole task's chunk and a partial one ending in a partial
    // tile; one of another length, left out.
    auto photos = unit_vectors(53, 512, 2);
    // Length 500 doesn't match the vocabulary's 512.
    photos[7].resize(500);
    with_each_kernel([&] {
      // These five photos come before the odd one at index 7, so they all have the full length.
      for (std::size_t i = 0; i < 5; ++i) {
        std::vector<float> got(keywords);
        // scores fills a buffer that the caller has already sized to one float per keyword.
        t->scores(photos[i], got);
        for (std::size_t k = 0; k < keywords; ++k) {
          const float plain = plain_sum(t->vector(k), photos[i]);
          ASSERT_TRUE(same_bits(got[k], plain)) << k << ": " << got[k] << " vs " << plain;
        }
      }
      // The callback may run on several threads, so it notes its findings in a slot of its own
      // photo, and the assertions wait until score_all has returned.
      std::vector<int> visits(photos.size(), 0);
      std::vector<std::string> faults(photos.size());
      t->score_all(photos, Calibration{}, [&](std::size_t i, std::span<const KeywordScore> list) {
        ++visits[i];
        if (list.size() != keywords) faults[i] = "wrong length";
        for (const KeywordScore& s : list) {
          // The list is sorted by score, so the position says nothing about the keyword; the index
          // comes from the name, as 36 from kw36.
          const std::size_t k = std::stoul(std::string(s.keyword.substr(2)));
          if (!same_bits(s.cos, plain_sum(t->vector(k), photos[i]))) faults[i] = std::string(s.keyword);
        }
      });
      for (std::size_t i = 0; i < photos.size(); ++i) {
        // The photo of another length must not be visited at all, and the others exactly once,
        // however the work was divided.
        EXPECT_EQ(visits[i], i == 7 ? 0 : 1) << i;
        EXPECT_EQ(faults[i], "") << i;
      }
    });
  }
}

TEST(TagScoring, ManyPhotosScoreAsEachAlone) {
  // Equal vectors tie; the calibrated and the photo's own scale both.
  std::vector<std::vector<float>> vectors = unit_vectors(70, 24, 8);
  // Keywords 3, 40 and 69 now tie for every photo. The last lies beyond the first tile, so the
  // order of ties must also hold across tiles.
  vectors[40] = vectors[3];
  vectors[69] = vectors[3];
  auto t = ZeroShotTagger::from_parts(numbered(70), vectors);
  ASSERT_TRUE(t);
  auto photos = unit_vectors(61, 24, 9);
  photos[60] = photos[0];
  // The empty calibration makes each photo use its own mean and deviation; the other gives all
  // photos the same scale.
  for (const Calibration& calibration : {Calibration{}, Calibration{8, 0.05f, 0.2f}}) {
    std::vector<std::vector<KeywordScore>> got(photos.size());
    t->score_all(photos, calibration, [&](std::size_t i, std::span<const KeywordScore> list) {
      // Copied because a span owns nothing, and the list is needed after the callback has ended.
      got[i].assign(list.begin(), list.end());
    });
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const auto want = t->score_all(photos[i], calibration);
      ASSERT_EQ(got[i].size(), want.size()) << i;
      for (std::size_t j = 0; j < want.size(); ++j) {
        EXPECT_EQ(got[i][j].keyword, want[j].keyword) << i << " " << j;
        EXPECT_TRUE(same_bits(got[i][j].cos, want[j].cos)) << i << " " << j;
        EXPECT_TRUE(same_bits(got[i][j].sigma, want[j].sigma)) << i << " " << j;
      }
    }
  }
}

TEST(TagScoring, ScoresFollowTheTotalOrderOfFloats) {
  // One value per keyword against the photo (1): cos is the value itself.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Has both signs of zero, infinity and NaN, and repeats such as 0.25 at indexes 0, 6 and 15.
  // With NaN among them a plain < is no valid order for a sort.
  const std::vector<float> values{0.25f, -0.0f, 0.0f, -1.0f, inf, -nan, 0.25f, -inf, nan, -0.5f,
                                  1e-30f, -1e-30f, 3.0e38f, 0.0f, -0.0f, 0.25f, 1.0f, -1.0f};
  std::vector<std::vector<float>> vectors;
  for (float v : values) vectors.push_back({v});
  auto t = ZeroShotTagger::from_parts(numbered(values.size()), vectors);
  ASSERT_TRUE(t);
  const std::vector<float> photo{1.0f};
  const auto scores = t->score_all(photo, {});
  // Sorted by the bits' total order, highest first, equal bits in
  // vocabulary order (a sum from +0 turns -0 into +0).
  std::vector<float> cos(values.size());
  t->scores(photo, cos);
  std::vector<std::size_t> want(values.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  // Maps a float's bits to an integer that sorts the same way. Non-negative floats already do; for
  // negative ones a larger magnitude means larger bits, so flipping all but the sign bit reverses
  // them. Thus -0 becomes -1, just below +0 at 0, and -1.0 falls below -0.5. A positive NaN ends
  // up highest and a negative one lowest.
  const auto key = [&](std::size_t i) {
    std::int32_t bits;
    std::memcpy(&bits, &cos[i], sizeof bits);
    return bits < 0 ? std::int32_t(bits ^ 0x7fffffff) : bits;
  };
  // The sort must be stable, since equal keys have to keep the lower index first.
  std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  ASSERT_EQ(scores.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(scores[j].keyword, "kw" + std::to_string(want[j])) << j;
}

TEST(TagScoring, CalibrationMatchesThePlainSumsBitForBit) {
  // 37 keywords in one tile and 200 in four; more photos than all the
  // rounds held at once, with embeddings of another length among them (a
  // fallback embedder's), which take no part.
  for (const std::size_t keywords : {37u, 200u}) {
    auto t = ZeroShotTagger::from_parts(numbered(keywords), unit_vectors(keywords, 64, 3));
    ASSERT_TRUE(t);
    auto photos = unit_vectors(2100, 64, 4);
    for (std::size_t i = 0; i < photos.size(); i += 97) photos[i].resize(32);
    const Calibration want = reference_calibration(*t, photos);
    // Indexes 0, 97 and so on up to 2037 were shortened, which is 22 photos.
    EXPECT_EQ(want.photos, 2100u - 22u);
    with_each_kernel([&] {
      const Calibration got = t->calibrate(photos);
      EXPECT_EQ(got.photos, want.photos);
      EXPECT_TRUE(same_bits(got.mean, want.mean)) << got.mean << " vs " << want.mean;
      EXPECT_TRUE(same_bits(got.std, want.std)) << got.std << " vs " << want.std;
    });
  }
}

TEST(TagScoring, SevenUsablePhotosGiveNoCalibrationEightDo) {
  auto t = ZeroShotTagger::from_parts(numbered(3), unit_vectors(3, 16, 5));
  ASSERT_TRUE(t);
  auto photos = unit_vectors(7, 16, 6);
  // Makes eight photos in all, but only seven of the vocabulary's length, so the count that
  // matters is the usable ones.
  photos.push_back(std::vector<float>(64, 0.1f));  // another embedder's
  EXPECT_EQ(t->calibrate(photos), Calibration{});
  photos.push_back(unit_vectors(1, 16, 7)[0]);
  const Calibration c = t->calibrate(photos);
  EXPECT_EQ(c.photos, 8u);
  EXPECT_GT(c.std, 0.0f);
  auto empty = ZeroShotTagger::from_parts({}, {});
  ASSERT_TRUE(empty);
  // Eight usable photos don't help a vocabulary without keywords, as there are no scores to
  // average.
  EXPECT_EQ(empty->calibrate(photos), Calibration{});
}

TEST(TagScoring, ScoresSortByCosKeepingVocabularyOrderOnTies) {
  // "b" and "d" have the same vector: equal cos, vocabulary order.
  auto t = ZeroShotTagger::from_parts({"a", "b", "c", "d"},
                                      {{0.1f, 0.0f}, {0.5f, 0.5f}, {0.9f, 0.0f}, {0.5f, 0.5f}});
  ASSERT_TRUE(t);
  // Gives a 0.1, b and d 0.6 and c 0.9, hence the order c, b, d, a.
  const std::vector<float> e{1.0f, 0.2f};
  auto s = t->score_all(e, {});
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].keyword, "c");
  EXPECT_EQ(s[1].keyword, "b");
  EXPECT_EQ(s[2].keyword, "d");
  EXPECT_EQ(s[3].keyword, "a");
  // Own statistics: mean and population deviation of the four cos values,
  // summed in vocabulary order.
  std::vector<float> cos(4);
  t->scores(e, cos);
  // The first term is a double, so the whole chain is added in double from left to right.
  const double mean = (double{cos[0]} + cos[1] + cos[2] + cos[3]) / 4;
  double dev = 0;
  for (double c : cos) dev += (c - mean) * (c - mean);
  // The deviation divides by 4, not 3. Both figures are rounded to float before sigma is formed
  // from them; doing that step in double could give other bits.
  const float m = static_cast<float>(mean), sd = static_cast<float>(std::sqrt(dev / 4));
  EXPECT_TRUE(same_bits(s[0].sigma, (s[0].cos - m) / sd));
  EXPECT_TRUE(same_bits(s[3].sigma, (s[3].cos - m) / sd));
  // A calibration replaces the photo's own statistics.
  auto cal = t->score_all(e, Calibration{8, 0.5f, 0.25f});
  // About (0.9 - 0.5) / 0.25 = 1.6.
  EXPECT_FLOAT_EQ(cal[0].sigma, (cal[0].cos - 0.5f) / 0.25f);
  // An embedding of another length scores nothing.
  EXPECT_TRUE(t->score_all(std::vector<float>{1.0f, 0.0f, 0.0f}, {}).empty());
  // A threshold of -100 would let any keyword through, so the empty answer comes from the length
  // of the embedding.
  EXPECT_TRUE(t->tag(std::vector<float>{1.0f}, {}, 5, -100.0f).empty());
}

TEST(TagScoring, TagKeepsAtMostNAtOrAboveTheThreshold) {
  auto t = ZeroShotTagger::from_parts({"a", "b", "c", "d"}, {{0.1f, 0.0f}, {0.6f, 0.0f}, {0.9f, 0.0f}, {0.3f, 0.0f}});
  ASSERT_TRUE(t);
  const std::vector<float> e{1.0f, 0.0f};
  const Calibration cal{8, 0.5f, 0.1f};  // sigmas: a -4, b 1, c 4, d -2
  struct Case {
    std::size_t n;
    float min_sigma;
    std::vector<std::string> want;
  };
  // The limit and the threshold each cut on their own. At -2.5 the keyword d passes with -2 but a
  // doesn't with -4, and 4.5 is out of reach even for c.
  const Case cases[] = {
      {5, 0.9f, {"c", "b"}},  // fewer than n reach the threshold
      {1, 0.9f, {"c"}},
      {0, -100.0f, {}},
      {5, -2.5f, {"c", "b", "d"}},
      {5, 4.5f, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& [word, sigma] : t->tag(e, cal, c.n, c.min_sigma)) got.push_back(word);
    EXPECT_EQ(got, c.want) << c.n << " " << c.min_sigma;
  }
  // One keyword without a calibration: its sigma is 0.
  auto one = ZeroShotTagger::from_parts({"only"}, {{1.0f, 0.0f}});
  ASSERT_TRUE(one);
  // A single score has no deviation to divide by, so its sigma is set to 0. That still passes a
  // threshold of exactly 0, because the bound is inclusive.
  ASSERT_EQ(one->tag(e, {}, 5, 0.0f).size(), 1u);
  EXPECT_EQ(one->tag(e, {}, 5, 0.0f)[0].second, 0.0f);
  EXPECT_TRUE(one->tag(e, {}, 5, 0.1f).empty());
}

TEST(TagScoring, TagKeepsWhatTheWalkOverTheFullListKeeps) {
  // tag orders only the keywords that reach the threshold; it must keep
  // exactly what walking score_all's list keeps, ties and all.
  std::vector<std::vector<float>> vectors = unit_vectors(150, 32, 11);
  // Keywords 100, 107 and so on up to 149 repeat 10, 17 and so on up to 59, so each such pair
  // ties.
  for (std::size_t i = 100; i < 150; i += 7) vectors[i] = vectors[i - 90];
  auto t = ZeroShotTagger::from_parts(numbered(150), vectors);
  ASSERT_TRUE(t);
  auto photos = unit_vectors(12, 32, 12);
  photos.push_back(vectors[10]);  // a photo that ties several keywords at the top
  struct Case {
    std::size_t n;
    float min_sigma;
  };
  // Among these are a limit equal to the vocabulary, one beyond it, and a threshold that nothing
  // reaches.
  const Case cases[] = {{5, 1.9f}, {1, 0.0f}, {150, -100.0f}, {200, 1.0f}, {3, 100.0f}, {7, -0.5f}};
  // The last calibration has enough photos but a deviation of 0, where a plain division would give
  // infinities or NaN.
  for (const Calibration& calibration : {Calibration{}, Calibration{8, 0.02f, 0.15f}, Calibration{8, 0.0f, 0.0f}}) {
    for (const auto& photo : photos) {
      const auto list = t->score_all(photo, calibration);
      for (const Case& c : cases) {
        std::vector<std::pair<std::string, float>> want;
        for (const auto& s : list) {
          // The list runs from the highest score down, so stopping at n entries keeps the best n,
          // and of tied keywords the earlier ones.
          if (want.size() == c.n) break;
          if (s.sigma >= c.min_sigma) want.emplace_back(std::string(s.keyword), s.sigma);
        }
        const auto got = t->tag(photo, calibration, c.n, c.min_sigma);
        ASSERT_EQ(got.size(), want.size()) << c.n << " " << c.min_sigma;
        for (std::size_t j = 0; j < want.size(); ++j) {
          EXPECT_EQ(got[j].first, want[j].first) << c.n << " " << c.min_sigma << " " << j;
          EXPECT_TRUE(same_bits(got[j].second, want[j].second)) << c.n << " " << c.min_sigma << " " << j;
        }
      }
    }
  }
}

TEST(TagScoring, KeywordReportOrdersByHitsThenMeanSigma) {
  // "x" is chosen for every photo; "y" and "z" for none, "z" scoring higher
  // on average; "w" appears twice and its hits go to the later entry.
  auto t = ZeroShotTagger::from_parts({"y", "w", "z", "x", "w"},
                                      {{0.0f, 0.1f}, {0.0f, 0.95f}, {0.0f, 0.3f}, {1.0f, 0.0f}, {0.0f, 0.95f}});
  ASSERT_TRUE(t);
  // The last photo has three values instead of two and is left out of both hits and means.
  const std::vector<std::vector<float>> photos{{1.0f, 0.0f}, {0.9f, 0.1f}, {0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
  const Calibration cal{8, 0.2f, 0.2f};
  // Each photo may choose one keyword with a sigma of at least 1. The first gives x (1 - 0.2) /
  // 0.2 = 4, the second gives x 3.5, and the third gives both entries of w 3.75. The mean sigmas
  // come to about 2.17 for x, 0.74 for each w, -0.45 for z and -0.82 for y, which orders the
  // entries with equal hits.
  auto stats = t->keyword_stats(photos, cal, 1, 1.0f);
  ASSERT_EQ(stats.size(), 5u);
  std::vector<std::string> order;
  std::vector<std::uint64_t> hits;
  for (const auto& s : stats) {
    order.push_back(s.keyword);
    hits.push_back(s.hits);
  }
  // Photo 3 chooses "w" (the later index), photos 1 and 2 choose "x".
  EXPECT_EQ(order, (std::vector<std::string>{"x", "w", "w", "z", "y"}));
  EXPECT_EQ(hits, (std::vector<std::uint64_t>{2, 1, 0, 0, 0}));
  // mean_sigma over the three photos of the right length.
  const float x_terms[] = {(1.0f - 0.2f) / 0.2f, (0.9f - 0.2f) / 0.2f, (0.0f - 0.2f) / 0.2f};
  // The three terms are floats but are summed in double, and only the mean is rounded back.
  EXPECT_FLOAT_EQ(stats[0].mean_sigma,
                  static_cast<float>((double{x_terms[0]} + double{x_terms[1]} + double{x_terms[2]}) / 3));
  // Without a deviation every mean sigma is 0, hits still count.
  auto flat = t->keyword_stats(photos, Calibration{}, 1, -1.0f);
  for (const auto& s : flat) EXPECT_EQ(s.mean_sigma, 0.0f);
  // A photo's highest score is never below its own mean, so a threshold of -1 lets each of the
  // three photos choose its one keyword. At most three entries can then have hits, and the order
  // by hits puts those first.
  EXPECT_EQ(flat[0].hits + flat[1].hits + flat[2].hits, 3u);
}

}  // namespace
}  // namespace lx_ml::tags
