#include <algorithm>
#include <system_error>

#include "lx_core/files.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/export.hpp"
#include "lx_image/lens_fit.hpp"
#include "lx_image/metadata.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/watermark.hpp"

namespace lx_image::exports {
namespace {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::settings::ChromaSampling;
using lx_core::settings::ExportFormat;

lx_core::Result<void> fail_with(std::string text) { return lx_core::error::fail(Error::message(std::move(text))); }

// The camera look of the upright frame and the edit it develops with:
// fitted only when the stored edit asks for a look or for the measured
// lens distortion.
struct Look {
  std::optional<camera_look::LookLut> table;
  lx_core::model::EditParams edit;
};
Look camera_look_for(const Photo& photo, const DynamicImage& upright, bool already_rendered) {
  Look look{std::nullopt, photo.edit};
  if (!(photo.edit.camera_look > 0.0f) && !(photo.edit.lens_auto > 0.0f)) return look;
  if (already_rendered) return look;  // a camera rendering has no look left to fit
  std::vector<fs::path> targets;
  if (photo.look_target) targets.push_back(*photo.look_target);
  if (photo.jpeg) targets.push_back(*photo.jpeg);
  const RgbImage* rgb8 = std::get_if<RgbImage>(&upright);
  const RgbImage converted = rgb8 ? RgbImage() : to_rgb8(upright);
  camera_look::Solved solved = camera_look::for_source(false, rgb8 ? *rgb8 : converted, targets);
  look.table = std::move(solved.look);
  if (solved.lens) look.edit = lens_fit::with_measured(photo.edit, solved.lens).get();
  return look;
}

}  // namespace

void Masks::into(engine::DevelopExtras& extras) const {
  extras.layer_masks = layer_masks;
  extras.painted_region_masks = painted_region_masks;
  extras.garment_masks = garment_masks;
  extras.portrait_masks = portrait_masks;
  extras.animal_mask = animal_mask;
  extras.element_masks = element_masks;
  extras.depth_map = depth_map;
  extras.depth_focus = depth_focus;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_as(const RgbImage& frame,
                                                                const lx_core::settings::ExportOptions& options) {
  switch (options.format) {
    case ExportFormat::Jpeg: {
      const bool full = options.jpeg_chroma == ChromaSampling::Full;
      return encode::encode_jpeg(frame, options.jpeg_quality, full, full);
    }
    case ExportFormat::Png:
      return encode::png(frame, options.png_compression);
    case ExportFormat::Tiff:
      return encode::tiff(frame, options.tiff_compression);
    case ExportFormat::Webp:
      return encode::webp_lossless(frame);
  }
  return std::unexpected(std::string("unknown export format"));
}

RgbImage fit_long_edge(RgbImage frame, std::uint32_t long_edge) {
  if (long_edge == 0 || std::max(frame.width, frame.height) <= long_edge) return frame;
  const resize::Size size = resize::long_edge_size(frame.width, frame.height, long_edge);
  return resize::rgb(frame, size.width, size.height);
}

std::optional<ReducedDecode> reduced_decode(const std::optional<fs::path>& raw, const std::optional<fs::path>& jpeg,
                                            const lx_core::model::EditParams& edit,
                                            const lx_core::settings::ExportOptions& options) {
  if (raw || !jpeg || options.long_edge == 0) return std::nullopt;
  if (!engine::develops_alike_reduced(edit)) return std::nullopt;
  const auto stored = decode::header_dims(*jpeg);
  if (!stored || std::max(stored->first, stored->second) <= options.long_edge) return std::nullopt;
  // Only the whole decode resampled as it arrives: the decoder's own scaled
  // DCT drops detail that the tone step then meets otherwise than in the
  // whole frame (the global edit of a grainy frame fell to an SSIM of 0.993
  // against the full-size export at a fifth).
  if (decode::reduction_for(stored->first, stored->second, options.long_edge) != 1) return std::nullopt;
  const resize::Size size = resize::long_edge_size(stored->first, stored->second, options.long_edge);
  return ReducedDecode{options.long_edge, size.width, size.height, decode::reduces_as_it_decodes(*jpeg)};
}

lx_core::Result<void> export_photo(Photo& photo, const lx_core::settings::ExportOptions& options,
                                   const ExportExtras& extras) {
  // 1-2. Decode, with the mosaic denoised at decode when the edit asks for
  // it; straight to the delivered size where that develops the same picture.
  std::optional<decode::RawDenoise> mosaic = decode::RawDenoise::from_params(photo.edit);
  if (mosaic) mosaic->network = extras.raw_denoiser;
  const std::optional<ReducedDecode> reduced =
      extras.full_size ? std::nullopt : reduced_decode(photo.raw, photo.jpeg, photo.edit, options);
  auto loaded = decode::load_for_render_with(photo.raw, photo.jpeg, mosaic, reduced ? reduced->long_edge : 0);
  if (!loaded) return lx_core::error::fail(Error(loaded.error()));
  if (loaded->asshot_wb) photo.asshot_wb = loaded->asshot_wb;
  const bool already_rendered = loaded->source != decode::LoadSource::Developed;

  // 3. Upright from here on: the carried EXIF gets Orientation 1.
  DynamicImage upright = decode::apply_orientation(std::move(loaded->image), loaded->orientation);
  // 4. Camera look.
  const Look look = camera_look_for(photo, upright, already_rendered);

  // 5. Develop, at full resolution unless the source came reduced.
  engine::DevelopExtras dx;
  if (loaded->stored_size) {
    const std::uint32_t full = std::max(loaded->stored_size->first, loaded->stored_size->second);
    dx.render_scale = std::clamp(
        static_cast<float>(std::max(width_of(upright), height_of(upright))) / static_cast<float>(full), 0.05f, 1.0f);
  }
  photo.masks.into(dx);
  dx.learned_denoiser = extras.learned_denoiser;
  dx.look = look.table ? &*look.table : nullptr;
  dx.inpaint_guide = extras.inpaint_guide;
  dx.mosaic_denoised = loaded->mosaic_denoised;
  const engine::AsShotWb as_shot =
      photo.asshot_wb ? engine::AsShotWb(std::pair{photo.asshot_wb->temperature, photo.asshot_wb->tint})
                      : std::nullopt;
  RgbImage frame = engine::develop_with(std::move(upright), look.edit, as_shot, dx);

  // 6. The folder.
  if (const fs::path folder = photo.output.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return lx_core::error::fail(Error::io(folder, ec));
  }

  // 7. Enlarge, at most to the long edge.
  if (const auto wanted = upscale::wanted(options.upscale_on, options.upscale)) {
    if (const auto f = upscale::factor_for(*wanted, frame.width, frame.height, options.long_edge)) {
      if (!extras.upscaler) return fail_with(std::string(kNoUpscaler));
      const upscale::Progress& forward = extras.progress;
      auto bigger = extras.upscaler->upscale(
          frame, [&forward](float p) { return forward ? forward(p) : true; }, *f);
      if (!bigger) return fail_with(std::move(bigger.error()));
      frame = std::move(*bigger);
    }
  }
  // 8. Fit to the long edge (never enlarging).
  frame = fit_long_edge(std::move(frame), options.long_edge);
  // 9. Watermark, sized against the delivered picture.
  if (options.watermark.enabled && extras.watermark) watermark::apply(frame, *extras.watermark, options.watermark);
  // 10. Encode.
  auto encoded = encode_as(frame, options);
  if (!encoded) return fail_with(std::move(encoded.error()));
  const metadata::Pixels pixels{frame.width, frame.height};
  frame = RgbImage();
  std::vector<std::uint8_t> bytes = std::move(*encoded);
  // 11. EXIF, from the photograph's JPEG only.
  if (options.metadata.keep_exif && photo.jpeg)
    bytes = metadata::carry_exif(std::move(bytes), options.format, *photo.jpeg, options.metadata.strip_gps, pixels);
  // 12. XMP.
  if (auto with = metadata::embed(bytes, options.format, metadata::xmp_packet(options.metadata, extras.tags, extras.grade)))
    bytes = std::move(*with);
  // 13. Write whole, or not at all.
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return photo.replace_existing ? lx_core::files::replace_file(photo.output, data)
                                : lx_core::files::create_file(photo.output, data);
}

}  // namespace lx_image::exports
