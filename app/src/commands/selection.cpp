/*
 * Labels what is in a photograph and answers questions about the result. segment_photo picks an
 * engine and spawns a background job, which runs the model or the built-in sky pass over the
 * cached proxy and writes the label map as JSON into the cache; the reply is the job's number, not
 * the map. photo_segmentation and region_at read that file back through load_label_map, so until a
 * job has finished they see the previous map or none. depth_subject stands apart: it works from
 * the proxy and a depth field and uses no label map.
 */
#include "quillmere_lib/commands/selection.hpp"

#include <algorithm>
#include <cmath>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/proxy.hpp"
#include "quillmere_lib/state/selection_models.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::error::fail;
using lx_ml::segment::LabelMap;

constexpr std::string_view kTarget = "quillmere_lib::commands";
constexpr std::string_view kModelEntry = "segmentation-ade20k";
// Smallest share of the frame worth listing, as a fraction: 0.005 is half a percent. It filters
// both regions and presets, so a map of 200 by 100 labels needs 100 from a preset's classes before
// that preset shows.
constexpr float kLeastShare = 0.005f;
constexpr std::string_view kModelUnloadable =
    "the segmentation model could not be loaded \u2014 see the log for what the graph looked like";
constexpr std::string_view kNoSky =
    "no sky found in this photograph. The built-in pass looks for a smooth, bright region connected to the top of "
    "the frame; export the segmentation model to select anything else.";

// The photograph's cached proxy decoded to 8-bit RGB, as the selection
// jobs and commands read it (without rebuilding it).
lx_image::Result<lx_image::RgbImage> cached_proxy(const fs::path& cache_dir, std::int64_t photo_id) {
  auto decoded = lx_image::decode::decode_file(lx_core::pipeline::proxy_path(cache_dir, photo_id));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return lx_image::to_rgb8(*decoded);
}

// The job: label the proxy with the engine chosen when it was asked for,
// and keep the map in the cache.
lx_core::Result<void> segment_job(lx_core::jobs::JobCtx& ctx, const fs::path& cache_dir, std::int64_t photo_id,
                                  const lx_ml::models::ModelRoots& roots, bool use_model,
                                  const state::SelectionModels& models) {
  auto frame = cached_proxy(cache_dir, photo_id);
  if (!frame) return fail(Error::message(fmt::format("no proxy for this photo: {}", frame.error().to_string())));
  // Cancellation is looked at between the slow steps, here and again after the model has loaded.
  // Once labelling has started nothing in this function stops it, and a successful map is written.
  if (ctx.is_cancelled()) return fail(Error::cancelled());

  LabelMap map;
  if (use_model) {
    ctx.progress(0, 1, "loading the segmentation model");
    auto segmenter = models.load_segmenter(roots);
    if (!segmenter) return fail(Error::message(std::string(kModelUnloadable)));
    if (ctx.is_cancelled()) return fail(Error::cancelled());
    ctx.progress(0, 1, "finding objects");
    auto labelled = segmenter->segment(*frame);
    // labelled is read after the model has gone, so it must own its map and error text and not
    // point into the segmenter.
    segmenter.reset();  // no model is kept between jobs
    if (!labelled) return fail(Error::message(labelled.error().to_string()));
    map = std::move(*labelled);
  } else {
    ctx.progress(0, 1, "looking for sky");
    auto sky = models.find_sky(*frame);
    if (!sky) return fail(Error::message(std::string(kNoSky)));
    lx_core::log::info(kTarget, "sky pass: {:.1f}% of the frame, confidence {:.2f}", sky->share * 100.0f,
                       sky->confidence);
    map = std::move(sky->map);
  }

  const fs::path path = lx_core::pipeline::labels_path(cache_dir, photo_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io_errno(path.parent_path(), ec.value()));
  auto text = map.to_json();
  if (!text) return fail(Error(std::move(text.error())));
  // Through a temporary beside it: a reader never meets half a map, and a
  // rewrite that fails leaves the previous one whole.
  if (auto written = lx_core::pipeline::replace_file(path, *text); !written) return fail(std::move(written.error()));
  ctx.progress(1, 1);
  return {};
}

}  // namespace

SegmentationStatus segmentation_status(const state::AppState& state) {
  SegmentationStatus s;
  const lx_ml::models::Manifest manifest = lx_ml::models::Manifest::builtin();
  const lx_ml::models::ModelEntry* entry = manifest.find(kModelEntry);
  s.downloadable = entry && !entry->urls.empty();
  s.model_downloaded = entry && state.model_roots().find_file(entry->file).has_value();
  // segment_photo compares this word with "model" to choose the engine, so the string here and the
  // one there must change together.
  s.engine = s.model_downloaded ? "model" : "sky_only";
  if (!s.model_downloaded) s.reason = std::string(kObjectModelMissing);
  return s;
}

// Gives nothing when the file is missing, unreadable, malformed or from another model version, and
// callers then act as if there were no map. Changing kModelVersion therefore retires the maps
// already cached without deleting them.
std::optional<LabelMap> load_label_map(const fs::path& cache_dir, std::int64_t photo_id) {
  auto text = lx_core::files::read_file(lx_core::pipeline::labels_path(cache_dir, photo_id));
  if (!text) return std::nullopt;
  auto map = LabelMap::from_json(*text);
  if (!map || map->model_version != lx_ml::segment::kModelVersion) return std::nullopt;
  return std::move(*map);
}

