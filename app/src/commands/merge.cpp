// The merge commands and the merging job: see quillmere_lib/commands/merge.hpp.
#include "quillmere_lib/commands/merge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/stack.hpp"
#include "lx_image/stack/panorama.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
namespace stack = lx_image::stack;
using lx_core::Error;
using lx_core::error::fail;
using lx_core::jobs::JobCtx;
using lx_core::model::Photo;
using Mode = stack::merge::Mode;

constexpr std::string_view kTarget = "quillmere_lib::commands";
constexpr std::string_view kNotReady = "The previews of these photos are not ready yet.";

// The mode argument: a name, or a map whose single key is the name.
struct ModeArg {
  Mode mode = Mode::Hdr;
};
// The settings argument: an object or an array of the fields in order.
struct SettingsArg {
  stack::Settings settings;
};

}  // namespace
}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Codec<quillmere_lib::commands::ModeArg> {
  static void write(Writer& w, const quillmere_lib::commands::ModeArg& m) {
    w.string(lx_image::stack::mode_name(m.mode));
  }
  static Status read(const Value& v, quillmere_lib::commands::ModeArg& out) {
    auto m = lx_image::stack::mode_from_arg(v);
    if (!m) return fail(std::move(m.error()));
    out.mode = *m;
    return {};
  }
};

template <>
struct lx_core::json::Codec<quillmere_lib::commands::SettingsArg> {
  static void write(Writer& w, const quillmere_lib::commands::SettingsArg& s) {
    Codec<lx_image::stack::Settings>::write(w, s.settings);
  }
  static Status read(const Value& v, quillmere_lib::commands::SettingsArg& out) {
    auto s = lx_image::stack::settings_from_arg(&v);
    if (!s) return fail(std::move(s.error()));
    out.settings = s->value_or(lx_image::stack::Settings{});
    return {};
  }
};

namespace quillmere_lib::commands {
namespace {

// The per-mode facts of the merge job: the file key, the name the TIFF's
// description uses, and the working memory per megapixel (median: per
// frame, see merge_plan).
struct ModeFacts {
  std::string_view key, name;
  double factor;
};
ModeFacts facts(Mode mode) {
  switch (mode) {
    case Mode::Hdr: return {"hdr", "Exposure merge", 68};
    case Mode::Focus: return {"focus", "Focus stack", 72};
    case Mode::Noise: return {"clean", "Noise merge", 52};
    case Mode::Mean: return {"mean", "Long exposure", 40};
    case Mode::Median: return {"median", "Median", 0};
    case Mode::Lighten: return {"lighten", "Lighten", 40};
    case Mode::Darken: return {"darken", "Darken", 40};
    case Mode::Panorama: return {"pano", "Panorama", 0};
    case Mode::Mosaic: return {"mosaic", "Mosaic", 0};
  }
  return {"merge", "Merge", 40};
}

// The working memory of one band of a large panorama's blend: the fine
// levels' accumulators and one frame's tile planes and pyramids over the
// band's rows.
constexpr double kBandWorkMb = 640;

std::uint64_t ceil_mb(double v) { return v > 0 ? static_cast<std::uint64_t>(std::ceil(v)) : 0; }

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string upper_first(std::string_view s) {
  const auto first = lx_core::text::front_code_point(s);
  if (!first) return std::string(s);
  return lx_core::text::to_upper(s.substr(0, first->second)) + std::string(s.substr(first->second));
}

// A photo's decoded preview as 8-bit RGB; with `long_side`, scaled down
// (triangle filter) to fit inside that square when larger, the size worked
// out from the preview's stored size. A JPEG many times larger than the
// side is decoded at a fraction of its size (the coarsest that still
// covers the side) before it is scaled: the preview's frames are worked at
// the size they are shown, never first decoded whole.
std::optional<lx_image::RgbImage> preview_rgb(const fs::path& cache_dir, std::int64_t id,
                                              std::optional<std::uint32_t> long_side) {
  auto decoded = lx_image::decode::decode_file_covering(lx_core::pipeline::proxy_path(cache_dir, id), long_side.value_or(0));
  if (!decoded) return std::nullopt;
  lx_image::RgbImage rgb = lx_image::to_rgb8(decoded->frame);
  if (rgb.empty()) return std::nullopt;
  const std::uint32_t sw = decoded->stored_width, sh = decoded->stored_height;
  if (long_side && std::max(sw, sh) > *long_side) {
    const double side = *long_side;
    const double r = std::min(side / sw, side / sh);
    const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(sw * r)));
    const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(sh * r)));
    if (rgb.width != w || rgb.height != h) rgb = lx_image::resize::resample(rgb, w, h, lx_image::resize::Filter::Triangle);
  }
  return rgb;
}

