// The export of one photograph: decode its source (at full resolution, or
// straight to the delivered size where that develops the same picture, see
// reduced_decode), turn it upright, fit the camera look, develop it with
// its edit, enlarge it through an upscaler when asked, fit it to the long
// edge, lay the watermark on, encode it, carry the camera's EXIF, embed the
// XMP lines and write the file.
//
// Synchronous on the calling thread, re-entrant (the export job runs
// several at once); its pixel steps run on the data-parallel pool. It
// writes nothing but the output file (and the folder holding it) and keeps
// no state. The file is written whole or not at all: the bytes go to a
// temporary beside the output that is renamed into place, so a failure
// leaves no part of a file under the output's name.
//
// ("export" is a C++ keyword, hence the namespace's name.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/settings/export_options.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/image.hpp"
#include "lx_image/upscale.hpp"

namespace lx_image::exports {

// The local-adjustment masks of one edit at the photograph's size, as the
// application assembles them; handed to the develop step unchanged.
struct Masks {
  std::vector<engine::MaskRef> layer_masks;
  std::vector<std::pair<std::uint32_t, engine::MaskRef>> painted_region_masks;
  std::vector<std::pair<std::uint8_t, engine::MaskRef>> garment_masks;
  std::array<engine::MaskRef, 3> portrait_masks{};
  engine::MaskRef animal_mask;
  std::array<engine::MaskRef, 3> element_masks{};
  engine::MaskRef depth_map;
  float depth_focus = 0.0f;

  // Copies the masks into a develop's side inputs.
  void into(engine::DevelopExtras& extras) const;
};

// One photograph to export.
struct Photo {
  std::optional<std::filesystem::path> raw;
  std::optional<std::filesystem::path> jpeg;  // the file in the JPEG slot (any ordinary image)
  lx_core::model::EditParams edit;            // as stored
  // The stored as-shot white balance; replaced by the RAW's own when the
  // decoder reads one.
  std::optional<decode::WhiteBalance> asshot_wb;
  Masks masks;
  std::filesystem::path output;
  // The photograph's cached proxy, given only when it exists: the first
  // target of the camera-look fit.
  std::optional<std::filesystem::path> look_target;
  // False: an existing file at `output` is never replaced (the export
  // fails with EEXIST on it instead).
  bool replace_existing = true;
};

// The per-export inputs shared by every photograph, and the photograph's
// own keywords and grade for its XMP lines.
struct ExportExtras {
  std::vector<std::string> tags;
  std::shared_ptr<const RgbaImage> watermark;  // loaded once per export; none: no mark
  std::shared_ptr<yond::Network> raw_denoiser;
  inpaint::Guide* inpaint_guide = nullptr;
  denoise::External* learned_denoiser = nullptr;
  std::shared_ptr<const upscale::Upscale> upscaler;  // none: no upscaler add-on is on
  // Progress of the upscaler inside this photograph; answering false stops it.
  upscale::Progress progress;
  std::optional<lx_core::model::Grade> grade;
  // Develop at the photograph's full size even where reduced_decode allows
  // less: the picture a reduced develop is measured against.
  bool full_size = false;
};

// The decode of a photograph whose delivered picture is smaller than its
// developed frame, when developing at the delivered size gives the full-size
// develop reduced: a photograph without a RAW (its ordinary file is decoded,
// never developed, so no camera look is fitted), a long edge set that the
// whole decode is resampled to (not one the decoder reaches by its own
// scaled DCT, decode::reduction_for) and an edit that develops alike reduced (engine::develops_alike_reduced, which also
// keeps the developed frame the source's size, turned). The source then
// comes resampled to the long edge as it decodes (three-lobe Lanczos, as the
// long-edge fit resamples) and is developed at that size: a fraction of the
// work and memory of the full-size develop, with the same file size.
struct ReducedDecode {
  std::uint32_t long_edge = 0;          // the decoded source's long edge
  std::uint32_t width = 0, height = 0;  // the decoded source, as stored
  // The whole frame is never in memory (decode::reduces_as_it_decodes), so
  // the export works in the memory of the reduced frame.
  bool streams = false;
};
// None when the photograph is developed at its full size (also when its
// file's header cannot be read).
std::optional<ReducedDecode> reduced_decode(const std::optional<std::filesystem::path>& raw,
                                            const std::optional<std::filesystem::path>& jpeg,
                                            const lx_core::model::EditParams& edit,
                                            const lx_core::settings::ExportOptions& options);

// Writes the photograph's exported file. Failures: the image library's
// decode text (message), an i/o error on the folder or on the output file,
// "this export enlarges the picture, and no Upscaler add-on is switched
// on", the upscaler's or the encoder's text (message). EXIF and XMP
// problems never fail: the file goes without that piece.
lx_core::Result<void> export_photo(Photo& photo, const lx_core::settings::ExportOptions& options,
                                   const ExportExtras& extras);

// The encoded bytes of a finished frame in the options' format, exactly as
// the export encodes (no metadata): JPEG at jpeg_quality with full chroma
// and fitted Huffman tables exactly when jpeg_chroma is "full", PNG at
// png_compression, TIFF with tiff_compression, lossless WebP.
std::expected<std::vector<std::uint8_t>, std::string> encode_as(const RgbImage& frame,
                                                                const lx_core::settings::ExportOptions& options);

// The frame fitted to a long edge: scaled by long_edge / max(W, H) with
// the Lanczos filter when it is longer (each side rounded, at least 1);
// unchanged when it is not longer or long_edge is 0.
RgbImage fit_long_edge(RgbImage frame, std::uint32_t long_edge);

// The text of the export that would enlarge without an upscaler.
inline constexpr std::string_view kNoUpscaler =
    "this export enlarges the picture, and no Upscaler add-on is switched on";

}  // namespace lx_image::exports
