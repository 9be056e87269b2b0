// What the export view shows while an export is set up: the first file
// names and the clashes, the watermark image, the watermark on a photograph
// and the size of the export. None writes a file or starts a job.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lx_core/text.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/export.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/watermark.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "quillmere_lib/state/proxy.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::settings::AppSettings;
using lx_core::settings::ExportOptions;
using lx_image::RgbImage;

// Both limits cut only what is listed. The counts beside the lists, total and colliding, still
// cover the whole selection.
constexpr std::size_t kPreviewNames = 4;
constexpr std::size_t kClashesShown = 3;
constexpr std::uint32_t kThumbSide = 220;
// Used when the page names no long edge. One it does name is held between the next two values, so
// 0 becomes 240 and 5000 becomes 2560.
constexpr std::uint32_t kPreviewEdge = 900;
constexpr std::uint32_t kSmallestPreview = 240;
constexpr std::uint32_t kLargestPreview = 2560;
constexpr std::uint8_t kPreviewQuality = 85;

// The photograph's stored edit, or the starting edit of `settings`.
lx_core::Result<lx_core::model::EditParams> edit_of(const lx_core::catalog::Catalog& catalog, std::int64_t id,
                                                    const AppSettings& settings) {
  // Two layers are unpacked here: the outer one is a failed read, which is passed on, and the
  // inner one is empty when no edit is stored, which is no failure.
  auto stored = catalog.get_edit(id);
  if (!stored) return lx_core::error::fail(std::move(stored.error()));
  if (*stored) return std::move((*stored)->params);
  return state::starting_edit(settings);
}

// The temperature decides: without one there is no as-shot white balance, even if a tint is
// recorded. A temperature without a tint gets tint 0.
lx_image::engine::AsShotWb as_shot_of(const lx_core::model::Photo& photo) {
  if (!photo.exif.wb_temp_asshot) return std::nullopt;
  return std::pair{*photo.exif.wb_temp_asshot, photo.exif.wb_tint_asshot.value_or(0.0f)};
}

// The photograph's preview developed with `edit`, without side inputs.
lx_core::Result<RgbImage> developed_preview(state::AppState& app, const state::ActiveLibrary& library,
                                            const lx_core::model::Photo& photo,
                                            const lx_core::model::EditParams& edit) {
  auto proxy = state::open_proxy(app, library, photo);
  if (!proxy) return lx_core::error::fail(std::move(proxy.error()));
  return lx_image::engine::develop_with(lx_image::DynamicImage(std::move(*proxy)), edit, as_shot_of(photo), {});
}

// Sides scaled by `scale`, each rounded and at least 1.
std::pair<std::uint32_t, std::uint32_t> scaled(std::uint32_t w, std::uint32_t h, double scale) {
  // The bounds are checked before the cast, since converting a double too large for 32 bits is
  // undefined. At scale 0.04 a 5000 x 10 frame becomes 200 x 1: the short side rounds to 0 and is
  // lifted to 1.
  const auto side = [scale](std::uint32_t v) {
    const double s = std::round(static_cast<double>(v) * scale);
    return s < 1.0 ? 1u : s > 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(s);
  };
  return {side(w), side(h)};
}

// colliding is summed over all clashes, not just the listed ones: clashes with counts 3, 2, 2 and
// 2 give 9 although only three are listed.
struct NameCheck {
  std::vector<std::string> preview;
  std::uint64_t total = 0;
  std::vector<lx_core::naming::Clash> duplicates;
  std::uint64_t colliding = 0;
};

// total is per_photo times photos, not times sampled. sampled counts the photographs that were
// really encoded, so it can be lower than the number picked for measuring.
struct SizeEstimate {
  std::uint64_t per_photo = 0;
  std::uint64_t total = 0;
  std::uint32_t sampled = 0;
  std::uint32_t photos = 0;
  bool extrapolated = false;
  std::uint32_t long_edge = 0;
};

}  // namespace
}  // namespace quillmere_lib::commands