std::vector<PresetDto> presets_of(const LabelMap& map) {
  std::vector<PresetDto> out;
  // At least 1, so an empty map divides 0 by 1 and yields no presets instead of NaN.
  const float total = static_cast<float>(std::max<std::size_t>(map.labels.size(), 1));
  for (const auto& p : lx_ml::segment::presets()) {
    // One flag for each value a 16-bit label can hold, so wanted[l] cannot run past the end
    // whatever the map contains, and a label costs one lookup however many classes the preset has.
    std::array<bool, 65536> wanted{};
    for (std::uint16_t c : p.class_ids) wanted[c] = true;
    const auto n = std::count_if(map.labels.begin(), map.labels.end(), [&](std::uint16_t l) { return wanted[l]; });
    const float coverage = static_cast<float>(n) / total;
    if (coverage >= kLeastShare)
      out.push_back(PresetDto{std::string(p.id), std::string(p.label), p.class_ids, coverage});
  }
  // Largest coverage first; equal coverages keep the order of the preset list.
  std::stable_sort(out.begin(), out.end(), [](const PresetDto& a, const PresetDto& b) { return a.coverage > b.coverage; });
  return out;
}

Reply segment_photo(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  const fs::path cache_dir = (*app)->cache_dir();
  // The engine is settled now, at the request. If the model cannot be loaded by the time the job
  // runs, the job fails with kModelUnloadable and does not fall back to the sky pass.
  const bool use_model = segmentation_status(**app).engine == "model";
  // The job can outlive this call, so the lambda holds its own values and refers to nothing on
  // this stack.
  const std::uint64_t job = (*app)->jobs().spawn_blocking(
      "segmenting", [cache_dir, photo_id = *id, roots = (*app)->model_roots(), use_model,
                     models = (*app)->selection_models()](lx_core::jobs::JobCtx& ctx) {
        return segment_job(ctx, cache_dir, photo_id, roots, use_model, models);
      });
  return Answer{lx_core::json::Value(job)};
}

Reply photo_segmentation(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  SegmentationDto dto;
  dto.status = segmentation_status(**app);
  if (auto map = load_label_map((*app)->cache_dir(), *id)) {
    for (auto& r : map->regions(kLeastShare)) dto.regions.push_back(RegionDto{r.class_id, std::move(r.label), r.coverage});
    dto.presets = presets_of(*map);
    dto.map_engine = map->engine;
    dto.analysed = true;
    dto.map_size = std::array{map->width, map->height};
  }
  return json_reply(dto);
}

Reply clear_photo_segmentation(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  std::error_code ec;
  fs::remove(lx_core::pipeline::labels_path((*app)->cache_dir(), *id), ec);  // a missing file is no error
  if (ec) return refuse(err(ec));
  return nothing();
}

// Finds the labelled region under a point on the developed picture. x and y are fractions of that
// picture; they become developed pixels, go back through the edit's geometry to proxy pixels, and
// then become the fractions u and v for the map lookup. With a developed width of 800, x = 0.5 is
// pixel 400; if source_point returns 300 on a proxy 1200 wide, u is 0.25. No map, an empty proxy
// or a point that hits no region gives an empty reply, not an error.
Reply region_at(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto x = call.arg<float>("x");
  if (!x) return refuse(x.error());
  auto y = call.arg<float>("y");
  if (!y) return refuse(y.error());

  const auto library = (*app)->active();
  auto map = load_label_map(library->cache_dir, *id);
  if (!map) return nothing();
  auto stored = library->catalog->get_edit(*id);
  if (!stored) return refuse(err(stored.error()));
  // Without a stored edit nothing moves the frame.
  const lx_core::model::EditParams edit = *stored ? (*stored)->params : lx_core::model::EditParams{};
  auto proxy = state::open_proxy(**app, *id);
  if (!proxy) return refuse(err(proxy.error()));
  const std::uint32_t pw = proxy->width, ph = proxy->height;
  if (pw == 0 || ph == 0) return nothing();
  const auto [gw, gh] = lx_image::engine::developed_size(pw, ph, edit);
  const auto [sx, sy] = lx_image::engine::source_point(edit, pw, ph, *x * static_cast<float>(gw),
                                                       *y * static_cast<float>(gh));
  const float u = sx / static_cast<float>(pw), v = sy / static_cast<float>(ph);
  auto hit = map->component(u, v);
  if (!hit) return nothing();
  const auto covered = std::count(hit->second.begin(), hit->second.end(), std::uint8_t{255});
  const float coverage = static_cast<float>(covered) / static_cast<float>(std::max<std::size_t>(hit->second.size(), 1));
  return json_reply(RegionHit{{u, v}, hit->first, std::string(lx_ml::segment::class_name(hit->first)), coverage});
}

Reply depth_subject(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  const auto library = (*app)->active();
  auto frame = cached_proxy(library->cache_dir, *id);
  if (!frame) return nothing();
  auto field = (*app)->selection_models().depth_field(library->cache_dir, *id, *frame);
  if (!field) return nothing();
  auto photo = library->catalog->get_photo(*id);
  if (!photo) return refuse(err(photo.error()));
  static const std::vector<lx_core::model::FaceRect> kNoFaces;
  const float d = lx_image::depth::subject_plane(*field, *photo ? (*photo)->faces : kNoFaces);
  // Turns the plane around and scales it: d = 0.73 becomes 27, and a d of 1 or more becomes 0. The
  // constant bounds come first because std::max returns its first argument when a comparison with
  // NaN is false, so a NaN becomes 0 before the integer cast.
  const float distance = std::min(100.0f, std::max(0.0f, (1.0f - d) * 100.0f));
  return Answer{lx_core::json::Value(static_cast<std::int64_t>(std::round(distance)))};
}

}  // namespace quillmere_lib::commands
