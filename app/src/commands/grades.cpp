#include "quillmere_lib/commands/grades.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string_view>

#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/log.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace grade_store = lx_core::grade_store;
using lx_core::model::Grade;

constexpr std::string_view kTarget = "quillmere_lib::commands";

// The report's names of the ten score terms, in the order of the weights.
// The people term is shown to the photographer as "faces".
constexpr std::array<std::string_view, lx_core::grade::kScoreTerms> kTermNames{
    "aesthetic", "detail", "colour", "potential", "exposure", "focus", "level", "framing", "tonality", "faces"};

// A weight worth mentioning lies at least this far from 1.
constexpr float kNotableDistance = 0.1f;

lx_core::grade::ScoreConfig base_config_of(const lx_core::settings::AppSettings& s) {
  return lx_core::grade::base_config(s.blur_abs_floor, s.perfect_score, s.good_score);
}

const std::vector<float>& embedding_of(const lx_core::model::Photo& p) {
  static const std::vector<float> kNone;
  return p.embedding ? *p.embedding : kNone;
}

LearnedTasteDto taste_of(const grade_store::Learned& learned) {
  LearnedTasteDto t;
  if (learned.weights) {
    const grade_store::LearnedWeights& w = *learned.weights;
    t.calls = w.calls;
    t.terms = notable_terms(w.general);
    t.agreement = w.agreement;
    t.agreement_before = w.agreement_before;
    for (const grade_store::LearnedKind& k : w.kinds)
      t.kinds.push_back({k.tags, k.calls, k.agreement, k.agreement_before, notable_terms(k.weights)});
  } else if (learned.offsets) {
    t.calls = learned.offsets->calls;
  }
  if (learned.offsets) {
    const grade_store::LearnedOffsets& o = *learned.offsets;
    t.offset = LearnedOffsetDto{o.typical, o.least, o.most, o.anchor_count(), o.agreement, o.agreement_before};
  }
  return t;
}

}  // namespace

std::vector<TermWeightDto> notable_terms(const lx_core::grade::ScoreWeights& weights) {
  std::vector<TermWeightDto> out;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const float w = weights[i];
    // Infinite weights are left out too: no reply could carry them.
    if (!std::isfinite(w) || std::fabs(w - 1.0f) < kNotableDistance) continue;
    out.push_back({std::string(kTermNames[i]), w});
  }
  std::stable_sort(out.begin(), out.end(), [](const TermWeightDto& a, const TermWeightDto& b) {
    return std::fabs(a.weight - 1.0f) > std::fabs(b.weight - 1.0f);
  });
  return out;
}

void sync_grades_from_catalog(const state::AppState& app) {
  grade_store::GradeStore* store = grade_store::store();
  if (!store) return;
  // One record, so the catalogue and the library id cannot come from two
  // libraries when a switch lands in between.
  const auto library = app.active();
  auto verdicts = library->catalog->verdicts();
  if (!verdicts) return;
  std::size_t on_record = 0;
  // Only photographs graded by hand teach anything: the others (with their
  // embeddings) are not worth reading, nor is any in a library nobody graded.
  if (std::any_of(verdicts->begin(), verdicts->end(), [](const auto& v) { return v.by_user; })) {
    auto photos = library->catalog->hand_graded_photos();
    if (!photos) return;
    const auto base = base_config_of(lx_core::settings::AppSettings::load());
    auto tags = library->catalog->tags_by_photo();
    static const std::map<std::int64_t, std::vector<std::string>> kNoTags;
    const auto calls =
        grade_store::calls_from_library(library->info.id, *photos, *verdicts, tags ? *tags : kNoTags, base);
    // One transaction; lessons already on record as they are stay untouched,
    // so what the store has learned stays cached when nothing changed.
    if (auto n = store->record_all(calls)) on_record = *n;
  }
  lx_core::log::debug(kTarget, "{} hand-set grade(s) from {} are on record", on_record, library->info.id);
}

Reply set_grade(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto photo_id = call.arg<std::int64_t>("photoId");
  if (!photo_id) return refuse(photo_id.error());
  auto grade = call.arg<Grade>("grade");
  if (!grade) return refuse(grade.error());

  const auto library = (*app)->active();
  if (auto r = library->catalog->set_grade(*photo_id, *grade, std::nullopt); !r) return refuse(err(r.error()));

  // From here on the grade stands; the lesson is a bonus.
  grade_store::GradeStore* store = grade_store::store();
  if (!store) return nothing();
  auto photo = library->catalog->get_photo(*photo_id);
  if (!photo || !*photo || !(*photo)->aesthetic) return nothing();  // nothing measured teaches nothing
  std::vector<std::string> tag_names;
  if (auto tags = library->catalog->tags(*photo_id)) {
    for (lx_core::model::Tag& t : *tags) tag_names.push_back(std::move(t.tag));
  }
  const auto lesson = grade_store::lesson(library->info.id, **photo, *grade, std::move(tag_names),
                                          base_config_of(lx_core::settings::AppSettings::load()));
  if (auto r = store->record(lesson); !r)
    lx_core::log::warn(kTarget, "this grade taught nothing: {}", r.error().to_string());
  return nothing();
}

Reply clear_grade(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto photo_id = call.arg<std::int64_t>("photoId");
  if (!photo_id) return refuse(photo_id.error());

  const auto library = (*app)->active();
  // The grade the photo returns to is the one the organiser would give it
  // now, learned taste included.
  const auto organize = lx_core::settings::AppSettings::load().organize_cfg();
  auto photo = library->catalog->get_photo(*photo_id);
  if (!photo) return refuse(err(photo.error()));

  std::optional<Grade> fallback;
  if (*photo && (*photo)->aesthetic) {
    const auto config = organize.score_config_for(embedding_of(**photo));
    fallback = lx_core::grade::auto_grade((*photo)->quality_score(config).total, config);
  }
  if (grade_store::GradeStore* store = grade_store::store(); store && *photo) {
    (void)store->forget(library->info.id, (*photo)->pair_key);  // a failure does not keep the grade
  }
  auto kept = library->catalog->clear_grade(*photo_id, fallback);
  if (!kept) return refuse(err(kept.error()));
  return Answer{lx_core::json::Value(*kept)};
}

Reply forget_my_grades(Call&) {
  grade_store::GradeStore* store = grade_store::store();
  if (!store) return Answer{lx_core::json::Value(std::uint64_t{0})};
  auto removed = store->clear();
  if (!removed) return refuse(err(removed.error()));
  return Answer{lx_core::json::Value(*removed)};
}

Reply grade_learning(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  sync_grades_from_catalog(**app);

  const auto settings = lx_core::settings::AppSettings::load();
  GradeLearningDto d;
  if (grade_store::GradeStore* store = grade_store::store()) {
    if (auto n = store->count()) d.calls = *n;
  }
  d.perfect_score = settings.perfect_score;
  d.good_score = settings.good_score;
  if (auto learned = grade_store::learned(base_config_of(settings))) d.learned = taste_of(*learned);
  d.min_calls = static_cast<std::uint32_t>(grade_store::kMinCalls);
  d.min_calls_terms = static_cast<std::uint32_t>(grade_store::kMinCalls);
  return json_reply(d);
}

}  // namespace quillmere_lib::commands