// These specialisations belong to lx_core::json, so the commands namespace is closed around them.
// They have to stand above the handlers, because a specialisation must be declared before the
// first use that would instantiate the template.
template <>
struct lx_core::json::Describe<lx_core::naming::Clash> {
  using R = lx_core::naming::Clash;
  static constexpr std::string_view name = "Clash";
  static constexpr auto fields = std::tuple{json::field("name", &R::name), json::field("count", &R::count)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::NameCheck> {
  using R = quillmere_lib::commands::NameCheck;
  static constexpr std::string_view name = "NameCheck";
  static constexpr auto fields = std::tuple{json::field("preview", &R::preview), json::field("total", &R::total),
                                            json::field("duplicates", &R::duplicates),
                                            json::field("colliding", &R::colliding)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::SizeEstimate> {
  using R = quillmere_lib::commands::SizeEstimate;
  static constexpr std::string_view name = "SizeEstimateDto";
  static constexpr auto fields = std::tuple{
      json::field("per_photo", &R::per_photo), json::field("total", &R::total), json::field("sampled", &R::sampled),
      json::field("photos", &R::photos), json::field("extrapolated", &R::extrapolated),
      json::field("long_edge", &R::long_edge)};
};

namespace quillmere_lib::commands {

Reply preview_names(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto ids = call.arg<std::vector<std::int64_t>>("photoIds");
  if (!ids) return refuse(ids.error());
  auto naming = call.arg<lx_core::naming::FileNaming>("naming");
  if (!naming) return refuse(naming.error());
  auto options = call.arg<std::optional<ExportOptions>>("options");
  if (!options) return refuse(options.error());
  auto sequence = call.arg<bool>("sequencePrefix");
  if (!sequence) return refuse(sequence.error());

  const auto catalog = (*app)->catalog();
  // The saved settings are loaded only when the page sends no options.
  const auto format = *options ? (*options)->format : AppSettings::load().export_options.format;
  const std::string_view ext = extension_of(format);
  // A photograph is numbered by its place in the list, ids that name none
  // counted too, as the export job numbers it. Every name goes into one
  // buffer, so a whole archive costs a few large allocations, not one per
  // photograph.
  std::string text;
  // Offsets are kept rather than views, because text may move its buffer as it grows and views
  // taken earlier would then dangle.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each name's offset and length in `text`
  spans.reserve(ids->size());
  auto read = catalog->each_naming(*ids, [&](std::size_t place, const lx_core::catalog::NamingFacts& photo) {
    const std::size_t start = text.size();
    // Places count from 0 and numbers from 1. With three ids of which the second names no
    // photograph, the two names are numbered 1 and 3, and total is 2.
    naming->append_stem(text, name_basis(photo.name()), photo.captured_at, place + 1, *sequence);
    text += '.';
    text += ext;
    spans.emplace_back(start, text.size() - start);
  });
  if (!read) return refuse(err(read.error()));
  // The views are taken only now that text has stopped growing. It must stay unchanged while names
  // or the clash search uses it; the preview copies its names into strings of their own.
  std::vector<std::string_view> names;
  names.reserve(spans.size());
  for (const auto& [start, size] : spans) names.emplace_back(text.data() + start, size);
  NameCheck check;
  check.total = names.size();
  check.preview.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(kPreviewNames, names.size())));
  const auto clashes = lx_core::naming::duplicates(std::span<const std::string_view>(names));
  // Summed before the list is cut to kClashesShown, so clashes that are not listed still count.
  for (const auto& c : clashes) check.colliding += c.count;
  check.duplicates.assign(clashes.begin(),
                          clashes.begin() + static_cast<std::ptrdiff_t>(std::min(kClashesShown, clashes.size())));
  return json_reply(check);
}

Reply watermark_thumb(Call& call) {
  auto path = call.arg<std::string>("path");
  if (!path) return refuse(path.error());
  auto max_px = call.arg<std::optional<std::uint32_t>>("maxPx");
  if (!max_px) return refuse(max_px.error());
  // A path of nothing but blanks counts as no choice and is refused before any file is looked for.
  const std::string_view trimmed = lx_core::text::trim(*path);
  if (trimmed.empty()) return refuse("no watermark image chosen");
  auto mark = read_path(trimmed, "file");
  if (!mark) return refuse(mark.error());
  auto png = lx_image::watermark::thumbnail(*mark, max_px->value_or(kThumbSide));
  if (!png) return refuse(err(png.error()));
  return Answer{Bytes{std::move(*png)}};
}

// Arguments and the mark's path are checked first, as developing is the costly part. Then the
// order is develop, shrink, mark, encode, and the answer is the JPEG's bytes rather than JSON.
Reply watermark_preview(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto mark = call.arg<lx_core::settings::Watermark>("watermark");
  if (!mark) return refuse(mark.error());
  auto photo_id = call.arg<std::optional<std::int64_t>>("photoId");
  if (!photo_id) return refuse(photo_id.error());
  auto long_edge = call.arg<std::optional<std::uint32_t>>("longEdge");
  if (!long_edge) return refuse(long_edge.error());
  std::optional<fs::path> mark_file;
  // An empty path is no failure here, unlike in watermark_thumb: the photograph is then shown
  // without a mark.
  if (const std::string_view path = lx_core::text::trim(mark->path); !path.empty()) {
    auto read = read_path(path, "file");
    if (!read) return refuse(read.error());
    mark_file = std::move(*read);
  }

  const auto library = (*app)->active();
  std::optional<lx_core::model::Photo> photo;
  // Without an id the library's first photograph stands in. An id that finds nothing does not fall
  // back to it, but ends in the refusal below.
  if (*photo_id) {
    auto got = library->catalog->get_photo(**photo_id);
    if (!got) return refuse(err(got.error()));
    photo = std::move(*got);
  } else {
    auto first = library->catalog->first_photo();
    if (!first) return refuse(err(first.error()));
    photo = std::move(*first);
  }
  if (!photo) return refuse("no photographs in this library to preview on");
  auto edit = edit_of(*library->catalog, photo->id, AppSettings::load());
  if (!edit) return refuse(err(edit.error()));
  auto frame = developed_preview(**app, *library, *photo, *edit);
  if (!frame) return refuse(err(frame.error()));

  const std::uint32_t edge = long_edge->has_value() ? std::clamp(**long_edge, kSmallestPreview, kLargestPreview) : kPreviewEdge;
  // The 1 keeps the division below from dividing by zero. A frame is only ever shrunk: at edge 900
  // one of 1800 x 1200 becomes 900 x 600, while one of 800 x 600 stays as it is.
  const std::uint32_t longer = std::max({frame->width, frame->height, 1u});
  if (longer > edge) {
    const auto [w, h] = scaled(frame->width, frame->height, static_cast<double>(edge) / longer);
    *frame = lx_image::resize::rgb(*frame, w, h);
  }
  if (mark_file) {
    // The mark goes on after the shrink, so its pixels are not resampled along with the
    // photograph's.
    auto loaded = lx_image::watermark::load(*mark_file);
    if (!loaded) return refuse(err(loaded.error()));
    lx_image::watermark::apply(*frame, *loaded, *mark);
  }
  auto jpeg = lx_image::encode::encode_jpeg(*frame, kPreviewQuality, true, false);
  if (!jpeg) return refuse(err(jpeg.error()));
  return Answer{Bytes{std::move(*jpeg)}};
}

// Encodes up to three previews with the export's options, scales each one's bytes per pixel to the
// size the export would have, and multiplies the mean by the number of photographs.
Reply estimate_export_size(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto ids = call.arg<std::vector<std::int64_t>>("photoIds");
  if (!ids) return refuse(ids.error());
  auto given = call.arg<std::optional<ExportOptions>>("options");
  if (!given) return refuse(given.error());

  const AppSettings settings = AppSettings::load();
  const ExportOptions options = *given ? **given : saved_export_options(settings);
  const auto library = (*app)->active();
  SizeEstimate out;
  out.photos = static_cast<std::uint32_t>(ids->size());
  out.long_edge = options.long_edge;
  // An empty selection is answered with zeros, not refused. The sampling and the division by count
  // further down rely on at least one id.
  if (ids->empty()) return json_reply(out);

  std::vector<std::int64_t> samples;
  const std::size_t n = ids->size();
  // At most three photographs are developed, however long the list: the first, the middle and the
  // last. Ten ids give places 0, 4 and 9; four give 0, 1 and 3.
  if (n < 4)
    samples = *ids;
  else
    samples = {(*ids)[0], (*ids)[(n - 1) / 2], (*ids)[n - 1]};

  const auto wanted = lx_image::upscale::wanted(options.upscale_on, options.upscale);
  double bytes_total = 0.0;  // sum of bytes per pixel x target pixels
  double pixels_total = 0.0;
  for (const std::int64_t id : samples) {
    auto photo = library->catalog->get_photo(id);
    if (!photo) return refuse(err(photo.error()));
    // An id without a photograph is not measured, yet it still counts in photos and in total.
    if (!*photo) continue;
    auto edit = edit_of(*library->catalog, id, settings);
    if (!edit) return refuse(err(edit.error()));
    auto frame = developed_preview(**app, *library, **photo, *edit);
    if (!frame) continue;  // no preview to measure: skipped without a word

    // The target comes from the photograph's full size after its edit, not from the preview, which
    // may be far smaller.
    auto [W, H] = lx_image::engine::developed_size(std::max((*photo)->width, 1u), std::max((*photo)->height, 1u), *edit);
    if (wanted)
      if (const auto f = lx_image::upscale::factor_for(*wanted, W, H, options.long_edge)) {
        W = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(W * *f)));
        H = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(H * *f)));
      }
    std::uint32_t target = std::max(W, H);
    // The limit only lowers the target, and 0 means no limit.
    if (options.long_edge != 0) target = std::min(target, options.long_edge);
    const double scale = static_cast<double>(target) / std::max({frame->width, frame->height, 1u});
    const auto [tw, th] = scaled(frame->width, frame->height, scale);
    // Multiplied as doubles, since two 32-bit sides can overflow a 32-bit product.
    const double target_pixels = static_cast<double>(tw) * th;
    if (scale < 1.0) {
      *frame = lx_image::resize::rgb(*frame, tw, th);
    } else if (scale > 1.001) {
      // The preview is smaller than the target, so it is encoded at its own size and the result
      // projected upwards. A difference of up to a thousandth is not flagged.
      out.extrapolated = true;
    }
    auto encoded = lx_image::exports::encode_as(*frame, options);
    if (!encoded) continue;
    // For example, a 1500 x 1000 preview encoded to 600,000 bytes takes 0.4 bytes a pixel. With a
    // target of 2000 x 1333 it adds 1,066,400 bytes.
    const double per_pixel = static_cast<double>(encoded->size()) / std::max<double>(frame->pixel_count(), 1.0);
    bytes_total += per_pixel * target_pixels;
    pixels_total += target_pixels;
    ++out.sampled;
  }
  // Also keeps the divisions by sampled below from dividing by zero.
  if (out.sampled == 0) return refuse("nothing to measure - no cached previews for the selection");
  const double mean = std::round(bytes_total / out.sampled);
  // Written as a negation so that a mean that is not a number gives 0 too. Values from 2^64 up are
  // capped, because casting them would be undefined.
  out.per_photo = !(mean > 0.0) ? 0 : mean >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(mean);
  const std::uint64_t count = ids->size();
  // Dividing first tells whether the product would overflow, in which case the total stops at the
  // largest value.
  out.total = out.per_photo > std::numeric_limits<std::uint64_t>::max() / count ? std::numeric_limits<std::uint64_t>::max()
                                                                               : out.per_photo * count;
  if (options.long_edge == 0) {
    // With no limit set, the edge reported is the side of a square holding the mean target pixels:
    // 6000 x 4000 gives 4899.
    const double edge = std::round(std::sqrt(pixels_total / out.sampled));
    out.long_edge = edge >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(edge);
  }
  return json_reply(out);
}

}  // namespace quillmere_lib::commands
