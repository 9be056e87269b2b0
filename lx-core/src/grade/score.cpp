// Placeholder body of the photo quality score, so that everything links
// until the culling work brings the real one: it answers what the score
// gives with nothing measured, the base of 65 with every part absent.
#include "lx_core/grade.hpp"

namespace lx_core::grade {

QualityScore score(std::optional<float>, std::optional<float>, std::optional<std::uint64_t>,
                   const model::QualityMetrics*, const ScoreConfig&) {
  QualityScore s;
  s.base = 65.0f;
  s.total = 65.0f;
  return s;
}

}  // namespace lx_core::grade