stack::pyramid::Img float_frame(const lx_image::RgbImage& rgb) {
  stack::pyramid::Img f(rgb.width, rgb.height, 3);
  for (std::size_t i = 0; i < rgb.data.size(); ++i) f.data[i] = static_cast<float>(rgb.data[i]) / 255.0f;
  return f;
}

// The long side of a preview's frames.
constexpr std::uint32_t kPreviewSide = 1024;
// The long side at most a preview's frames are lined up at: half theirs.
// The job lines a camera frame up at a quarter or so of its size, so the
// preview's frames still sit on each other more closely than the job's;
// lining them up whole took most of a large preview's time.
constexpr std::size_t kPreviewAlignSide = kPreviewSide / 2;

// The frames of a preview's sample as the merge asks for them (and lines
// up kPreviewAhead at once). A frame
// asked for that is not at hand is decoded together with the next few of
// the sample, side by side on the pool (the merge asks in order, and each
// decode runs on one core): so many at once as the pool has threads, at
// most kPreviewAhead. A sample of at most kPreviewFrames keeps its frames
// as 8-bit pixels (some 2 MB each) until the end, so that exposure fusion's
// second pass does not decode them again; a stitched preview's whole set
// lets each go once handed over.
constexpr std::size_t kPreviewAhead = 8;
class PreviewLoader {
 public:
  PreviewLoader(fs::path cache_dir, std::vector<std::int64_t> ids, bool keep)
      : cache_dir_(std::move(cache_dir)), ids_(std::move(ids)), keep_(keep && ids_.size() <= kPreviewFrames),
        frames_(ids_.size()), tried_(ids_.size(), false) {}

  std::optional<stack::pyramid::Img> frame(std::size_t i) {
    if (i >= ids_.size()) return std::nullopt;
    if (!tried_[i]) fetch(i);
    if (!frames_[i]) return std::nullopt;
    stack::pyramid::Img f = float_frame(*frames_[i]);
    if (!keep_) {
      frames_[i].reset();
      tried_[i] = false;
    }
    return f;
  }

 private:
  void fetch(std::size_t i) {
    std::vector<std::size_t> window;
    const std::size_t most = std::clamp<std::size_t>(lx_image::parallel::concurrency(), 1, kPreviewAhead);
    for (std::size_t k = i; k < ids_.size() && window.size() < most; ++k)
      if (!tried_[k]) window.push_back(k);
    lx_image::parallel::for_rows(static_cast<std::uint32_t>(window.size()), lx_image::parallel::kStripWork,
                                 [&](std::uint32_t a, std::uint32_t b) {
                                   for (std::uint32_t w = a; w < b; ++w)
                                     frames_[window[w]] = preview_rgb(cache_dir_, ids_[window[w]], kPreviewSide);
                                 });
    for (const std::size_t k : window) tried_[k] = true;
  }

  fs::path cache_dir_;
  std::vector<std::int64_t> ids_;
  bool keep_;
  std::vector<std::optional<lx_image::RgbImage>> frames_;
  std::vector<bool> tried_;
};

// The megapixels of a frame of `width` x `height` scaled down to fit a
// `side` square (a side x side square when the size is not known).
double frame_mp(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  if (width == 0 || height == 0) return static_cast<double>(side) * side / 1e6;
  const double w = width, h = height;
  const double r = std::min(1.0, side / std::max(w, h));
  return w * r * h * r / 1e6;
}

// What a merge keeps of every frame until its end, in MB: so much a frame
// and so much a pair of frames.
struct KeptShare {
  double per_frame = 0, per_pair = 0;
};

// The refusal of a `what` ("preview", "merge") of `count` frames whose kept
// share outgrows `room_mb`, saying how many photos fit; nothing when it fits.
std::optional<std::string> too_many(std::string_view what, KeptShare share, std::size_t count, double room_mb) {
  const auto need = [&](double k) { return share.per_frame * k + share.per_pair * k * (k - 1) / 2; };
  if (need(static_cast<double>(count)) <= room_mb) return std::nullopt;
  std::size_t lo = 0, hi = count;  // need(lo) fits, need(hi) does not
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (need(static_cast<double>(mid)) <= room_mb ? lo : hi) = mid;
  }
  return fmt::format("Too many photos for this {}: {} would need about {} MB, and the memory budget has room for {}.",
                     what, count, ceil_mb(need(static_cast<double>(count))), lo);
}

