// The metadata of an exported file: the camera's EXIF carried from the
// photograph's JPEG (orientation reset, GPS removed on request) and one XMP
// packet with the photographer's own lines (creator, rights, title,
// description, keywords, rating).
//
// Which formats carry what: JPEG both (two APP1 segments, EXIF first), PNG
// both ("eXIf" and an "iTXt" chunk keyed "XML:com.adobe.xmp", before the
// image data), WebP EXIF
// only (an "EXIF" chunk of the extended layout), TIFF neither.
//
// The edits are byte-exact surgery with our own segment editor of JPEG,
// PNG and WebP files: a general metadata library would rewrite the EXIF
// layout, and the orientation reset and GPS removal must change only the
// bytes they name and keep the payload's length. Everything works on byte
// lists in memory; nothing here fails an export: a structure that cannot be
// read leaves the piece of metadata out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_core/settings/export_options.hpp"

namespace lx_image::metadata {

using Bytes = std::vector<std::uint8_t>;

// ---- the photographer's lines (XMP) ----------------------------------------

// Text escaped for XML character data: "&", "<", ">" and '"' as entities,
// in that order. Control characters other than tab, line feed and carriage
// return are dropped: XML 1.0 cannot hold them, and one would make readers
// refuse the whole packet.
std::string escape(std::string_view text);

// The rating a grade is written with: (xmp:Rating, MicrosoftPhoto:Rating).
struct Rating {
  int stars = 0;
  int percent = 0;
};
Rating rating_of(lx_core::model::Grade grade) noexcept;

// The XMP packet of the options' creator, copyright, title and description
// (trimmed), the keywords (trimmed, blanks dropped, in order; only when the
// keywords option is on) and the grade's rating (only when the rating
// option is on). None when there is nothing to say.
std::optional<std::string> xmp_packet(const lx_core::settings::ExportMetadata& options,
                                      std::span<const std::string> keywords,
                                      std::optional<lx_core::model::Grade> grade);

// The file with the packet embedded (JPEG: an APP1 segment right after the
// last remaining APP1, else right after SOI; PNG: an uncompressed "iTXt"
// chunk before the image data), replacing any XMP it held. None when there is
// no packet, the format carries no XMP, the file cannot be parsed, or the
// packet is longer than one JPEG segment holds (it is then left out).
std::optional<Bytes> embed(std::span<const std::uint8_t> file, lx_core::settings::ExportFormat format,
                           const std::optional<std::string>& packet);

// ---- the camera's capture data (EXIF) --------------------------------------

// A copy of an EXIF payload (a TIFF structure, optionally behind "Exif\0\0")
// without its GPS directory: the pointer's entry is taken out of IFD0 (the
// later entries move up one slot, the count drops by one, the freed slot is
// zeroed, so IFD0 now ends the chain) and the GPS directory's own table and
// every value it points to are zeroed. The length never changes. Anything
// unreadable, or no GPS pointer: the copy unchanged.
Bytes strip_gps(std::span<const std::uint8_t> payload);

// Writes Orientation 1 into the first IFD0 orientation field of a TIFF
// structure, in its own byte order; nothing else changes. False when the
// structure cannot be read or has no such field.
bool reset_orientation(std::span<std::uint8_t> tiff);

// The EXIF payload of a JPEG file (the contents of its first APP1 segment
// that starts with "Exif\0\0", after those six bytes), read from the
// segments before the first scan only. None when the file cannot be read
// or parsed or has no such segment.
std::optional<Bytes> jpeg_exif_payload(const std::filesystem::path& jpeg);

// The file with `payload` as its EXIF: JPEG an APP1 "Exif\0\0" segment
// before the first scan (after a leading JFIF segment, else right after
// SOI); PNG an "eXIf" chunk before the image data; WebP an "EXIF" chunk of the
// extended layout. Earlier EXIF of the file is replaced. None for TIFF, a
// file that cannot be parsed, or a payload too long for its container.
std::optional<Bytes> with_exif(std::span<const std::uint8_t> file, lx_core::settings::ExportFormat format,
                               std::span<const std::uint8_t> payload);

// The pixels an exported file holds: its size; always sRGB.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Makes a carried EXIF payload (a TIFF structure, optionally behind
// "Exif\0\0") describe the exported pixels instead of the source's:
// - IFD0's ImageWidth and ImageLength hold the export's size; in a JPEG
//   they, and the other IFD0 fields of uncompressed-data layout the EXIF
//   standard keeps out of a JPEG, are taken out (the JPEG's frame header
//   holds the size);
// - the EXIF directory's PixelXDimension and PixelYDimension hold the
//   export's size and its ColorSpace is sRGB (1); those of the three the
//   directory lacks are added (its table is then copied to the end of the
//   payload with them in place, and IFD0's pointer turned to the copy);
// - an interoperability index "R03" (Adobe RGB) reads "R98" (sRGB).
// Entries are rewritten in place in the file's byte order; a count that
// does not fit its entry takes the entry out. A structure that cannot be
// read is left as it is.
void describe_pixels(Bytes& payload, lx_core::settings::ExportFormat format, Pixels pixels);

// The EXIF carry step of an export: `encoded` with the camera EXIF of
// `jpeg`, its orientation reset to 1 (the exported frame is upright), when
// asked its GPS removed, and describing the exported `pixels`; the bytes
// unchanged when anything is missing or unreadable.
Bytes carry_exif(Bytes encoded, lx_core::settings::ExportFormat format, const std::filesystem::path& jpeg,
                 bool strip_gps, Pixels pixels);

// ---- the segment editor ------------------------------------------------------

// A JPEG's marker segments before its first scan, and the rest (the SOS
// segment, the entropy-coded data, EOI and anything after) as one tail.
struct JpegFile {
  struct Segment {
    std::uint8_t marker = 0;  // the byte after 0xFF
    Bytes data;               // without the marker and the length
  };
  std::vector<Segment> segments;
  Bytes tail;

  static std::optional<JpegFile> parse(std::span<const std::uint8_t> file);
  // The complete segments at the start of a file's first bytes (read up
  // to its first scan or cut anywhere); no tail.
  static std::optional<JpegFile> leading_segments(std::span<const std::uint8_t> head);
  // None when a segment is too long for its 16-bit length.
  std::optional<Bytes> write() const;
};

// A PNG's chunks after the signature.
struct PngFile {
  struct Chunk {
    std::string type;  // four letters
    Bytes data;
  };
  std::vector<Chunk> chunks;

  static std::optional<PngFile> parse(std::span<const std::uint8_t> file);
  // CRCs are computed afresh.
  Bytes write() const;
  // Inserts before the first IDAT (else before a final IEND, else at the
  // end): readers that stop at the image data still see it.
  void insert_before_image(Chunk chunk);
};

// A WebP's RIFF chunks after "WEBP".
struct WebpFile {
  struct Chunk {
    std::string fourcc;
    Bytes data;
  };
  std::vector<Chunk> chunks;

  static std::optional<WebpFile> parse(std::span<const std::uint8_t> file);
  Bytes write() const;
};

}  // namespace lx_image::metadata
