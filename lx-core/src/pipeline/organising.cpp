// The organising step and scene propagation.
//
// reorganize recomputes the whole organisation from the stored photos every
// time: it keeps nothing between calls, replaces every automatic verdict
// (hand-set grades stay) and every group. Scene propagation writes one
// member at a time, so a failure part-way leaves the members stored so far
// with their new edits; the caller can learn which from `changed`.
#include <algorithm>
#include <map>

#include "lx_core/catalog.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/propagate.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/store.hpp"

namespace lx_core::pipeline {

// Answers nothing unless embedding, sharpness and aesthetic are all stored, which is how
// reorganize keeps unanalysed photos from the organiser. Other missing values do not exclude a
// photo; they are passed on as missing or replaced by a default.
std::optional<organize::OrganizeInput> organize_input(const model::Photo& p) {
  if (!p.embedding || !p.sharpness || !p.aesthetic) return std::nullopt;
  organize::OrganizeInput in;
  in.photo_id = p.id;
  in.pair_key = p.pair_key;
  // Photos without a capture time all go in with time 0.
  in.captured_at = p.exif.captured_at.value_or(0);
  // Widened before multiplying: 70000 by 70000 is 4900000000, more than 32 bits hold. If either
  // side is 0, the field keeps its default.
  if (p.width != 0 && p.height != 0) in.pixel_count = std::uint64_t{p.width} * std::uint64_t{p.height};
  in.embedding = *p.embedding;
  in.structure = p.structure;
  in.ev100 = p.exif.ev100();
  in.exposure = p.exif.exposure();
  in.quality = p.quality.value_or(model::QualityMetrics{});
  in.sharpness = *p.sharpness;
  in.aesthetic = *p.aesthetic;
  in.aesthetic_measured = p.aesthetic_measured;
  for (const model::FaceRect& f : p.faces) {
    if (catalog::eyes_closed(f)) ++in.closed_eyes;
  }
  return in;
}

Result<organize::Organization> Pipeline::reorganize() const {
  // Once the settings are initialised they are loaded anew on each call, so a change takes effect
  // at the next organising. The configuration given to the constructor serves only until then.
  const organize::OrganizeConfig cfg =
      settings::initialised() ? settings::AppSettings::load().organize_cfg() : organize_base_;
  auto photos = catalog_->list_photos();
  if (!photos) return error::fail(std::move(photos.error()));
  std::vector<organize::OrganizeInput> inputs;
  for (const model::Photo& p : *photos) {
    // Only analysed photos take part.
    if (auto in = organize_input(p)) inputs.push_back(std::move(*in));
  }
  organize::Organization org = organize::organize(inputs, cfg);

  // Verdicts are stored before the groups, in a separate call. If replacing the groups fails, this
  // function answers the error with the new verdicts already handed to the catalogue.
  if (auto r = catalog_->apply_auto_verdicts(org.verdicts); !r) return error::fail(std::move(r.error()));

  std::vector<model::Group> scenes;
  scenes.reserve(org.scenes.size());
  // Copied one for one and in order, so a position in org.scenes names the same scene in this
  // list.
  for (const organize::SceneOut& s : org.scenes) {
    scenes.push_back(model::Group{0, model::kGroupScene, s.key_photo_id, std::nullopt, s.members});
  }
  std::vector<std::pair<model::Group, std::optional<std::size_t>>> bursts;
  bursts.reserve(org.bursts.size());
  for (const organize::BurstOut& b : org.bursts) {
    std::optional<std::int64_t> key;
    // The first member serves as the key. An empty burst has no key, as front() on an empty vector
    // is undefined.
    if (!b.members.empty()) key = b.members.front();
    bursts.emplace_back(model::Group{0, model::kGroupBurst, key, std::nullopt, b.members}, b.scene);
  }
  std::vector<std::pair<model::Group, std::optional<std::size_t>>> brackets;
  brackets.reserve(org.brackets.size());
  for (const organize::BracketOut& b : org.brackets) {
    std::optional<std::int64_t> key;
    if (!b.members.empty()) key = b.members.front();
    brackets.emplace_back(model::Group{0, model::kGroupBracket, key, std::nullopt, b.members}, b.scene);
  }
  if (auto r = catalog_->replace_organization(scenes, bursts, brackets); !r) return error::fail(std::move(r.error()));
  return org;
}

// Carries the key photo's style to the other members of its scene. Everything that concerns the
// key, the scene and the verdicts is read and checked before the loop, so a failure there happens
// before any edit is written.
Result<PropagateOutcome> Pipeline::propagate_group_biased(std::int64_t key, bool overwrite, const StyleBias& bias,
                                                          PropagateOutcome* changed) const {
  PropagateOutcome local;
  PropagateOutcome& out = changed ? *changed : local;
  // Cleared before the first step that can fail, so the caller's object holds no entries from an
  // earlier run even when this one ends early.
  out = {};

  auto key_edit = catalog_->get_edit(key);
  if (!key_edit) return error::fail(std::move(key_edit.error()));
  if (!*key_edit) return error::fail(Error::message("key image has no edit yet"));
  auto key_photo = catalog_->get_photo(key);
  if (!key_photo) return error::fail(std::move(key_photo.error()));
  if (!*key_photo) return error::fail(Error::message("no such photo"));
  if (!(*key_photo)->stats) return error::fail(Error::message("key image has no stats yet"));

  auto scenes = catalog_->groups(model::kGroupScene);
  if (!scenes) return error::fail(std::move(scenes.error()));
  const model::Group* scene = nullptr;
  for (const model::Group& g : *scenes) {
    if (std::find(g.members.begin(), g.members.end(), key) != g.members.end()) {
      scene = &g;
      break;
    }
  }
  if (!scene) return error::fail(Error::message("key image is not in a scene group"));

  // The key's edit as it renders: what it switched off stays off.
  const auto key_rendered = (*key_edit)->params.as_rendered();
  const model::EditParams& key_params = *key_rendered;
  const propagate::StyleDelta key_delta =
      propagate::style_delta(key_params, *(*key_photo)->stats, (*key_photo)->exif.wb_temp_asshot);
  const propagate::WhiteBalance key_wb{key_params.wb_temp, key_params.wb_tint};
  const std::optional<float> key_ev100 = (*key_photo)->exif.ev100();

  auto verdicts = catalog_->verdicts();
  if (!verdicts) return error::fail(std::move(verdicts.error()));
  std::map<std::int64_t, model::Grade> grades;
  // A photo without a verdict gets no entry, and the loop below treats it as not rejected.
  for (const model::Verdict& v : *verdicts) grades[v.photo_id] = v.grade;

  for (const std::int64_t member : scene->members) {
    if (member == key) continue;
    // Tested before the edit is read, so a rejected member is only counted, even with overwrite
    // set and even if it was edited by hand.
    if (auto g = grades.find(member); g != grades.end() && g->second == model::Grade::Reject) {
      ++out.rejected;
      continue;
    }
    auto current = catalog_->get_edit(member);
    if (!current) return error::fail(std::move(current.error()));
    if (*current && (*current)->source == model::EditSource::User) {
      // Listed whether or not it is overwritten: with overwrite set, the same member can stand in
      // both hand_edited and applied.
      out.hand_edited.push_back(member);
      if (!overwrite) continue;
    }
    auto photo = catalog_->get_photo(member);
    if (!photo) return error::fail(std::move(photo.error()));
    // A member that is gone or has no stats is passed over without an error, and it appears in
    // neither applied nor the rejected count.
    if (!*photo || !(*photo)->stats) continue;

    std::optional<propagate::StyleDelta> learned;
    // Both an empty bias and one that answers nothing for this photo lead to a plain copy of the
    // key's delta.
    if (bias) learned = bias(**photo);
    const propagate::StyleDelta delta =
        learned ? propagate::lean_toward(*learned, key_delta, 0.5f) : key_delta.clone();
    const std::optional<float> member_ev100 = (*photo)->exif.ev100();
    // The shift is the member's value minus the key's: 12 against 10 gives a known shift of 2. If
    // either is missing it is passed as unknown, not as 0, which would claim equal exposure.
    const propagate::EvShift shift = key_ev100 && member_ev100 ? propagate::EvShift::known(*member_ev100 - *key_ev100)
                                                               : propagate::EvShift::unknown();
    model::EditParams solved =
        propagate::solve_member(delta, *(*photo)->stats, (*photo)->exif.wb_temp_asshot, key_wb, shift);

    // Geometry and hand work belong to the member's own photograph.
    const model::EditParams* previous = *current ? &(*current)->params : nullptr;
    // A member without an earlier edit gets neutral geometry, so nothing that solve_member may
    // have set in these fields gets through.
    solved.crop = previous ? previous->crop : std::nullopt;
    solved.flip_h = previous ? previous->flip_h : false;
    solved.flip_v = previous ? previous->flip_v : false;
    solved.rotate90 = previous ? previous->rotate90 : 0;
    // The source is Propagated, not User, so a later run may replace this edit without overwrite.
    // previous points into current, which must live until this call is done.
    model::Edit edit{member, std::move(solved).keeping_handwork_of(previous), model::EditSource::Propagated, key};
    if (auto r = catalog_->set_edit(edit); !r) return error::fail(std::move(r.error()));
    // Added only after the store succeeded, so after a failure the list still names just the
    // members written.
    out.applied.push_back(member);
  }
  return out;
}

}  // namespace lx_core::pipeline