// The stitcher's layout keeps each frame's reduced copy, points and
// patches, and what it found for every pair of frames (measured on frames
// that all overlap, the worst case: some 8 bytes a pixel of a frame at the
// preview's side and a quarter of a megabyte a pair).
KeptShare layout_share(std::uint32_t width, std::uint32_t height) {
  return {8 * frame_mp(width, height, kPreviewSide), 0.25};
}

// The frames a preview merges, as positions in merge order, and the
// reference's place among them. The preview follows the dialog's controls,
// so a set of more than kPreviewFrames is previewed from that many of its
// frames, the reference and others spread evenly from the first to the
// last (a year of photographs would take an hour); the job merges them
// all. The stitched kinds take the whole set: a panorama of every
// hundredth frame has nothing to join, and a large one is refused for its
// layout's memory before any frame is decoded.
struct PreviewFrames {
  std::vector<std::size_t> positions;
  std::size_t reference = 0;
};
PreviewFrames preview_frames(Mode mode, std::size_t count, std::size_t reference) {
  const bool stitched = mode == Mode::Panorama || mode == Mode::Mosaic;
  PreviewFrames out;
  out.positions = stack::evenly_spread(count, stitched ? count : kPreviewFrames, reference);
  out.reference = static_cast<std::size_t>(std::lower_bound(out.positions.begin(), out.positions.end(), reference) -
                                           out.positions.begin());
  return out;
}

// A preview holds one frame at a time, but some merges keep something of
// every frame until the end: median a 16-bit copy (7 bytes a pixel), the
// hold on movement of exposure fusion each frame's agreement reduced twice
// (a float per 16 pixels), the stitcher its layout (layout_share). That
// share of a large set would outgrow the machine, so it may take at most
// half the memory budget (the half the job's panorama plans with): beyond
// it the preview is refused, saying how many photos fit. The frames' size
// is the reference's scaled to the preview side.
std::optional<std::string> preview_over_budget(Mode mode, const stack::Settings& settings, const Photo& reference,
                                               std::size_t count, std::uint64_t budget_mb) {
  const double mp = frame_mp(reference.width, reference.height, kPreviewSide);
  KeptShare share;
  switch (mode) {
    case Mode::Median: share.per_frame = 7 * mp; break;
    case Mode::Hdr: share.per_frame = settings.hold_movement ? 0.25 * mp : 0; break;
    case Mode::Panorama:
    case Mode::Mosaic: share = layout_share(reference.width, reference.height); break;
    default: break;
  }
  return too_many("preview", share, count, static_cast<double>(budget_mb / 2));
}

// The frames a merge left out as [photo id, reason] pairs; `positions`,
// when given, maps the merge's frames to the set's (a preview's sample).
json::Value left_out_json(const MergeSet& set, const stack::Outcome& out, std::span<const std::size_t> positions = {}) {
  json::Value list{json::Value::Array{}};
  for (const auto& [index, reason] : out.left_out) {
    const std::int64_t id = set.photos[positions.empty() ? index : positions[index]].id;
    list.push(json::Value(json::Value::Array{json::Value(id), json::Value(reason)}));
  }
  return list;
}

// The arguments merge_preview and merge_photos share, read in this order;
// absent or null settings are the defaults.
struct MergeArgs {
  std::vector<std::int64_t> ids;
  Mode mode = Mode::Hdr;
  stack::Settings settings;
  std::optional<std::int64_t> reference;
};
std::expected<MergeArgs, std::string> merge_args(const Call& call) {
  auto ids = call.arg<std::vector<std::int64_t>>("photoIds");
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto mode = call.arg<ModeArg>("mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto settings = call.arg<std::optional<SettingsArg>>("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto reference = call.arg<std::optional<std::int64_t>>("reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  return MergeArgs{std::move(*ids), mode->mode, *settings ? (*settings)->settings : stack::Settings{}, *reference};
}

// The photos of `ids` read from the active catalogue, in merge order:
// capture time (none first), then pair key byte by byte; ties keep the
// order of the ids.
std::expected<std::vector<Photo>, std::string> merge_order(const state::AppState& app,
                                                           std::span<const std::int64_t> ids) {
  const auto library = app.active();
  std::vector<Photo> photos;
  photos.reserve(ids.size());
  // A chunk of rows at a time: ten thousand read one by one took half a
  // second, each taking the catalogue's lock on its own.
  auto read = library->catalog->each_photo(ids, [&](std::size_t, const Photo& p) { photos.push_back(p); });
  if (!read) return std::unexpected(err(read.error()));
  if (photos.size() != ids.size()) return std::unexpected(std::string("no such photo"));
  std::stable_sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) {
    if (a.exif.captured_at != b.exif.captured_at) return a.exif.captured_at < b.exif.captured_at;  // none first
    return a.pair_key < b.pair_key;  // byte by byte
  });
  return photos;
}

}  // namespace

