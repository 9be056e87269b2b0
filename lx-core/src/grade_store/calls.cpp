// Lessons built from a library's hand-set grades, for the sync that copies
// the catalogue's grades into the grade store.
#include <unordered_map>

#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/json_record.hpp"

namespace lx_core::grade_store {

NewCall lesson(std::string_view library, const model::Photo& photo, model::Grade user, std::vector<std::string> tags,
               const grade::ScoreConfig& config) {
  // The total, the automatic grade and the breakdown all come from this one score, so they agree
  // under `config`.
  const grade::QualityScore s = photo.quality_score(config);
  NewCall c;
  c.library = std::string(library);
  c.photo_key = photo.pair_key;
  c.score = s.total;
  c.auto_grade = grade::auto_grade(s.total, config);
  c.user = user;
  // A breakdown that cannot be serialised is left out; the lesson is still made.
  if (auto text = json::to_text(s)) c.breakdown_json = std::move(*text);
  c.tags = std::move(tags);
  if (photo.embedding) c.embedding = *photo.embedding;
  return c;
}

std::vector<NewCall> calls_from_library(std::string_view library, std::span<const model::Photo> photos,
                                        std::span<const model::Verdict> verdicts,
                                        const std::map<std::int64_t, std::vector<std::string>>& tags,
                                        const grade::ScoreConfig& config) {
  std::unordered_map<std::int64_t, model::Grade> by_user;
  for (const model::Verdict& v : verdicts) {
    // If a photo has several verdicts by the user, the last in the span wins.
    if (v.by_user) by_user[v.photo_id] = v.grade;
  }
  std::vector<NewCall> out;
  if (by_user.empty()) return out;
  for (const model::Photo& p : photos) {
    const auto graded = by_user.find(p.id);
    // Photos without a hand-set grade or without an aesthetic value give no lesson.
    if (graded == by_user.end() || !p.aesthetic) continue;
    const auto t = tags.find(p.id);
    out.push_back(lesson(library, p, graded->second, t != tags.end() ? t->second : std::vector<std::string>{}, config));
  }
  return out;
}

// Applies the key changes queued in a catalogue setting to the store, then empties the queue.
Result<void> follow_rekeyed_grades(GradeStore& store, catalog::Catalog& catalog, std::string_view library) {
  auto text = catalog.get_setting(catalog::kRekeyedGradesKey);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto pairs = json::from_text<std::vector<std::vector<std::string>>>(**text);
  // Text that does not parse counts as nothing to do: the setting stays as it is and the call
  // succeeds.
  if (!pairs || pairs->empty()) return {};
  std::vector<std::pair<std::string, std::string>> keys;
  for (auto& p : *pairs) {
    if (p.size() == 2) keys.emplace_back(std::move(p[0]), std::move(p[1]));
  }
  if (auto moved = store.rekey(library, keys); !moved) return std::unexpected(std::move(moved.error()));
  // Cleared only once the store has taken the new keys, so after a failed rekey the list is still
  // there for the next call. If clearing fails, the same pairs are handed to rekey again.
  return catalog.set_setting(catalog::kRekeyedGradesKey, "[]");
}

}  // namespace lx_core::grade_store
