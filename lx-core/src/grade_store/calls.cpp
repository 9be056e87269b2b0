// Lessons built from a library's hand-set grades, for the sync that copies
// the catalogue's grades into the grade store.
#include <unordered_map>

#include "lx_core/grade_store.hpp"

namespace lx_core::grade_store {

std::vector<NewCall> calls_from_library(std::string_view library, std::span<const model::Photo> photos,
                                        std::span<const model::Verdict> verdicts,
                                        const std::map<std::int64_t, std::vector<std::string>>& tags,
                                        const grade::ScoreConfig& config) {
  std::unordered_map<std::int64_t, model::Grade> by_user;
  for (const model::Verdict& v : verdicts) {
    if (v.by_user) by_user[v.photo_id] = v.grade;
  }
  std::vector<NewCall> out;
  if (by_user.empty()) return out;
  for (const model::Photo& p : photos) {
    const auto graded = by_user.find(p.id);
    if (graded == by_user.end() || !p.aesthetic) continue;
    const grade::QualityScore s = p.quality_score(config);
    NewCall c;
    c.library = std::string(library);
    c.photo_key = p.pair_key;
    c.score = s.total;
    c.auto_grade = grade::auto_grade(s.total, config);
    c.user = graded->second;
    auto text = json::to_text(s);
    if (text) c.breakdown_json = std::move(*text);
    if (const auto t = tags.find(p.id); t != tags.end()) c.tags = t->second;
    if (p.embedding) c.embedding = *p.embedding;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lx_core::grade_store
