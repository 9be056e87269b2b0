// The learned style for photographs: the match of one photograph against
// the learned samples, its coverage, and the style written into many
// photographs' edits.
#include <algorithm>
#include <map>
#include <set>

#include "lx_core/propagate.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/style_store.hpp"
#include "lx_image/autotone.hpp"
#include "lx_image/resize.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/style.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/proxy.hpp"

namespace quillmere_lib::commands {

namespace {

using lx_core::model::EditParams;
using lx_core::model::Photo;
using lx_core::style_store::StyleSample;
using lx_image::learn::PairRecord;

// Tags beyond the sixth, in the order the catalogue returns them, play no part in the match.
constexpr std::size_t kTargetTags = 6;
// Long edge in pixels to which the proxy is resized before the black point is fitted, so the fit
// reads a small picture: 2048 by 1024 becomes 256 by 128.
constexpr std::uint32_t kBlackPointEdge = 256;

std::size_t count_reliable(std::span<const StyleSample> samples) {
  return static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [](const StyleSample& s) { return s.reliable; }));
}

std::optional<float> asshot_temp(const Photo& photo) { return photo.exif.wb_temp_asshot; }

// The delta solved for the photograph's own tones and white balance, with
// its black point fitted on the photograph itself.
EditParams solved_for(state::AppState& app, const Photo& photo, const lx_core::propagate::StyleDelta& delta) {
  // photo.stats is read without a check, so callers must make sure it is there; both commands that
  // solve do so first.
  EditParams edit = lx_core::propagate::solve_member(delta, *photo.stats, asshot_temp(photo), std::nullopt,
                                                     lx_core::propagate::EvShift::automatic());
  return with_black_point(app, photo.id, std::move(edit), photo);
}

// The photograph named by "photoId" in the active library.
std::expected<Photo, std::string> photo_of(Call& call, const lx_core::catalog::Catalog& catalog) {
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto photo = catalog.get_photo(*id);
  if (!photo) return std::unexpected(err(photo.error()));
  if (!*photo) return std::unexpected(std::string("no such photo"));
  return std::move(**photo);
}

bool is_stale(const PairRecord& r) { return r.fit.fitter_version < lx_image::learn::kFitterVersion; }

}  // namespace

// A failed tag read counts as no tags, and a photograph without stats keeps the target's default
// tones, so neither stops the match.
lx_core::style_store::StyleTarget style_target(const lx_core::catalog::Catalog& catalog, const Photo& photo) {
  lx_core::style_store::StyleTarget t;
  if (auto tags = catalog.tags(photo.id)) {
    for (const auto& tag : *tags) {
      if (t.tags.size() == kTargetTags) break;
      t.tags.push_back(tag.tag);
    }
  }
  if (photo.stats) {
    t.p01 = photo.stats->p01;
    t.p50 = photo.stats->p50;
    t.p99 = photo.stats->p99;
  }
  return t;
}

