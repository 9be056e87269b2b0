// The rendering routes: "preview" and "work" develop the edit on the
// photograph's proxy, quick and small; "render" develops it on the source
// file at full quality. All three keep their answers in the state's
// caches under content keys, so asking again for a picture already made
// decodes and develops nothing.
#include <cmath>
#include <charconv>

#include "lx_core/hash.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/clipping.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/lens_fit.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/retouch.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/adapters.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/state/masks.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "quillmere_lib/state/proxy.hpp"
#include "quillmere_lib/state/selection_models.hpp"
#include "routes.hpp"

namespace quillmere_lib::protocol::routes {
namespace {

namespace fs = std::filesystem;
using lx_core::model::EditParams;
using lx_core::model::Photo;
using lx_image::DynamicImage;
using lx_image::RgbImage;
using state::SourceFrame;

constexpr std::string_view kTarget = "quillmere_lib::protocol";
constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::uint8_t kPreviewQuality = 92;
constexpr std::uint8_t kRenderQuality = 90;

// ---- the query ----------------------------------------------------------

// Which original a "base" picture is, lined up with the edited picture in
// a split view or while held: the develop of the starting edit ("1"), or
// the camera's own rendering, the proxy as it is ("camera").
enum class Base : std::uint8_t { None, Develop, Camera };

struct Query {
  std::uint32_t px = 0;  // long edge wanted; 0: the route's own size
  bool clip = false;
  Base base = Base::None;
};

bool flag(std::string_view query, std::string_view key) {
  const auto v = query_value(query, key);
  return v && (*v == "1" || *v == "true");
}

std::expected<Query, std::string> read_query(std::string_view query) {
  Query q;
  auto px = size_query(query);
  if (!px) return std::unexpected(std::move(px.error()));
  q.px = *px;
  q.clip = flag(query, "clip");
  if (flag(query, "base")) q.base = Base::Develop;
  else if (query_value(query, "base") == "camera") q.base = Base::Camera;
  return q;
}

// ---- content keys ---------------------------------------------------------

// A file as the keys see it: whether it is there, its size and its time.
void hash_file(lx_core::hash::SipHasher13& h, const std::optional<std::string>& path) {
  std::error_code size_ec, time_ec;
  std::uint64_t size = 0;
  std::int64_t time = 0;
  if (path) {
    size = fs::file_size(*path, size_ec);
    time = static_cast<std::int64_t>(fs::last_write_time(*path, time_ec).time_since_epoch().count());
  }
  h.write_u8(path && !size_ec && !time_ec ? 1 : 0);
  h.write_u64(size_ec ? 0 : size);
  h.write_i64(time_ec ? 0 : time);
}

void hash_text(lx_core::hash::SipHasher13& h, std::string_view text) {
  h.write_u64(text.size());
  h.write_str(text);
}

// What every picture of a photograph depends on: the library, the photo
// and its source files.
lx_core::hash::SipHasher13 photo_hasher(const Request& r) {
  lx_core::hash::SipHasher13 h;
  hash_text(h, r.library->info.id);
  h.write_i64(r.photo.id);
  hash_file(h, r.photo.raw_path);
  hash_file(h, r.photo.jpeg_path);
  return h;
}

// `edit` is the hash of the edit's text (state::edit_text_hash).
std::uint64_t picture_key(const Request& r, std::string_view route, const Query& q, std::uint64_t edit,
                          std::uint64_t look_serial) {
  lx_core::hash::SipHasher13 h = photo_hasher(r);
  hash_text(h, route);
  h.write_u32(q.px);
  h.write_u8(q.clip ? 1 : 0);
  h.write_u8(static_cast<std::uint8_t>(q.base));
  h.write_u64(edit);
  h.write_u64(look_serial);
  // What the edit's masks are made from besides the add-ons' own caches:
  // the label map (segmenting again replaces it) and the faces.
  hash_file(h, lx_core::pipeline::labels_path(r.library->cache_dir, r.photo.id).string());
  h.write_u64(r.photo.faces.size());
  for (const auto& f : r.photo.faces) {
    h.write_f32(f.x);
    h.write_f32(f.y);
    h.write_f32(f.w);
    h.write_f32(f.h);
    h.write_f32(f.score);
  }
  if (route != "render") {
    // The proxy may be rebuilt under the same source files.
    const std::optional<std::string> proxy = lx_core::pipeline::proxy_path(r.library->cache_dir, r.photo.id).string();
    hash_file(h, proxy);
  }
  return h.finish();
}

// ---- frames -------------------------------------------------------------

std::size_t bytes_of(const DynamicImage& image) {
  return std::visit(
      [](const auto& f) { return f.data.size() * sizeof(typename std::remove_cvref_t<decltype(f)>::Sample); }, image);
}

lx_image::engine::AsShotWb record_wb(const Photo& photo) {
  if (!photo.exif.wb_temp_asshot) return std::nullopt;
  return std::pair{*photo.exif.wb_temp_asshot, photo.exif.wb_tint_asshot.value_or(0.0f)};
}

// The long edge a source of w x h is brought to so that the edit's frame
// comes out with a long edge of at most `px` (0: no limit); 0 when it is
// used as it is.
std::uint32_t source_edge_for(std::uint32_t w, std::uint32_t h, const EditParams& edit, std::uint32_t px) {
  if (px == 0 || w == 0 || h == 0) return 0;
  const auto [dw, dh] = lx_image::engine::developed_size(w, h, edit);
  const std::uint32_t developed = std::max(dw, dh);
  if (developed <= px) return 0;
  const double s = static_cast<double>(px) / developed;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(std::max(w, h) * s)));
}