std::expected<MergeSet, std::string> stack_set(const state::AppState& app, std::span<const std::int64_t> ids,
                                               Mode mode, std::optional<std::int64_t> reference) {
  if (ids.size() < 2) return std::unexpected(std::string("Pick at least two photos to merge."));
  auto photos = merge_order(app, ids);
  if (!photos) return std::unexpected(std::move(photos.error()));
  MergeSet set;
  set.photos = std::move(*photos);
  if (reference) {
    for (std::size_t i = 0; i < set.photos.size(); ++i)
      if (set.photos[i].id == *reference) {
        set.reference = i;
        return set;
      }
  }
  std::vector<std::optional<float>> exposures;
  for (const Photo& p : set.photos) exposures.push_back(p.exif.exposure());
  set.reference = stack::reference_for(mode, exposures);
  return set;
}

std::string merge_sentence(std::string_view text) {
  std::string_view t = lx_core::text::trim(text);
  if (t.empty()) return std::string();
  while (t.starts_with("error: ")) t.remove_prefix(7);
  std::string out = upper_first(t);
  if (!out.ends_with('.')) out += '.';
  return out;
}

MergePlan merge_plan(Mode mode, double mp, std::size_t photos, double total_mp, std::uint64_t budget_mb) {
  const std::uint64_t base = ceil_mb(std::max(36.0 * mp, 200.0));
  if (mode == Mode::Panorama || mode == Mode::Mosaic) {
    // A large canvas is blended in bands, so its size costs no memory of
    // its own: what grows with it is the 16-bit copy (6 bytes a pixel) of
    // every frame kept for the bands, at most the sources and, where the
    // canvas is coarser than them, about four times the canvas (a frame is
    // reduced by the largest power of two not above the coarseness). The
    // working memory is one frame's load or one band, whichever is more.
    const double work = std::max(static_cast<double>(base), kBandWorkMb);
    const double room = std::max(static_cast<double>(budget_mb / 2) - work, 0.0);
    double canvas = std::min(std::max(total_mp, 8.0), 250.0);
    const auto kept = [&] { return 6.0 * std::min(total_mp, 4.0 * canvas); };
    while (kept() > room && canvas > 8.0) canvas = std::max(canvas / 2, 8.0);
    return {ceil_mb(work + kept()), canvas};
  }
  const double factor = mode == Mode::Median ? 7.0 * static_cast<double>(photos) + 24.0 : facts(mode).factor;
  return {base + ceil_mb(factor * mp), 0.0};
}

std::optional<std::string> merge_over_budget(Mode mode, const stack::Settings& settings, std::uint32_t width,
                                             std::uint32_t height, std::size_t count, std::uint64_t budget_mb) {
  const double mp = static_cast<double>(width) * static_cast<double>(height) / 1e6;
  switch (mode) {
    case Mode::Median: return too_many("merge", {7 * mp, 0}, count, static_cast<double>(budget_mb));
    case Mode::Hdr:
      if (!settings.hold_movement) return std::nullopt;
      return too_many("merge", {0.25 * mp, 0}, count, static_cast<double>(budget_mb));
    case Mode::Panorama:
    case Mode::Mosaic: return too_many("merge", layout_share(width, height), count, static_cast<double>(budget_mb / 2));
    default: return std::nullopt;
  }
}

std::string free_base_name(const fs::path& folder, std::string_view stem, std::string_view key, std::uint64_t& n) {
  static constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "tif", "tiff", "JPG", "TIF"};
  for (;; ++n) {
    const std::string base = n <= 1 ? fmt::format("{}-{}", stem, key) : fmt::format("{}-{}-{}", stem, key, n);
    const bool taken = std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view ext) {
      return path_exists(folder / fmt::format("{}.{}", base, ext));
    });
    if (!taken) return base;
  }
}

std::optional<lx_core::model::Edit> crop_edit(std::int64_t photo_id, const std::optional<stack::Crop>& crop) {
  if (!crop || !(crop->width < 0.999f || crop->height < 0.999f)) return std::nullopt;
  lx_core::model::Edit edit;
  edit.photo_id = photo_id;
  edit.params.crop = lx_core::model::Crop{crop->x, crop->y, crop->width, crop->height, 0.0f};
  return edit;
}

// ------------------------------------------------------------ the preview

