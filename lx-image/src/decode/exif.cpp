/*
 * Boils the fields that exif::Exif lists down to the few facts the decoders need before touching
 * pixels. Orientation is a single lookup, while raw_directories first gathers tags per directory
 * and then ranks the directories, since one image's size, kind and photometric value arrive as
 * separate fields. A file that cannot be opened gives an empty answer, not an error.
 */
#include "decode/exif.hpp"

#include <map>

#include "lx_core/exif.hpp"

namespace lx_image::decode::detail {

namespace exif = lx_core::exif;

std::optional<std::uint16_t> file_orientation(const std::filesystem::path& path) {
  auto ex = exif::Exif::open(path, exif::Walk::Primary);
  if (!ex) return std::nullopt;
  const exif::Field* f = ex->find(exif::tag::Orientation, exif::Ifd::Primary);
  if (!f) return std::nullopt;
  const auto v = exif::first_unsigned(*ex, *f);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

RawDirectories raw_directories(const std::filesystem::path& path) {
  RawDirectories out;
  auto ex = exif::Exif::open(path, exif::Walk::Images);
  if (!ex) return out;
  struct Image {
    std::uint32_t subfile = 0, width = 0, height = 0;
    std::optional<std::uint32_t> photometric;
  };
  std::map<std::uint16_t, Image> images;
  for (const exif::Field& f : ex->fields()) {
    Image& image = images[f.directory];
    const auto v = exif::first_unsigned(*ex, f);
    switch (f.tag) {
      // A directory without this tag counts as subfile 0, the full-resolution kind.
      case exif::tag::NewSubfileType: image.subfile = v.value_or(0); break;
      case exif::tag::ImageWidth: image.width = v.value_or(0); break;
      case exif::tag::ImageLength: image.height = v.value_or(0); break;
      case exif::tag::PhotometricInterpretation: image.photometric = v; break;
      case exif::tag::Compression: out.jpeg_xl = out.jpeg_xl || v == kJpegXlCompression; break;
      default: break;
    }
  }
  std::uint64_t best_area = 0;
  for (const auto& [index, image] : images) {
    const std::uint64_t area = std::uint64_t{image.width} * image.height;
    // Strictly greater keeps the lowest directory number on a tie and leaves out images with no
    // size.
    if (image.subfile == 0 && image.photometric && area > best_area) {
      best_area = area;
      out.photometric = static_cast<std::uint16_t>(*image.photometric);
    }
  }
  return out;
}

}  // namespace lx_image::decode::detail