// Reads the samples' records, limited to ids when given: nullopt means no limit, while an empty
// list matches nothing. The result follows the store's order, not that of ids, and leaves out
// unreadable records, so its positions need not line up with a StyleChoice; weights_for pairs them
// up again. A failed read gives an empty list, the same as having no samples.
std::vector<PairRecord> records_from(const lx_core::style_store::StyleStore& store,
                                     std::optional<std::span<const std::int64_t>> ids) {
  std::vector<PairRecord> out;
  auto samples = store.read_samples(true);
  if (!samples) return out;
  for (const StyleSample& s : *samples) {
    if (ids && std::find(ids->begin(), ids->end(), s.id) == ids->end()) continue;
    if (auto record = PairRecord::from_json(s.record_json)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<float> weights_for(const lx_core::style_store::StyleStore& store,
                               const lx_core::style_store::StyleChoice& choice, std::span<const PairRecord> records) {
  std::map<std::string, float, std::less<>> by_source;
  if (auto samples = store.read_samples(true)) {
    const std::size_t n = std::min(choice.sample_ids.size(), choice.weights.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = std::find_if(samples->begin(), samples->end(),
                                  [&](const StyleSample& x) { return x.id == choice.sample_ids[i]; });
      if (s != samples->end()) by_source[s->source_path] = choice.weights[i];
    }
  }
  std::vector<float> weights;
  weights.reserve(records.size());
  for (const PairRecord& r : records) {
    const auto w = by_source.find(r.source);
    weights.push_back(w == by_source.end() ? 1.0f : w->second);
  }
  return weights;
}

EditParams with_black_point(state::AppState& app, std::int64_t photo_id, EditParams edit, const Photo& photo) {
  auto proxy = state::open_proxy(app, photo_id);
  // Without a proxy the edit keeps the blacks it came with.
  if (!proxy) return edit;
  lx_image::engine::AsShotWb as_shot;
  if (photo.exif.wb_temp_asshot)
    as_shot = std::pair{*photo.exif.wb_temp_asshot, photo.exif.wb_tint_asshot.value_or(0.0f)};
  const lx_image::RgbImage small =
      lx_image::to_rgb8(lx_image::resize::to_long_edge(lx_image::DynamicImage(std::move(*proxy)), kBlackPointEdge));
  // The fit is given the edit as solved so far, so changes a caller makes afterwards do not move
  // this value.
  edit.blacks = lx_image::autotone::black_point(small, edit, as_shot);
  return edit;
}

Reply style_for_photo(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  const auto catalog = (*app)->catalog();
  auto photo = photo_of(call, *catalog);
  if (!photo) return refuse(photo.error());
  const auto& store = (*app)->style_store();
  auto samples = store->read_samples(true);
  if (!samples) return refuse(err(samples.error()));

  const auto target = style_target(*catalog, *photo);
  const auto choice = lx_core::style_store::choose(*samples, target);
  if (choice.sample_ids.empty()) return refuse("nothing has been learned yet, so there is no style to apply");
  const auto records = records_from(*store, choice.sample_ids);
  const auto weights = weights_for(*store, choice, records);
  const auto delta = lx_image::learn::style::learned_delta_weighted(records, weights);
  if (!delta) return refuse("none of the learned pairs were usable");
  if (!photo->stats) return refuse("this photograph has not been analysed yet, so its own tones are unknown");

  StyleMatchDto dto;
  dto.params = solved_for(**app, *photo, *delta);
  dto.matched_tags = choice.matched_tags;
  dto.samples = choice.sample_ids.size();
  dto.fallback = choice.fallback;
  dto.photo_tags = target.tags;
  // Counted over the records that could be parsed, so an unreadable sample is included in
  // dto.samples but not here.
  dto.stale = static_cast<std::uint64_t>(std::count_if(records.begin(), records.end(), is_stale));
  return json_reply(dto);
}

Reply style_coverage(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  const auto catalog = (*app)->catalog();
  auto photo = photo_of(call, *catalog);
  if (!photo) return refuse(photo.error());
  auto samples = (*app)->style_store()->read_samples(true);
  if (!samples) return refuse(err(samples.error()));
  const auto target = style_target(*catalog, *photo);
  auto [covered, missing] = lx_core::style_store::coverage(*samples, target.tags);
  // Missing stats are reported as a flag here, where style_for_photo refuses.
  return json_reply(StyleCoverageDto{std::move(covered), std::move(missing), count_reliable(*samples),
                                     photo->stats.has_value()});
}

// Writes the learned style into many photographs, matching and solving each one on its own.
// Photographs without stats, those for which no delta can be made, and those with a User edit when
// overwrite is false are passed over and do not appear in the reply. Edits are stored one at a
// time, so a refusal halfway leaves the earlier ones in the catalogue.
Reply apply_learned_style(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto ids = call.arg<std::optional<std::vector<std::int64_t>>>("photoIds");
  if (!ids) return refuse(ids.error());
  auto overwrite = call.arg<bool>("overwrite");
  if (!overwrite) return refuse(overwrite.error());
  const auto catalog = (*app)->catalog();
  const auto& store = (*app)->style_store();

  auto samples = store->read_samples(true);
  if (!samples) return refuse(err(samples.error()));
  if (count_reliable(*samples) == 0)
    return refuse("no usable pairs have been learned yet, so there is no style to apply");
  std::map<std::int64_t, PairRecord> record_of;
  for (const StyleSample& s : *samples)
    if (auto r = PairRecord::from_json(s.record_json)) record_of.emplace(s.id, std::move(*r));

  auto photos = catalog->list_photos();
  if (!photos) return refuse(err(photos.error()));
  // Points into *photos, which must stay unchanged until the loop over chosen has ended.
  std::vector<const Photo*> chosen;
  // Named photographs are taken even if they were rejected, and repeated or unknown ids have no
  // effect. With no list, the whole library is taken except the rejects.
  if (*ids) {
    const std::set<std::int64_t> wanted((*ids)->begin(), (*ids)->end());
    for (const Photo& p : *photos)
      if (wanted.contains(p.id)) chosen.push_back(&p);
  } else {
    auto verdicts = catalog->verdicts();
    if (!verdicts) return refuse(err(verdicts.error()));
    std::set<std::int64_t> rejects;
    for (const auto& v : *verdicts)
      if (v.grade == lx_core::model::Grade::Reject) rejects.insert(v.photo_id);
    for (const Photo& p : *photos)
      if (!rejects.contains(p.id)) chosen.push_back(&p);
  }

  std::vector<AppliedEditDto> applied;
  for (const Photo* photo : chosen) {
    if (!photo->stats) continue;
    auto stored = catalog->get_edit(photo->id);
    if (!stored) return refuse(err(stored.error()));
    // overwrite guards User edits; an edit from another source is replaced either way.
    if (*stored && (*stored)->source == lx_core::model::EditSource::User && !*overwrite) continue;

    const auto choice = lx_core::style_store::choose(*samples, style_target(*catalog, *photo));
    std::vector<PairRecord> records;
    for (std::int64_t id : choice.sample_ids)
      if (auto r = record_of.find(id); r != record_of.end()) records.push_back(r->second);
    const auto weights = weights_for(*store, choice, records);
    const auto delta = lx_image::learn::style::learned_delta_weighted(records, weights);
    if (!delta) continue;

    EditParams edit = solved_for(**app, *photo, *delta);
    std::optional<EditParams> before;
    if (*stored) before = (*stored)->params;
    // Framing stays the photograph's own: crop, rotation and flips come from the stored edit, or
    // are reset when there is none, and not from the learned delta.
    edit.crop = before ? before->crop : std::nullopt;
    edit.rotate90 = before ? before->rotate90 : 0;
    edit.flip_h = before && before->flip_h;
    edit.flip_v = before && before->flip_v;
    // before is still read here and is moved away only in the push_back below, so these steps
    // cannot trade places.
    EditParams after = std::move(edit).keeping_handwork_of(before);
    const lx_core::model::Edit write{photo->id, after, lx_core::model::EditSource::Propagated, std::nullopt};
    if (auto r = catalog->set_edit(write); !r) return refuse(err(r.error()));
    applied.push_back({photo->id, std::move(before), std::move(after)});
  }
  return json_reply(applied);
}

}  // namespace quillmere_lib::commands
