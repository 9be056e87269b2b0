// Which learned samples speak for a photograph: keyword similarity first,
// tones second, and a choice by tones alone when no keyword matches.
#include <algorithm>
#include <cmath>
#include <set>

#include "lx_core/style_store.hpp"

namespace lx_core::style_store {

namespace {

constexpr float kMinTagSimilarity = 0.05f;   // a candidate must share more than this
constexpr float kKeepShareOfBest = 0.34f;    // candidates below this share of the best keyword match drop
constexpr std::size_t kMaxChosen = 12;
constexpr float kMinWeight = 0.05f;

float log2_floor(float v) { return std::log2(std::fmax(v, 1e-4f)); }

// 1 for identical tones, falling linearly to 0 at a mean distance of 3 stops.
float tone_similarity(const StyleSample& s, const StyleTarget& t) {
  const float d = std::fabs(log2_floor(s.tone_p01) - log2_floor(t.p01)) +
                  std::fabs(log2_floor(s.tone_p50) - log2_floor(t.p50)) +
                  std::fabs(log2_floor(s.tone_p99) - log2_floor(t.p99));
  return std::clamp(1.0f - d / 3.0f / 3.0f, 0.0f, 1.0f);
}

struct Entry {
  const StyleSample* sample;
  float score;
  float tag;
};

// Best score first; equal scores by lower rmse; values that do not compare
// count as equal, and the stable sort keeps the given order among equals.
void rank(std::vector<Entry>& entries) {
  if (entries.size() > 1) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.score > b.score) return true;
      if (a.score < b.score) return false;
      return a.sample->rmse < b.sample->rmse;
    });
  }
  if (entries.size() > kMaxChosen) entries.resize(kMaxChosen);
}

}  // namespace

float tag_similarity(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.empty() || b.empty()) return 0.0f;
  const std::set<std::string_view> sa(a.begin(), a.end());
  const std::set<std::string_view> sb(b.begin(), b.end());
  std::size_t both = 0;
  for (std::string_view t : sa) both += sb.count(t);
  const std::size_t either = sa.size() + sb.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

StyleChoice choose(std::span<const StyleSample> samples, const StyleTarget& target) {
  std::vector<Entry> entries;
  for (const StyleSample& s : samples) {
    if (!s.reliable) continue;
    const float tag = tag_similarity(s.tags, target.tags);
    if (!(tag > kMinTagSimilarity)) continue;
    entries.push_back({&s, 0.75f * tag + 0.25f * tone_similarity(s, target), tag});
  }
  StyleChoice choice;
  if (!entries.empty()) {
    float best = 0.0f;
    for (const Entry& e : entries) best = std::fmax(best, e.tag);
    std::erase_if(entries, [&](const Entry& e) { return !(e.tag >= kKeepShareOfBest * best); });
  } else {
    choice.fallback = true;
    for (const StyleSample& s : samples)
      if (s.reliable) entries.push_back({&s, tone_similarity(s, target), 0.0f});
  }
  rank(entries);

  float top = 0.0f;
  for (const Entry& e : entries) top = std::fmax(top, e.score);
  const float m = std::fmax(top, 1e-6f);
  for (const Entry& e : entries) {
    const float share = std::clamp(e.score / m, 0.0f, 1.0f);
    choice.sample_ids.push_back(e.sample->id);
    choice.weights.push_back(std::fmax(share * share, kMinWeight));
  }
  if (!choice.fallback) {
    const std::set<std::string_view> wanted(target.tags.begin(), target.tags.end());
    std::vector<std::string> shared;
    for (const Entry& e : entries)
      for (const std::string& t : e.sample->tags)
        if (wanted.contains(t)) shared.push_back(t);
    choice.matched_tags = common_tags(shared, 4);
  }
  return choice;
}

std::pair<std::vector<std::string>, std::vector<std::string>> coverage(std::span<const StyleSample> samples,
                                                                       std::span<const std::string> tags) {
  std::set<std::string_view> known;
  for (const StyleSample& s : samples)
    if (s.reliable) known.insert(s.tags.begin(), s.tags.end());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& t : tags) (known.contains(t) ? out.first : out.second).push_back(t);
  return out;
}

}  // namespace lx_core::style_store