namespace {

// The previews running under the page's ids, each with the flag its merge
// checks at every frame, and the stops that came before their preview.
class PreviewStops {
 public:
  // A preview under `id` begins: its flag, already set when its stop came
  // first.
  lx_core::jobs::CancellationToken begin(std::uint64_t id, std::uint64_t& serial) {
    std::lock_guard lock(mutex_);
    lx_core::jobs::CancellationToken token;
    if (const auto early = std::find(early_.begin(), early_.end(), id); early != early_.end()) {
      early_.erase(early);
      token.cancel();
    }
    serial = ++serial_;
    running_.emplace(serial, std::pair{id, token});
    return token;
  }
  void end(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    running_.erase(serial);
  }
  void stop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto& [serial, entry] : running_)
      if (entry.first == id) {
        entry.second.cancel();
        found = true;
      }
    if (found) return;
    early_.push_back(id);
    if (early_.size() > kEarlyKept) early_.pop_front();
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  static constexpr std::size_t kEarlyKept = 16;
  mutable std::mutex mutex_;
  std::uint64_t serial_ = 0;
  std::map<std::uint64_t, std::pair<std::uint64_t, lx_core::jobs::CancellationToken>> running_;
  std::deque<std::uint64_t> early_;
};

PreviewStops& preview_stops() {
  static PreviewStops stops;
  return stops;
}

// A preview's place in preview_stops for as long as it runs; without an id
// it is never stopped.
class PreviewRun {
 public:
  explicit PreviewRun(std::optional<std::uint64_t> id) {
    if (id) token_ = preview_stops().begin(*id, serial_);
  }
  ~PreviewRun() {
    if (token_) preview_stops().end(serial_);
  }
  PreviewRun(const PreviewRun&) = delete;
  PreviewRun& operator=(const PreviewRun&) = delete;
  bool stopped() const { return token_ && token_->is_cancelled(); }

 private:
  std::optional<lx_core::jobs::CancellationToken> token_;
  std::uint64_t serial_ = 0;
};

}  // namespace

std::size_t previews_running() { return preview_stops().running(); }

Reply cancel_merge_preview(Call& call) {
  auto id = call.arg<std::uint64_t>("previewId");
  if (!id) return refuse(id.error());
  preview_stops().stop(*id);
  return nothing();
}


Reply merge_preview(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto args = merge_args(call);
  if (!args) return refuse(args.error());
  auto preview_id = call.arg<std::optional<std::uint64_t>>("previewId");
  if (!preview_id) return refuse(preview_id.error());
  const PreviewRun run(*preview_id);
  const auto stopped = [&] { return refuse(std::string(kPreviewStopped)); };

  auto set = stack_set(**app, args->ids, args->mode, args->reference);
  if (run.stopped()) return stopped();
  if (!set) return refuse(set.error());
  const fs::path cache_dir = (*app)->active()->cache_dir;
  // A preview not made yet is found before any frame is decoded; one that
  // is there but cannot be decoded only when the merge reaches it.
  for (const Photo& p : set->photos) {
    if (run.stopped()) return stopped();
    if (!path_exists(lx_core::pipeline::proxy_path(cache_dir, p.id))) return refuse(std::string(kNotReady));
  }
  const PreviewFrames sample = preview_frames(args->mode, set->photos.size(), set->reference);
  if (auto over = preview_over_budget(args->mode, args->settings, set->photos[set->reference], sample.positions.size(),
                                      lx_core::settings::AppSettings::load().memory_budget_mb))
    return refuse(std::move(*over));
  // The frames are decoded as the merge asks for them, a few at once on the
  // pool (PreviewLoader), so that memory holds what the merge holds and a
  // few small frames, never the whole set. A preview that cannot be
  // decoded, or a stop from the page, ends the merge at its next frame
  // through the cancellation check.
  std::atomic<bool> unreadable = false;
  std::vector<std::int64_t> sample_ids;
  sample_ids.reserve(sample.positions.size());
  for (const std::size_t k : sample.positions) sample_ids.push_back(set->photos[k].id);
  const bool stitched = args->mode == Mode::Panorama || args->mode == Mode::Mosaic;
  PreviewLoader loader(cache_dir, std::move(sample_ids), !stitched);
  const stack::FrameLoader frame = [&](std::size_t i) -> lx_image::Result<stack::pyramid::Img> {
    if (run.stopped()) return std::unexpected(lx_image::Error::message("cancelled"));
    auto f = loader.frame(i);
    if (f) return std::move(*f);
    unreadable = true;
    return std::unexpected(lx_image::Error::message(std::string(kNotReady)));
  };
  auto merged = stack::merge_frames(frame, sample.positions.size(), sample.reference, args->mode, args->settings, 2.0,
                                    [](std::string_view, std::size_t, std::size_t) {},
                                    [&] { return unreadable.load() || run.stopped(); }, kPreviewAhead,
                                    kPreviewAlignSide);
  if (run.stopped()) return stopped();
  if (unreadable) return refuse(std::string(kNotReady));
  if (!merged) return refuse(merge_sentence(merged.error().to_string()));

  const lx_image::RgbImage rgb = stack::to_rgb8(merged->image);
  auto jpeg = lx_image::encode::encode_jpeg(rgb, 88, true, false, true);
  if (!jpeg) return refuse(err(std::string_view(jpeg.error())));
  gchar* b64 = g_base64_encode(jpeg->data(), jpeg->size());
  std::string url = "data:image/jpeg;base64,";
  url += b64;
  g_free(b64);

  json::Value reply;
  reply.set("image", json::Value(std::move(url)));
  reply.set("width", json::Value(static_cast<std::uint64_t>(rgb.width)));
  reply.set("height", json::Value(static_cast<std::uint64_t>(rgb.height)));
  if (merged->crop) {
    const auto& c = *merged->crop;
    reply.set("crop", json::Value(json::Value::Array{json::Value(c.x), json::Value(c.y), json::Value(c.width),
                                                    json::Value(c.height)}));
  } else {
    reply.set("crop", json::Value());
  }
  reply.set("reference", json::Value(set->photos[set->reference].id));
  reply.set("left_out", left_out_json(*set, *merged, sample.positions));
  return Answer{std::move(reply)};
}

