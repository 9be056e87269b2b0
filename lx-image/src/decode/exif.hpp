// What the decoders read of a file's TIFF directories, through the core's
// EXIF reader (lx_core/exif.hpp, the one directory walker): the primary
// image's orientation in any container it reads (TIFF and the TIFF-based
// RAWs, JPEG, PNG, WebP, HEIF), and what a raw file's image directories say
// before LibRaw is asked to decode it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lx_image::decode::detail {

// The primary image's Orientation field (0x0112); none without one, for an
// unreadable file or container.
std::optional<std::uint16_t> file_orientation(const std::filesystem::path& path);

// The Compression value of JPEG XL-coded raw data (DNG 1.7).
inline constexpr std::uint16_t kJpegXlCompression = 52546;

struct RawDirectories {
  // Some image directory (IFD chain and SubIFDs) declares JPEG XL
  // compression.
  bool jpeg_xl = false;
  // The PhotometricInterpretation of the largest full-resolution image
  // (NewSubfileType 0).
  std::optional<std::uint16_t> photometric;
};

// The image directories of a TIFF-based raw file; nothing said for a file
// whose directories cannot be read.
RawDirectories raw_directories(const std::filesystem::path& path);

}  // namespace lx_image::decode::detail
