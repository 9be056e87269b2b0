/*
 * Splits one byte budget over five image caches and keeps small tables beside them: look outcomes,
 * lens fits and look serials by photograph, the marks of one render, and a short list of parsed
 * edits. Three mutexes guard the tables: one for looks, lenses and the fitter, one for the marks,
 * one for the edits. No method here holds two of them at once, so they need no locking order.
 * Switching libraries has to pass through forget_library, because the tables are keyed by photo id
 * alone.
 */
#include "quillmere_lib/state/image_caches.hpp"

#include "lx_core/hash.hpp"

namespace quillmere_lib::state {
namespace {

// A look's three curves and its colour grid of 33^3 cells of three 16-bit
// offsets: what one cached look may hold.
constexpr std::size_t kLookBytes = 3 * 256 + 33 * 33 * 33 * 3 * sizeof(std::int16_t);

}  // namespace

std::uint64_t edit_text_hash(std::string_view text) noexcept { return lx_core::hash::siphash13(text); }

ImageCaches::ImageCaches() : fitter_(&lx_image::camera_look::for_source) {}

void ImageCaches::resize(std::uint64_t cache_bytes) {
  source.set_budget(share_of(cache_bytes, CacheShares::kSource));
  mask.set_budget(share_of(cache_bytes, CacheShares::kMask));
  full_render.set_budget(share_of(cache_bytes, CacheShares::kFullRender));
  preview.set_budget(share_of(cache_bytes, CacheShares::kPreview));
  look.set_budget(share_of(cache_bytes, CacheShares::kLook));
}

void ImageCaches::empty_renders() {
  // The full renders first, then the previews: each under its own lock,
  // never both at once.
  full_render.clear();
  preview.clear();
}

void ImageCaches::forget_library() {
  empty_renders();
  source.clear();
  look.clear();
  mask.clear();
  {
    std::lock_guard lock(looks_mutex_);
    outcomes_.clear();
    lenses_.clear();
    // next_serial_ is left running, so a look fitted after this does not repeat a serial handed
    // out before it.
    look_serials_.clear();
  }
  {
    std::lock_guard lock(marks_mutex_);
    marks_key_ = 0;
    marks_.reset();
  }
  std::lock_guard lock(edits_mutex_);
  edits_.clear();
}

void ImageCaches::record_look_outcome(std::int64_t photo_id, lx_image::camera_look::LookHow how) {
  std::lock_guard lock(looks_mutex_);
  outcomes_[photo_id] = how;
}

std::optional<lx_image::camera_look::LookHow> ImageCaches::look_outcome(std::int64_t photo_id) const {
  std::lock_guard lock(looks_mutex_);
  auto it = outcomes_.find(photo_id);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void ImageCaches::keep_lens(std::int64_t photo_id, std::optional<lx_image::lens_fit::Fit> fit) {
  std::lock_guard lock(looks_mutex_);
  lenses_[photo_id] = fit;
}

// A photograph kept with an empty fit and one that was never kept both come back as nullopt.
std::optional<lx_image::lens_fit::Fit> ImageCaches::kept_lens(std::int64_t photo_id) const {
  std::lock_guard lock(looks_mutex_);
  auto it = lenses_.find(photo_id);
  if (it == lenses_.end()) return std::nullopt;
  return it->second;
}

// A look without a recorded serial comes back with serial 0; an empty KeptLook means there is no
// look in the cache.
ImageCaches::KeptLook ImageCaches::cached_look(std::int64_t photo_id) {
  auto kept = look.get(static_cast<std::uint64_t>(photo_id));
  if (!kept) return {};
  std::lock_guard lock(looks_mutex_);
  auto it = look_serials_.find(photo_id);
  return KeptLook{std::move(kept), it == look_serials_.end() ? 0 : it->second};
}

void ImageCaches::cache_look(std::int64_t photo_id, lx_image::camera_look::LookLut fitted) {
  {
    std::lock_guard lock(looks_mutex_);
    // The serial goes in before the look: a look stored first could be read with its predecessor's
    // serial, or with 0.
    look_serials_[photo_id] = next_serial_++;
  }
  // Each look is charged the same 216,390 bytes: 768 for the curves and 215,622 for the grid.
  look.put(static_cast<std::uint64_t>(photo_id),
           std::make_shared<const lx_image::camera_look::LookLut>(std::move(fitted)), kLookBytes);
}

void ImageCaches::set_look_fitter(LookFitter fitter) {
  std::lock_guard lock(looks_mutex_);
  fitter_ = std::move(fitter);
}

// Hands out a copy, so the caller can run a long fit without holding looks_mutex_.
LookFitter ImageCaches::look_fitter() const {
  std::lock_guard lock(looks_mutex_);
  return fitter_;
}

// There is a single slot, so new marks push out those of the previous render key.
void ImageCaches::keep_marks(std::uint64_t render_key, std::shared_ptr<const lx_image::clipping::Marks> marks) {
  std::lock_guard lock(marks_mutex_);
  marks_key_ = render_key;
  marks_ = std::move(marks);
}

std::shared_ptr<const lx_image::clipping::Marks> ImageCaches::marks_for(std::uint64_t render_key) const {
  std::lock_guard lock(marks_mutex_);
  return marks_ && marks_key_ == render_key ? marks_ : nullptr;
}

void ImageCaches::keep_edit(std::int64_t photo_id, std::string text,
                            std::shared_ptr<const lx_core::model::EditParams> params) {
  KeptEdit kept{photo_id, std::move(text), KeyedEdit{std::move(params), 0}};
  // Hashed from kept.text, since `text` has already been moved from.
  kept.edit.text_hash = edit_text_hash(kept.text);
  std::lock_guard lock(edits_mutex_);
  // Dropping the photograph's older entry keeps one entry per photograph, which lets kept_edit
  // stop at the first match. New entries go to the front, so the one stored longest ago falls off
  // the back; reading an entry does not move it.
  std::erase_if(edits_, [&](const KeptEdit& e) { return e.photo_id == photo_id; });
  edits_.insert(edits_.begin(), std::move(kept));
  if (edits_.size() > kKeptEdits) edits_.pop_back();
}

std::optional<KeyedEdit> ImageCaches::kept_edit(std::int64_t photo_id, std::string_view text) const {
  std::lock_guard lock(edits_mutex_);
  for (const KeptEdit& e : edits_)
    if (e.photo_id == photo_id) return e.text == text ? std::optional(e.edit) : std::nullopt;
  return std::nullopt;
}

}  // namespace quillmere_lib::state