// ------------------------------------------------------------ the job

namespace {

struct MergeJob {
  std::shared_ptr<state::AppState> app;
  std::shared_ptr<lx_core::catalog::Catalog> catalog;
  std::shared_ptr<lx_core::pipeline::Pipeline> pipeline;
  MergeSet set;
  Mode mode;
  stack::Settings settings;

  lx_core::Result<void> run(const JobCtx& ctx) const;
};

std::optional<fs::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return fs::path(*s);
}

// The merge record: compact JSON, keys in the order the library reads them.
std::string merge_record(const MergeSet& set, Mode mode, const stack::Settings& s, const stack::Outcome& out) {
  json::Value settings;
  settings.set("align", json::Value(s.align));
  settings.set("crop", json::Value(s.crop));
  settings.set("even_exposure", json::Value(s.even_exposure));
  settings.set("hold_movement", json::Value(s.hold_movement));
  settings.set("projection", json::Value(json::enum_name(s.projection)));
  settings.set("transitions", json::Value(static_cast<std::uint64_t>(s.transitions)));
  json::Value sources{json::Value::Array{}};
  for (std::size_t i : out.used) sources.push(json::Value(set.photos[i].id));
  json::Value record;
  record.set("mode", json::Value(stack::mode_name(mode)));
  record.set("reference", json::Value(set.photos[set.reference].id));
  record.set("settings", std::move(settings));
  record.set("skipped", left_out_json(set, out));
  record.set("sources", std::move(sources));
  return json::json_text(record);
}

