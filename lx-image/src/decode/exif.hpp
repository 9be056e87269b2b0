// Our own EXIF orientation reader and TIFF directory walk: the containers
// are recognised by their leading bytes (TIFF, JPEG, HEIF, WebP, PNG), the
// EXIF block is located without decoding pixels, and only the primary
// image's Orientation field (0x0112) is read.
#pragma once

#include <cstdint>
#include <optional>

#include "decode/file_bytes.hpp"

namespace lx_image::decode::detail {

std::optional<std::uint16_t> file_orientation(const RandomAccess& file);

// Whether any image directory of a TIFF-based file (IFD chain and SubIFDs)
// declares this Compression value.
bool tiff_uses_compression(const RandomAccess& file, std::uint16_t compression);

// The PhotometricInterpretation of the largest full-resolution image
// (NewSubfileType 0) of a TIFF-based file.
std::optional<std::uint16_t> tiff_raw_photometric(const RandomAccess& file);

// The Compression value of JPEG XL-coded raw data (DNG 1.7).
inline constexpr std::uint16_t kJpegXlCompression = 52546;

}  // namespace lx_image::decode::detail
