// The two loading policies and the orientation reconciliation between a
// developed RAW and its camera JPEG.
#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"

namespace lx_image::decode {
namespace {

constexpr std::string_view kTarget = "lx_image::decode";
// An embedded preview this long (or longer) is used when the sibling's size
// cannot be read.
constexpr std::uint32_t kPreviewGoodEnough = 2560;

std::string show(const Path& p) { return lx_core::text::utf8_lossy(p.native()); }

// The codec's own words for a sibling that would not decode.
std::string codec_text(const Error& e) {
  // A codec error gives its bare text, because the caller's log line already names the file.
  if (const auto* c = e.get_if<Error::Codec>()) return c->text;
  return e.to_string();
}

Error neither() { return Error::message("photo has neither RAW nor JPEG"); }

// Landscape once upright (a square counts as landscape).
bool landscape(std::uint32_t w, std::uint32_t h, std::uint16_t orientation) {
  // The stored sides swap only for the quarter-turn orientations: 6000 x 4000 with orientation 6
  // stands upright as 4000 x 6000, so it is portrait.
  if (is_rotated(orientation)) std::swap(w, h);
  return w >= h;
}

// The sibling decoded for `long_edge` (0: whole, else reduced keeping
// `margin`) with its own orientation, and its stored size when it came
// reduced.
Result<Loaded> decode_sibling(const Path& sibling, std::uint32_t long_edge, double margin) {
  auto decoded = decode_file_reduced(sibling, long_edge, margin);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Loaded out;
  // A difference from the stored size means the decode was reduced; stored_size stays empty for a
  // frame at full size.
  if (decoded->stored_width != width_of(decoded->frame) || decoded->stored_height != height_of(decoded->frame))
    out.stored_size = std::pair{decoded->stored_width, decoded->stored_height};
  out.image = std::move(decoded->frame);
  // The pixels are left as stored and the orientation travels beside them; a file without the
  // field counts as upright (1).
  out.orientation = jpeg_orientation(sibling).value_or(1);
  out.source = LoadSource::Decoded;
  return out;
}

std::uint16_t resolve_orientation(const Loaded& developed, const Path& sibling) {
  // Keeps the RAW's own orientation unless the sibling proves it wrong. The header check comes
  // first because it is cheap; the full decode and the thumbnails are needed only when the upright
  // shapes differ. An unreadable sibling leaves the RAW's value standing.
  const std::uint16_t r = developed.orientation;
  const auto dims = header_dims(sibling);
  if (!dims) return r;
  const std::uint16_t j = jpeg_orientation(sibling).value_or(1);
  const bool sibling_landscape = landscape(dims->first, dims->second, j);
  const bool developed_landscape = landscape(width_of(developed.image), height_of(developed.image), r);
  if (sibling_landscape == developed_landscape) return r;
  auto decoded = decode_file(sibling);
  if (!decoded) return r;
  const std::vector<float> t = thumb_luma(apply_orientation(std::move(*decoded), j));
  // Shape alone shows that a quarter turn is missing but not its direction. A 6000 x 4000
  // development marked 1 beside a 4000 x 6000 JPEG could need 6 or 8, so both turns are compared
  // with the upright sibling. The developed image is copied for each trial, as the caller still
  // needs it.
  const float score6 = luma_correlation(t, thumb_luma(apply_orientation(developed.image, 6)));
  const float score8 = luma_correlation(t, thumb_luma(apply_orientation(developed.image, 8)));
  // A tie goes to 8.
  const std::uint16_t chosen = score6 > score8 ? 6 : 8;
  lx_core::log::info(kTarget, "{}: RAW orientation {} disagrees with the camera JPEG's shape; using {} (matched by content)",
                     show(sibling), r, chosen);
  return chosen;
}

}  // namespace

Result<Loaded> load_for_render_with(const OptPath& raw, const OptPath& sibling,
                                    const std::optional<RawDenoise>& denoise, std::uint32_t long_edge) {
  if (!raw) {
    if (!sibling) return std::unexpected(neither());
    return decode_sibling(*sibling, long_edge, kReducedMargin);
  }
  auto developed = develop_raw_with(*raw, denoise);
  if (!developed) {
    // With nothing to fall back on, the development's own failure is the
    // answer: "neither RAW nor JPEG" would hide why a file on disk failed.
    if (!sibling) return developed;
    lx_core::log::warn(kTarget, "RAW develop failed for {}, falling back to JPEG: {}", show(*raw),
                       developed.error().to_string());
    // With no RAW passed, this call goes straight to decode_sibling and cannot try the failed
    // development again.
    return load_for_proxy(std::nullopt, sibling);
  }
  // Only the orientation number changes here; the developed pixels stay unturned.
  if (sibling) developed->orientation = resolve_orientation(*developed, *sibling);
  return developed;
}

Result<Loaded> load_for_proxy(const OptPath& raw, const OptPath& sibling, const DevelopBooking& book,
                              std::uint32_t long_edge) {
  // The order of preference from here on is an embedded preview at least as large as the sibling,
  // then the sibling, then a development of the RAW, the costliest choice.
  if (!raw && !sibling) return std::unexpected(neither());
  if (!raw) return decode_sibling(*sibling, long_edge, kPreviewMargin);

  std::optional<EmbeddedPreview> preview;
  if (auto p = embedded_preview(*raw, long_edge)) {
    // This can still be empty: a RAW that opens but offers no usable preview is a success without
    // a value, and only a failed open reaches the log line below.
    preview = std::move(*p);
  } else {
    lx_core::log::debug(kTarget, "no embedded preview in {}: {}", show(*raw), p.error().to_string());
  }

  bool use_preview = false;
  if (preview) {
    if (!sibling) {
      use_preview = true;
    } else {
      // The stored size counts, not the frame's, since a preview reduced for long_edge would
      // otherwise look smaller than it is.
      const std::uint32_t lp = preview->stored_size ? std::max(preview->stored_size->first, preview->stored_size->second)
                                                    : std::max(width_of(preview->frame), height_of(preview->frame));
      if (auto dims = header_dims(*sibling)) {
        // Equal long edges favour the preview: 6000 against 6000 uses it, while a 1620 preview
        // loses to a 6000 sibling.
        use_preview = std::max(dims->first, dims->second) <= lp;
      } else {
        lx_core::log::debug(kTarget, "{}: cannot read the size from its header", show(*sibling));
        use_preview = lp >= kPreviewGoodEnough;
      }
    }
  }

  if (use_preview) {
    Loaded out;
    // A preview already turned relative to the sensor must not be turned again, so it gets 1
    // whatever the RAW records.
    out.orientation = preview->needs_orientation ? raw_orientation(*raw).value_or(1) : 1;
    out.image = std::move(preview->frame);
    out.stored_size = preview->stored_size;
    out.asshot_wb = asshot_wb(*raw);
    out.source = LoadSource::EmbeddedPreview;
    return out;
  }

  if (sibling) {
    auto decoded = decode_sibling(*sibling, long_edge, kPreviewMargin);
    if (decoded) {
      // The white balance comes from the RAW even though the pixels are the sibling's.
      decoded->asshot_wb = asshot_wb(*raw);
      return decoded;
    }
    lx_core::log::warn(kTarget, "{}: {}; developing the RAW instead", show(*sibling), codec_text(decoded.error()));
  }
  // The booking is taken just before the development and moves into the result, so it is held as
  // long as the Loaded that carries it. If the development fails, it is released on return.
  std::shared_ptr<void> booked;
  if (book) {
    const auto dims = upright_dims(*raw);
    // The size is given in megapixels, 6000 x 4000 being 24.0, or 0.0 when the dimensions are
    // unknown. Converting the first factor to double keeps the product from wrapping at 32 bits.
    booked = book(dims ? static_cast<double>(dims->first) * dims->second / 1e6 : 0.0);
  }
  auto developed = develop_raw_with(*raw, std::nullopt);
  if (developed) developed->booking = std::move(booked);
  return developed;
}

}  // namespace lx_image::decode