lx_core::Result<void> MergeJob::run(const JobCtx& ctx) const {
  const Photo& ref = set.photos[set.reference];
  const std::size_t n = set.photos.size();
  const double mp = static_cast<double>(ref.width) * static_cast<double>(ref.height) / 1e6;
  double total_mp = 0;
  for (const Photo& p : set.photos) total_mp += static_cast<double>(p.width) * static_cast<double>(p.height) / 1e6;
  const MergePlan plan =
      merge_plan(mode, mp, n, total_mp, lx_core::settings::AppSettings::load().memory_budget_mb);

  auto guard = app->reserve_working_mb(plan.want_mb, [&] { return ctx.is_cancelled(); }, mp);
  if (!guard) return fail(Error::cancelled());

  const ModeFacts f = facts(mode);
  const auto provenance_of = [&](std::size_t used) {
    stack::Provenance provenance{ref.exif.captured_at, fmt::format("{} of {} photos, made by Quillmere", f.name, used),
                                 ref.exif.camera};
    // A camera name the TIFF's text tags cannot hold must not cost the merge.
    if (provenance.model && !std::all_of(provenance.model->begin(), provenance.model->end(),
                                         [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; })) {
      lx_core::log::warn(kTarget, "the camera name \"{}\" is not plain ASCII, so the merged TIFF leaves its Model tag out",
                         lx_core::text::excerpt(*provenance.model));
      provenance.model.reset();
    }
    return provenance;
  };
  // Where the merged file goes: "Quillmere-Stacks" beside the reference.
  // The folder is made only when there is something to write.
  const auto make_folder = [](const fs::path& folder) -> lx_core::Result<bool> {
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) return fail(Error::message(fmt::format("could not make {}: {}", lx_core::paths::display(folder), ec.message())));
    return made;
  };
  struct Place {
    fs::path folder;
    std::string stem;
  };
  const auto place = [&]() -> lx_core::Result<Place> {
    const std::optional<std::string>& source = ref.raw_path ? ref.raw_path : ref.jpeg_path;
    if (!source) return fail(Error::message("the reference photo has no file"));
    const auto parent = lx_core::paths::parent(fs::path(*source));
    if (!parent || parent->empty()) return fail(Error::message("the reference photo has no folder"));
    Place p{*parent / "Quillmere-Stacks", {}};
    const std::string name = fs::path(*source).filename().string();
    p.stem = lx_core::text::utf8_lossy(fs::path(name).stem().string());
    if (p.stem.empty()) p.stem = "merge";
    return p;
  };
  const auto frame = [&](std::size_t i) {
    return stack::load(as_path(set.photos[i].raw_path), as_path(set.photos[i].jpeg_path));
  };
  const auto progress = [&](std::string_view stage, std::size_t done, std::size_t total) {
    const std::size_t k = done > n ? done - n : done;
    ctx.progress(done, total, fmt::format("{} {} of {}", stage, k, n));
  };
  const auto cancelled = [&] { return ctx.is_cancelled(); };

  // The file goes to a temporary name first and is then moved to its name
  // without replacing anything: another merge of the same reference, or a
  // differently-cased name on a card's file system, can take a name between
  // the check and the move, and then the next number is tried. The merges
  // but panorama and mosaic make the whole file before it is written.
  stack::Outcome merged;
  Place where;
  fs::path written;
  if (mode == Mode::Panorama || mode == Mode::Mosaic) {
    // A panorama can be far larger than its frames: its rows go to the file
    // band by band as the blend finishes them, never held whole.
    auto placed = place();
    if (!placed) return fail(std::move(placed.error()));
    where = std::move(*placed);
    const fs::path temporary = lx_core::files::temporary_beside(where.folder / (where.stem + ".tif"));
    std::optional<stack::TiffStream> stream;
    bool made_folder = false;
    const stack::panorama::RowSink sink = [&](stack::pyramid::Img rows, std::size_t,
                                              const stack::panorama::Stitched& head) -> lx_image::Result<void> {
      if (!stream) {
        auto folder = make_folder(where.folder);
        if (!folder) return std::unexpected(lx_image::Error::message(folder.error().to_string()));
        made_folder = *folder;
        auto made = stack::TiffStream::create(temporary, head.width, head.height, provenance_of(head.used.size()));
        if (!made) return std::unexpected(std::move(made.error()));
        stream.emplace(std::move(*made));
      }
      return stream->rows(rows);
    };
    auto stitched = stack::panorama::stitch_rows(frame, n, mode == Mode::Mosaic, settings, plan.canvas_mp, progress,
                                                 cancelled, sink);
    lx_image::Result<void> finished = !stitched ? lx_image::Result<void>()
                                      : stream  ? stream->finish()
                                                : std::unexpected(lx_image::Error::message("the panorama has no rows"));
    if (!stitched || !finished) {
      stream.reset();
      ::unlink(temporary.c_str());
      // Nothing is left behind, not even the folder made for the file.
      if (made_folder) ::rmdir(where.folder.c_str());
      // A stitch the cancellation check stopped has failed with "cancelled":
      // the job was cancelled, it did not go wrong.
      if (ctx.is_cancelled()) return fail(Error::cancelled());
      return fail(Error::message((stitched ? finished.error() : stitched.error()).to_string()));
    }
    merged.used = std::move(stitched->used);
    merged.left_out = std::move(stitched->left_out);
    merged.crop = stitched->crop;
    for (std::uint64_t k = 1;; ++k) {
      const std::string base = free_base_name(where.folder, where.stem, f.key, k);
      const fs::path target = where.folder / (base + ".tif");
      const int err = lx_core::files::move_without_replacing(temporary, target);
      if (err == 0) {
        written = target;
        break;
      }
      if (err == EEXIST) continue;
      ::unlink(temporary.c_str());
      return fail(Error::message(fmt::format("could not write {}: {}", lx_core::paths::display(target),
                                             std::error_code(err, std::generic_category()).message())));
    }
  } else {
    auto made = stack::merge_frames(frame, n, set.reference, mode, settings, plan.canvas_mp, progress, cancelled);
    if (ctx.is_cancelled()) return fail(Error::cancelled());
    if (!made) return fail(Error::message(made.error().to_string()));
    auto tiff = stack::tiff16(made->image, provenance_of(made->used.size()));
    if (!tiff) return fail(Error::message(tiff.error().to_string()));
    made->image = {};
    merged = std::move(*made);
    auto placed = place();
    if (!placed) return fail(std::move(placed.error()));
    where = std::move(*placed);
    if (auto folder = make_folder(where.folder); !folder) return fail(std::move(folder.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(tiff->data()), tiff->size());
    for (std::uint64_t k = 1;; ++k) {
      const std::string base = free_base_name(where.folder, where.stem, f.key, k);
      const fs::path target = where.folder / (base + ".tif");
      auto created = lx_core::files::create_file(target, bytes);
      if (created) {
        written = target;
        break;
      }
      const auto* io = created.error().get_if<lx_core::error::Io>();
      if (io && io->source == std::errc::file_exists) continue;
      const std::string cause = io ? io->source.message() : created.error().to_string();
      return fail(Error::message(fmt::format("could not write {}: {}", lx_core::paths::display(target), cause)));
    }
  }

  auto id = pipeline->add_derived(written, ctx);
  if (!id) return fail(id.error());
  if (auto r = catalog->update_exif(*id, ref.exif); !r) return fail(r.error());
  if (const auto edit = crop_edit(*id, merged.crop))
    if (auto r = catalog->set_edit(*edit); !r) return fail(r.error());
  if (auto r = catalog->set_setting(fmt::format("stack:{}", *id), merge_record(set, mode, settings, merged)); !r)
    return fail(r.error());

  const std::string file = lx_core::text::utf8_lossy(written.filename().string());
  const std::size_t k = merged.left_out.size();
  std::string message = k == 0   ? fmt::format("Saved {}", file)
                        : k == 1 ? fmt::format("Saved {} - 1 photo left out: {}", file, merged.left_out[0].second)
                                 : fmt::format("Saved {} - {} photos left out", file, k);
  ctx.progress(1, 1, std::move(message));
  return {};
}

}  // namespace