// The share of the photograph's own size a frame of long edge `edge` is.
float render_scale(const Photo& photo, std::uint32_t edge) {
  const std::uint32_t full = std::max(photo.width, photo.height);
  if (full == 0 || edge >= full) return 1.0f;
  return std::clamp(static_cast<float>(edge) / static_cast<float>(full), 0.05f, 1.0f);
}

std::expected<std::string, std::string> jpeg(const RgbImage& frame, std::uint8_t quality) {
  auto bytes = lx_image::encode::encode_jpeg(frame, quality, true, false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

shell::SchemeResponse store_and_answer(state::ByteCache<std::string>& cache, std::uint64_t key, std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  cache.put(key, shared, shared->size());
  return uncached_image(*shared, kJpeg);
}

// ---- the learned models ---------------------------------------------------------

void learned_side_inputs(const state::AppState& state, lx_image::engine::DevelopExtras& extras) {
  extras.learned_denoiser = state.learned().ai_denoise.get();
  extras.inpaint_guide = state.learned().inpainter.get();
}

// The edit's masks at the size of the upright source the render develops.
void masks_into(const Request& r, const EditParams& edit, const DynamicImage& source,
                lx_image::engine::DevelopExtras& extras) {
  state::masks_for(r.library->cache_dir, r.photo.id, edit, lx_image::width_of(source), lx_image::height_of(source),
                   r.photo.faces, r.state.selection_models())
      .into(extras);
}

// A learned denoiser that does not take the slider is cached at full
// strength whatever the slider says: its cache key leaves the amount out.
bool with_amount(const state::AppState& state, const EditParams& edit) {
  const auto& learned = state.learned().ai_denoise;
  return !(edit.as_rendered()->denoise_method == lx_core::model::DenoiseMethod::Ai && learned &&
           !learned->strength_reaches_the_model());
}

// ---- the source of a full-quality render -----------------------------------

struct Source {
  std::shared_ptr<const SourceFrame> frame;  // upright, at the render's size
  std::uint32_t edge = 0;                    // its long edge
};

// `full` brought to a long edge of `edge` pixels, kept in the source cache
// under a key of its own beside the frame it was made from.
std::shared_ptr<const SourceFrame> scaled_source(state::SourceCache& cache, std::uint64_t full_key,
                                                 const std::shared_ptr<const SourceFrame>& full, std::uint32_t edge) {
  lx_core::hash::SipHasher13 h;
  h.write_u64(full_key);
  h.write_u32(edge);
  const std::uint64_t key = h.finish();
  std::shared_ptr<const SourceFrame> scaled = cache.get(key);
  if (scaled) return scaled;
  SourceFrame frame{lx_image::resize::to_long_edge(full->image, edge), full->asshot_wb, full->mosaic_denoised,
                    full->source};
  const std::size_t bytes = bytes_of(frame.image);
  scaled = std::make_shared<const SourceFrame>(std::move(frame));
  cache.put(key, scaled, bytes);
  return scaled;
}

std::expected<Source, std::string> source_for(const Request& r, const EditParams& edit, std::uint32_t px) {
  auto& images = r.state.images();
  auto denoise = lx_image::decode::RawDenoise::from_params(edit);
  if (denoise) denoise->network = r.state.learned().yond_net;
  lx_core::hash::SipHasher13 h = photo_hasher(r);
  hash_text(h, "source");
  h.write_u8(denoise ? 1 : 0);
  if (denoise) {
    h.write_f32(denoise->strength);
    h.write_f32(denoise->detail);
    h.write_u8(static_cast<std::uint8_t>(denoise->method));
  }
  const std::uint64_t full_key = h.finish();

  std::shared_ptr<const SourceFrame> full = images.source.get(full_key);
  if (!full) {
    auto as_path = [](const std::optional<std::string>& p) -> lx_image::decode::OptPath {
      if (!p) return std::nullopt;
      return fs::path(*p);
    };
    images.counters.source_loads.fetch_add(1, std::memory_order_relaxed);
    auto loaded = lx_image::decode::load_for_render_with(as_path(r.photo.raw_path), as_path(r.photo.jpeg_path), denoise);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    SourceFrame frame{lx_image::decode::apply_orientation(std::move(loaded->image), loaded->orientation),
                      loaded->asshot_wb, loaded->mosaic_denoised, loaded->source};
    const std::size_t bytes = bytes_of(frame.image);
    full = std::make_shared<const SourceFrame>(std::move(frame));
    images.source.put(full_key, full, bytes);
  }
  const std::uint32_t w = lx_image::width_of(full->image), hgt = lx_image::height_of(full->image);
  const std::uint32_t edge = source_edge_for(w, hgt, edit, px);
  if (edge == 0) return Source{full, std::max(w, hgt)};

  return Source{scaled_source(images.source, full_key, full, edge), edge};
}

// The photograph's look: the cached one, else, when the edit asks for the
// look or the measured lens correction, a fit whose outcome, look and lens
// measurement are kept.
std::shared_ptr<const lx_image::camera_look::LookLut> look_for(const Request& r, const EditParams& edit,
                                                               const SourceFrame& source) {
  auto& images = r.state.images();
  auto kept = images.cached_look(r.photo.id);
  if (kept.look || !(edit.camera_look > 0.0f || edit.lens_auto > 0.0f)) return kept.look;
  std::vector<fs::path> targets{lx_core::pipeline::proxy_path(r.library->cache_dir, r.photo.id)};
  if (r.photo.jpeg_path) targets.emplace_back(*r.photo.jpeg_path);
  const bool already_rendered = source.source != lx_image::decode::LoadSource::Developed;
  images.counters.look_fits.fetch_add(1, std::memory_order_relaxed);
  // A rendered source has no look to fit: the fitter looks at no frame then,
  // so none is copied for it.
  lx_image::camera_look::Solved solved = images.look_fitter()(
      already_rendered, already_rendered ? lx_image::RgbImage() : lx_image::to_rgb8(source.image), targets);
  images.record_look_outcome(r.photo.id, solved.how);
  images.keep_lens(r.photo.id, solved.lens);
  if (!solved.look) return nullptr;
  images.cache_look(r.photo.id, std::move(*solved.look));
  return images.cached_look(r.photo.id).look;
}

// The proxy as the quick routes develop it: decoded, taken back to the
// edit's camera-look strength and brought to the size asked for. Both the
// whole frame and the sized one are kept in the source cache, so a dial that
// moves develops again without decoding the proxy again.
std::expected<std::shared_ptr<const SourceFrame>, std::string> proxy_source(const Request& r, const EditParams& edit,
                                                                             std::uint32_t px, std::uint64_t look_serial) {
  auto& images = r.state.images();
  const float strength = edit.camera_look < 100.0f ? edit.camera_look : 100.0f;
  lx_core::hash::SipHasher13 h = photo_hasher(r);
  hash_text(h, "proxy");
  hash_file(h, lx_core::pipeline::proxy_path(r.library->cache_dir, r.photo.id).string());
  // At full strength the proxy is taken as it is, whatever the look.
  h.write_u64(strength < 100.0f ? look_serial : 0);
  h.write_f32(strength);
  const std::uint64_t full_key = h.finish();

  std::shared_ptr<const SourceFrame> full = images.source.get(full_key);
  if (!full) {
    auto proxy = state::open_proxy(r.state, *r.library, r.photo);
    if (!proxy) return std::unexpected(proxy.error().to_string());
    SourceFrame frame;
    frame.image = state::proxy_at_look(r.state, r.photo.id, std::move(*proxy), strength);
    const std::size_t bytes = bytes_of(frame.image);
    full = std::make_shared<const SourceFrame>(std::move(frame));
    images.source.put(full_key, full, bytes);
  }
  const std::uint32_t edge =
      source_edge_for(lx_image::width_of(full->image), lx_image::height_of(full->image), edit, px);
  if (edge == 0) return full;

  return scaled_source(images.source, full_key, full, edge);
}

// The edit's framing laid onto `base`: its quarter turns, mirrors and crop.
void framed_as(EditParams& base, const EditParams& edit) {
  base.rotate90 = edit.rotate90;
  base.flip_h = edit.flip_h;
  base.flip_v = edit.flip_v;
  base.crop = edit.crop;
}

// The camera's own rendering (the proxy) framed as the edited picture: turned,
// mirrored and cut as the edit is, so the two halves of a split view line
// up. Its own lens corrections stay, as its tones do: ours are not laid on.
shell::SchemeResponse camera_original(const Request& r, const Query& q, const EditParams& edit) {
  EditParams framing;
  framed_as(framing, edit);
  auto& images = r.state.images();
  auto text = framing.serialize();
  if (!text) return failure(text.error().to_string());
  const std::uint64_t key = picture_key(r, r.route, q, state::edit_text_hash(*text), 0);
  if (auto hit = images.preview.get(key)) return uncached_image(*hit, kJpeg);
  auto proxy = state::open_proxy(r.state, *r.library, r.photo);
  if (!proxy) return failure(proxy.error().to_string());
  RgbImage framed = lx_image::engine::geometry_only(std::move(*proxy), framing);
  if (q.px > 0 && std::max(framed.width, framed.height) > q.px)
    framed = lx_image::to_rgb8(lx_image::resize::to_long_edge(DynamicImage(std::move(framed)), q.px));
  auto bytes = jpeg(framed, kPreviewQuality);
  if (!bytes) return failure(std::move(bytes.error()));
  return store_and_answer(images.preview, key, std::move(*bytes));
}

}  // namespace

// ---- preview and work ---------------------------------------------------------

shell::SchemeResponse preview(const Request& r) {
  auto q = read_query(r.query);
  if (!q) return failure(std::move(q.error()));
  const bool work = r.route == "work";
  if (work) q->base = Base::None;

  auto& images = r.state.images();
  auto current = state::keyed_edit(*r.library->catalog, images, r.photo.id);
  if (!current) return failure(current.error().to_string());
  if (auto carried = query_value(r.query, "edit")) {
    auto working = state::carried_edit(*carried, *current->params);
    if (!working) return failure(std::move(working.error()));
    current = std::move(*working);
  }
  std::shared_ptr<const EditParams> shown = current->params;
  std::uint64_t edit_key = current->text_hash;
  if (q->base == Base::Camera) return camera_original(r, *q, *shown);
  if (q->base == Base::Develop) {
    // The original, lined up with the edited picture in a split view.
    EditParams base = state::starting_edit(lx_core::settings::AppSettings::load());
    framed_as(base, *shown);
    auto base_json = base.serialize();
    if (!base_json) return failure(base_json.error().to_string());
    edit_key = state::edit_text_hash(*base_json);
    shown = std::make_shared<const EditParams>(std::move(base));
  } else if (work && shown->crop) {
    // The crop tool works on the whole turned frame (the route is part of
    // the key, so the stored text still names the picture).
    auto whole = std::make_shared<EditParams>(*shown);
    whole->crop.reset();
    shown = std::move(whole);
  }
  const EditParams& edit = *shown;

  const auto look = images.cached_look(r.photo.id);
  const std::uint64_t key = picture_key(r, r.route, *q, edit_key, look.serial);
  if (auto hit = images.preview.get(key)) return uncached_image(*hit, kJpeg);

  auto kept = proxy_source(r, edit, q->px, look.serial);
  if (!kept) return failure(std::move(kept.error()));
  const DynamicImage& source = (*kept)->image;

  const std::uint32_t edge = std::max(lx_image::width_of(source), lx_image::height_of(source));
  lx_image::engine::DevelopExtras extras;
  extras.render_scale = render_scale(r.photo, edge);
  learned_side_inputs(r.state, extras);
  masks_into(r, edit, source, extras);
  extras.denoise_cache = lx_image::denoise::CacheKey{r.state.denoise_cache(),
                                                     denoise_key(r.photo.id, edge, edit, with_amount(r.state, edit), 0)};
  extras.retouch_cache = lx_image::retouch::FillsKey{r.state.retouch_fills(), retouch_key(r.photo.id, edge, 0, edit)};
  images.counters.develops.fetch_add(1, std::memory_order_relaxed);
  RgbImage developed = lx_image::engine::develop_with(source, edit, record_wb(r.photo), extras);
  if (q->clip) lx_image::clipping::mark(developed);
  auto bytes = jpeg(developed, kPreviewQuality);
  if (!bytes) return failure(std::move(bytes.error()));
  return store_and_answer(images.preview, key, std::move(*bytes));
}

// ---- render -------------------------------------------------------------------

shell::SchemeResponse render(const Request& r) {
  auto& images = r.state.images();
  auto superseded = [&] { return r.viewer && *r.viewer != images.viewer_generation(); };
  if (superseded()) return failure(std::string(kSuperseded));
  auto q = read_query(r.query);
  if (!q) return failure(std::move(q.error()));
  q->base = Base::None;

  auto keyed = state::keyed_edit(*r.library->catalog, images, r.photo.id);
  if (!keyed) return failure(keyed.error().to_string());
  const std::shared_ptr<const EditParams> edit = keyed->params;

  Query clean_q = *q;
  clean_q.clip = false;
  const std::uint64_t clean_key = picture_key(r, "render", clean_q, keyed->text_hash, 0);
  const std::uint64_t key = q->clip ? picture_key(r, "render", *q, keyed->text_hash, 0) : clean_key;
  if (auto hit = images.full_render.get(key)) return uncached_image(*hit, kJpeg);

  // Marks painted onto the clean render already made: the marks kept from
  // its clean frame, or found again on the decoded picture.
  if (q->clip) {
    if (auto clean = images.full_render.get(clean_key)) {
      auto decoded = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(clean->data()), clean->size());
      if (decoded) {
        RgbImage frame = lx_image::to_rgb8(*decoded);
        if (auto marks = images.marks_for(clean_key); marks && marks->width == frame.width &&
                                                      marks->height == frame.height)
          marks->paint(frame);
        else
          lx_image::clipping::mark(frame);
        auto bytes = jpeg(frame, kRenderQuality);
        if (!bytes) return failure(std::move(bytes.error()));
        return store_and_answer(images.full_render, key, std::move(*bytes));
      }
    }
  }

  const double megapixels = static_cast<double>(r.photo.width) * r.photo.height / 1e6;
  auto guard = r.state.reserve_working_mb(state::develop_cost_mb(megapixels), superseded, megapixels);
  if (!guard) return failure(std::string(kSuperseded));

  auto source = source_for(r, *edit, q->px);
  if (!source) {
    lx_core::log::debug(kTarget, "render/{}: {}", r.photo.id, source.error());
    return failure(std::move(source.error()));
  }
  const SourceFrame& frame = *source->frame;
  const auto look = look_for(r, *edit, frame);
  const auto lens = images.kept_lens(r.photo.id);
  const auto rendered = lx_image::lens_fit::with_measured(*edit, lens);

  lx_image::engine::DevelopExtras extras;
  extras.render_scale = render_scale(r.photo, source->edge);
  extras.look = look.get();
  extras.mosaic_denoised = frame.mosaic_denoised;
  learned_side_inputs(r.state, extras);
  masks_into(r, *rendered, frame.image, extras);
  extras.denoise_cache = lx_image::denoise::CacheKey{
      r.state.denoise_cache(), denoise_key(r.photo.id, source->edge, *rendered, with_amount(r.state, *rendered), 1)};
  extras.retouch_cache =
      lx_image::retouch::FillsKey{r.state.retouch_fills(), retouch_key(r.photo.id, source->edge, 1, *rendered)};
  lx_image::engine::AsShotWb as_shot = record_wb(r.photo);
  if (frame.asshot_wb) as_shot = std::pair{frame.asshot_wb->temperature, frame.asshot_wb->tint};
  images.counters.develops.fetch_add(1, std::memory_order_relaxed);
  RgbImage developed = lx_image::engine::develop_with(frame.image, *rendered, as_shot, extras);

  auto marks = std::make_shared<const lx_image::clipping::Marks>(lx_image::clipping::Marks::find(developed));
  images.keep_marks(clean_key, marks);
  auto clean = jpeg(developed, kRenderQuality);
  if (!clean) return failure(std::move(clean.error()));
  if (!q->clip) return store_and_answer(images.full_render, clean_key, std::move(*clean));
  auto clean_shared = std::make_shared<const std::string>(std::move(*clean));
  images.full_render.put(clean_key, clean_shared, clean_shared->size());
  marks->paint(developed);
  auto clipped = jpeg(developed, kRenderQuality);
  if (!clipped) return failure(std::move(clipped.error()));
  return store_and_answer(images.full_render, key, std::move(*clipped));
}

}  // namespace quillmere_lib::protocol::routes
