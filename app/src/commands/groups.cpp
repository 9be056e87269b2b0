/*
 * Serves the catalogue's photo groups, the quality scores and the album slice, and reruns the
 * organiser. Scores are computed on request from the current settings and each photo's embedding
 * rather than read from a stored total. For a slice, photos, verdicts and scenes are read from one
 * catalogue, reduced to scored candidates, and handed to the slice algorithm. Reorganising first
 * brings the record of hand-set grades up to date.
 */
#include "quillmere_lib/commands/groups.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lx_core/catalog.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/grades.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

using lx_core::model::Grade;

// A hand-set grade holds its photo's score inside the grade's band, so a
// photo the photographer calls perfect competes as at least perfect.
float pinned(float total, Grade grade, const lx_core::grade::ScoreConfig& config) {
  const float good = config.good_score;
  // Settings may put the perfect score below the good one; taking the larger keeps the band from
  // turning upside down. With good at 0.6 and perfect at 0.4, both bounds become 0.6.
  const float high = std::max(config.perfect_score, good);
  switch (grade) {
    case Grade::Perfect: return std::max(total, high);
    // With good at 0.5 and perfect at 0.8, a total of 0.9 is held down to 0.8 and one of 0.3 is
    // raised to 0.5, while 0.6 stays as it is.
    case Grade::Good: return std::min(std::max(total, good), high);
    case Grade::Poor: return std::min(total, good);
    // A rejected photo has no band and keeps its total; slice_candidates drops such photos before
    // it gets here.
    case Grade::Reject: break;
  }
  return total;
}

}  // namespace

std::vector<lx_core::slice::SliceItem> slice_candidates(std::span<const lx_core::model::Photo> photos,
                                                        std::span<const lx_core::model::Verdict> verdicts,
                                                        std::span<const lx_core::model::Group> scenes,
                                                        const lx_core::organize::OrganizeConfig& organize,
                                                        const std::optional<std::vector<std::int64_t>>& only) {
  std::unordered_map<std::int64_t, const lx_core::model::Verdict*> verdict_of;
  // The map points into the caller's verdicts, so it must not outlive them. If a photo had two
  // verdicts, the later one would count.
  for (const auto& v : verdicts) verdict_of[v.photo_id] = &v;
  std::optional<std::unordered_set<std::int64_t>> wanted;
  // No list means that every photo may compete, whereas an empty list lets none through.
  if (only) wanted.emplace(only->begin(), only->end());
  // Built once: a photo's scene is the first scene, in id order, holding it.
  std::unordered_map<std::int64_t, std::uint32_t> scene_of;
  // emplace leaves an existing entry alone, which is what makes the first scene win; assigning by
  // index would let the last one win.
  for (std::size_t i = 0; i < scenes.size(); ++i)
    for (std::int64_t member : scenes[i].members) scene_of.emplace(member, static_cast<std::uint32_t>(i));

  std::vector<lx_core::slice::SliceItem> out;
  for (const lx_core::model::Photo& p : photos) {
    if (wanted && !wanted->contains(p.id)) continue;
    const auto v = verdict_of.find(p.id);
    const lx_core::model::Verdict* verdict = v == verdict_of.end() ? nullptr : v->second;
    // A reject is left out whether the photographer or the organiser set it. A photo without a
    // verdict stays in and competes on its computed score.
    if (verdict && verdict->grade == Grade::Reject) continue;
    if (!p.embedding) continue;
    // The score settings can differ from photo to photo, since they depend on the embedding, so
    // the config is fetched inside the loop and the same one serves both the total and the
    // pinning.
    const auto config = organize.score_config_for(*p.embedding);
    float score = p.quality_score(config).total;
    // Only grades set by hand move the score; an automatic grade leaves the total untouched.
    if (verdict && verdict->by_user) score = pinned(score, verdict->grade, config);
    const auto scene = scene_of.find(p.id);
    out.push_back({p.id, scene == scene_of.end() ? 0u : scene->second, score, *p.embedding});
  }
  return out;
}

Reply get_groups(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto kind = call.arg<GroupKind>("kind");
  if (!kind) return refuse(kind.error());
  const auto catalog = (*app)->catalog();
  // Kinds other than burst and bracket take the scene branch, which can return made-up one-photo
  // scenes, unlike the stored scenes compute_slice reads.
  auto groups = *kind == GroupKind::Burst     ? catalog->groups(lx_core::model::kGroupBurst)
                : *kind == GroupKind::Bracket ? catalog->groups(lx_core::model::kGroupBracket)
                                              : catalog->scenes_or_singletons();
  if (!groups) return refuse(err(groups.error()));
  std::vector<GroupDto> out;
  out.reserve(groups->size());
  // The member lists are moved out, so the groups must not be read after this loop.
  for (lx_core::model::Group& g : *groups) out.push_back({g.id, *kind, g.key_photo_id, std::move(g.members)});
  return json_reply(out);
}

Reply quality_scores(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  const auto catalog = (*app)->catalog();
  const auto organize = lx_core::settings::AppSettings::load().organize_cfg();
  auto verdicts = catalog->verdicts();
  if (!verdicts) return refuse(err(verdicts.error()));
  std::unordered_set<std::int64_t> rejected;
  for (const auto& v : *verdicts)
    if (v.grade == Grade::Reject) rejected.insert(v.photo_id);
  auto photos = catalog->list_photos();
  if (!photos) return refuse(err(photos.error()));

  static const std::vector<float> kNoEmbedding;
  std::vector<float> totals;
  for (const lx_core::model::Photo& p : *photos) {
    // Unlike in a slice, a missing embedding does not exclude a photo here; a missing aesthetic
    // value does. Hand-set grades do not pin these totals either.
    if (rejected.contains(p.id) || !p.aesthetic) continue;
    totals.push_back(p.quality_score(organize.score_config_for(p.embedding ? *p.embedding : kNoEmbedding)).total);
  }
  // The reply holds bare totals without photo ids, so a caller cannot match them to photos by
  // position: skipped photos leave no gap.
  return json_reply(totals);
}

Reply compute_slice(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto n = call.arg<std::uint64_t>("n");
  if (!n) return refuse(n.error());
  auto lambda = call.arg<float>("lambda");
  if (!lambda) return refuse(lambda.error());
  auto only = call.arg<std::optional<std::vector<std::int64_t>>>("candidates");
  if (!only) return refuse(only.error());

  const auto catalog = (*app)->catalog();
  auto photos = catalog->list_photos();
  if (!photos) return refuse(err(photos.error()));
  const auto organize = lx_core::settings::AppSettings::load().organize_cfg();
  auto verdicts = catalog->verdicts();
  if (!verdicts) return refuse(err(verdicts.error()));
  // The stored scenes only: made-up one-photo scenes would spread a slice
  // over every photo of an unorganised library.
  auto scenes = catalog->groups(lx_core::model::kGroupScene);
  if (!scenes) return refuse(err(scenes.error()));

  const auto candidates = slice_candidates(*photos, *verdicts, *scenes, organize, *only);
  return json_reply(lx_core::slice::album_slice(candidates, static_cast<std::size_t>(*n), *lambda));
}

Reply reorganize(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  // So that the learned score settings the organiser reads cover every
  // hand-set grade of the catalogue.
  sync_grades_from_catalog(**app);
  // Must come after the sync above, or the organiser could grade with lessons that lack recent
  // hand-set grades.
  auto organised = (*app)->pipeline()->reorganize();
  if (!organised) return refuse(err(organised.error()));
  return nothing();
}

}  // namespace quillmere_lib::commands