Reply merge_photos(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto args = merge_args(call);
  if (!args) return refuse(args.error());

  auto set = stack_set(**app, args->ids, args->mode, args->reference);
  if (!set) return refuse(set.error());
  const Photo& ref = set->photos[set->reference];
  if (auto over = merge_over_budget(args->mode, args->settings, ref.width, ref.height, set->photos.size(),
                                    lx_core::settings::AppSettings::load().memory_budget_mb))
    return refuse(std::move(*over));
  const auto library = (*app)->active();
  MergeJob job{*app, library->catalog, library->pipeline, std::move(*set), args->mode, args->settings};
  const std::uint64_t id =
      (*app)->jobs().spawn_blocking("merging", [job = std::move(job)](JobCtx& ctx) { return job.run(ctx); });
  return json_reply(id);
}

// ------------------------------------------------------------ the spread

Reply stack_spread(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto ids = call.arg<std::vector<std::int64_t>>("photoIds");
  if (!ids) return refuse(ids.error());
  auto preview_id = call.arg<std::optional<std::uint64_t>>("previewId");
  if (!preview_id) return refuse(preview_id.error());
  const PreviewRun run(*preview_id);
  auto photos = merge_order(**app, *ids);
  if (run.stopped()) return refuse(std::string(kPreviewStopped));
  if (!photos) return refuse(photos.error());

  // Missing previews are no failure: the dialog then suggests without it.
  // A preview not made yet is found among all of them, also those past the
  // pairs matched; one that is there is decoded as the spread reaches it
  // and let go once its points are found; a stop fails the next one asked
  // for.
  const fs::path cache_dir = (*app)->active()->cache_dir;
  for (const Photo& p : *photos) {
    if (run.stopped()) return refuse(std::string(kPreviewStopped));
    if (!path_exists(lx_core::pipeline::proxy_path(cache_dir, p.id))) return nothing();
  }
  const auto spread = stack::panorama::spread(
      photos->size(),
      [&](std::size_t i) -> lx_image::Result<stack::pyramid::Img> {
        if (run.stopped()) return std::unexpected(lx_image::Error::message("cancelled"));
        auto decoded = lx_image::decode::decode_file_covering(lx_core::pipeline::proxy_path(cache_dir, (*photos)[i].id),
                                                              stack::panorama::kSpreadSide);
        if (decoded) {
          const lx_image::RgbImage rgb = lx_image::to_rgb8(decoded->frame);
          if (!rgb.empty()) return float_frame(rgb);
        }
        return std::unexpected(lx_image::Error::message(std::string(kNotReady)));
      },
      kSpreadPairs);
  if (run.stopped()) return refuse(std::string(kPreviewStopped));
  if (!spread) return nothing();
  return Answer{*spread ? json::Value(**spread) : json::Value()};
}

}  // namespace quillmere_lib::commands
