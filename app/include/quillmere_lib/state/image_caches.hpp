// What the image service keeps in memory between "photo" requests: the
// render caches with their byte shares (the denoised frames are the
// state's own cache), the viewer generation, each
// photograph's camera-look outcome, look and lens measurement, the
// clipping marks of the last full-quality render, and the edits last
// stored or read.
//
// Design note. Everything here belongs to the active library: a library
// switch forgets all of it (forget_library). Every cache is keyed on
// content (photo id, route, size, clipping, the edit's compact JSON, the
// source files' size and time), never on the page's version key, so an
// undo that returns to an earlier edit is served again without work. Each
// part has its own lock, held for one lookup or insert; no lock is held
// while a frame is decoded, developed or encoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/clipping.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/image.hpp"
#include "lx_image/lens_fit.hpp"
#include "quillmere_lib/state/byte_cache.hpp"

namespace quillmere_lib::state {

// An upright source frame as the full-quality render loads it.
struct SourceFrame {
  lx_image::DynamicImage image;  // upright
  std::optional<lx_image::decode::WhiteBalance> asshot_wb;
  bool mosaic_denoised = false;
  lx_image::decode::LoadSource source = lx_image::decode::LoadSource::Decoded;
};

// Encoded JPEG replies of the "preview" and "work" routes.
struct PreviewCache : ByteCache<std::string> {
  using ByteCache::ByteCache;
};
// Encoded JPEG replies of the "render" route.
struct FullRenderCache : ByteCache<std::string> {
  using ByteCache::ByteCache;
};
// Decoded, upright sources, at full size and at the sizes renders asked for.
struct SourceCache : ByteCache<SourceFrame> {
  using ByteCache::ByteCache;
};
// Fitted camera looks, by photograph.
struct LookCache : ByteCache<lx_image::camera_look::LookLut> {
  using ByteCache::ByteCache;
};
// Masks built for renders.
struct MaskCache : ByteCache<lx_image::Mask> {
  using ByteCache::ByteCache;
};

// A photograph's edit as the picture routes take it: its params, and a hash
// of the text they were read from (the stored text, or the starting edit
// written out), which the pictures' keys are made from.
struct KeyedEdit {
  std::shared_ptr<const lx_core::model::EditParams> params;
  std::uint64_t text_hash = 0;
};

// The hash of an edit's text that KeyedEdit holds.
std::uint64_t edit_text_hash(std::string_view text) noexcept;

// Shares, in per cent, of the memory left to the caches.
struct CacheShares {
  static constexpr unsigned kSource = 44;
  static constexpr unsigned kMask = 25;
  static constexpr unsigned kDenoise = 20;
  static constexpr unsigned kFullRender = 7;
  static constexpr unsigned kPreview = 3;
  static constexpr unsigned kLook = 1;
};
static_assert(CacheShares::kSource + CacheShares::kMask + CacheShares::kDenoise + CacheShares::kFullRender +
                  CacheShares::kPreview + CacheShares::kLook ==
              100);

// floor(percent x bytes / 100) without overflow.
constexpr std::size_t share_of(std::uint64_t bytes, unsigned percent) noexcept {
  return static_cast<std::size_t>(bytes / 100 * percent + bytes % 100 * percent / 100);
}

// Fits a photograph's camera look (the image library's for_source unless a
// test puts another in).
using LookFitter = std::function<lx_image::camera_look::Solved(
    bool already_rendered, const lx_image::RgbImage& ours, const std::vector<std::filesystem::path>& targets)>;

// Work the image service did, for tests and the developer log.
struct ImageCounters {
  std::atomic<std::uint64_t> source_loads{0};   // source files decoded for a render
  std::atomic<std::uint64_t> proxy_decodes{0};  // cached proxies decoded
  std::atomic<std::uint64_t> develops{0};       // frames developed
  std::atomic<std::uint64_t> look_fits{0};      // camera looks fitted
};

class ImageCaches {
 public:
  ImageCaches();

  PreviewCache preview;
  FullRenderCache full_render;
  SourceCache source;
  LookCache look;
  MaskCache mask;
  ImageCounters counters;

  // Splits `cache_bytes` between these caches by their shares (the denoise
  // cache's share is the state's to give).
  void resize(std::uint64_t cache_bytes);
  // Drops every rendered picture (new settings change what renders show).
  void empty_renders();
  // Drops everything that belongs to the active library.
  void forget_library();

  // ---- the viewer generation ------------------------------------------------
  // A "show" request starts a generation; older viewer requests still
  // waiting answer "superseded by a newer viewer render".
  std::uint64_t start_viewer_generation() noexcept { return ++generation_ + 0; }
  std::uint64_t viewer_generation() const noexcept { return generation_.load(); }

  // ---- camera looks -------------------------------------------------------
  void record_look_outcome(std::int64_t photo_id, lx_image::camera_look::LookHow how);
  std::optional<lx_image::camera_look::LookHow> look_outcome(std::int64_t photo_id) const;
  // The lens measurement of the last fit (an absent one included).
  void keep_lens(std::int64_t photo_id, std::optional<lx_image::lens_fit::Fit> fit);
  std::optional<lx_image::lens_fit::Fit> kept_lens(std::int64_t photo_id) const;
  // The photograph's cached look and a number that changes whenever it
  // does (0 without one), for keys of what depends on it.
  struct KeptLook {
    std::shared_ptr<const lx_image::camera_look::LookLut> look;
    std::uint64_t serial = 0;
  };
  KeptLook cached_look(std::int64_t photo_id);
  void cache_look(std::int64_t photo_id, lx_image::camera_look::LookLut look);

  // The fitter used by renders; replaceable for tests.
  void set_look_fitter(LookFitter fitter);
  LookFitter look_fitter() const;

  // ---- clipping marks of the last full-quality render -------------------
  void keep_marks(std::uint64_t render_key, std::shared_ptr<const lx_image::clipping::Marks> marks);
  std::shared_ptr<const lx_image::clipping::Marks> marks_for(std::uint64_t render_key) const;

  // ---- the edits last stored or read -------------------------------------
  // An edit with painted masks runs to megabytes: reading its text into
  // params again for every picture asked for, and writing it out again for
  // the picture's key, held each quick render up by milliseconds. The last
  // few edits are kept with their text, and one is taken only while the
  // photograph's stored text is that text, byte for byte.
  static constexpr std::size_t kKeptEdits = 4;
  void keep_edit(std::int64_t photo_id, std::string text, std::shared_ptr<const lx_core::model::EditParams> params);
  std::optional<KeyedEdit> kept_edit(std::int64_t photo_id, std::string_view text) const;

 private:
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex looks_mutex_;  // outcomes, lens measurements, look serials
  std::unordered_map<std::int64_t, lx_image::camera_look::LookHow> outcomes_;
  std::unordered_map<std::int64_t, std::optional<lx_image::lens_fit::Fit>> lenses_;
  std::unordered_map<std::int64_t, std::uint64_t> look_serials_;
  std::uint64_t next_serial_ = 1;
  LookFitter fitter_;

  mutable std::mutex marks_mutex_;
  std::uint64_t marks_key_ = 0;
  std::shared_ptr<const lx_image::clipping::Marks> marks_;

  struct KeptEdit {
    std::int64_t photo_id = 0;
    std::string text;
    KeyedEdit edit;
  };
  mutable std::mutex edits_mutex_;
  std::vector<KeptEdit> edits_;  // the most recent first
};

}  // namespace quillmere_lib::state
