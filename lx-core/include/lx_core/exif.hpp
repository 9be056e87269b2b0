// The EXIF reader: the directories of a photograph's EXIF block and the
// values of their fields.
//
// The container is told by the file's first bytes, never by its name: a
// TIFF header (byte order "II" or "MM" and 42, or the variants of Olympus
// ORF "IIRO"/"IIRS"/"MMOR" and Panasonic RW2 "IIU\0") is a TIFF-structured
// file, which covers the TIFF-based RAW formats; a JPEG start-of-image
// marker means its "Exif" APP1 segment; the PNG signature its eXIf chunk; a
// RIFF header of type WEBP its EXIF chunk; an ISO base media file of the
// HEIF brands "mif1" or "msf1" its "Exif" item. Anything else is refused.
//
// This is the program's one reader of TIFF directories: besides a
// photograph's facts it reads the primary image's own fields alone (the
// orientation, without touching anything else) and every image directory
// of a raw file (see Walk).
//
// Design note. The reader is strict and never trusts the file:
//   - it reads by seeking, a few small reads per directory, never a whole
//     file; a directory table is at most 65,535 entries of 12 bytes;
//   - every offset and count is checked against the bytes the container
//     holds before anything is read, in 64-bit arithmetic; a count whose
//     bytes do not fit is a damaged file, not a short read;
//   - it walks a fixed set of directories (by default the primary image's
//     IFD0, its EXIF, GPS and interoperability sub-directories, and the
//     thumbnail's IFD1) and refuses a directory met twice, so a damaged file
//     cannot make it loop;
//   - any structural fault fails the whole file: there is no partial table;
//   - values are read only when asked for, each bounded by a byte limit.
// An Exif keeps its file open; it is not safe to use from two threads at
// once (separate Exif objects are).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lx_core/error.hpp"

namespace lx_core::exif {

// Field types as the TIFF and EXIF standards number them; Ifd (13) is the
// sub-directory pointer type of TIFF-EP.
enum class Type : std::uint16_t {
  Byte = 1,
  Ascii = 2,
  Short = 3,
  Long = 4,
  Rational = 5,
  SByte = 6,
  Undefined = 7,
  SShort = 8,
  SLong = 9,
  SRational = 10,
  Float = 11,
  Double = 12,
  Ifd = 13,
};

// Which directory a field sits in. Image: one of the image directories of
// Walk::Images (Field::directory tells which).
enum class Ifd : std::uint8_t { Primary, Exif, Gps, Interop, Thumbnail, Image };

// Which directories a reader walks.
enum class Walk : std::uint8_t {
  // IFD0 with its EXIF, GPS and interoperability directories, and IFD1:
  // a photograph's facts.
  Metadata,
  // IFD0 alone: the primary image's own fields (its orientation), nothing
  // else read or checked.
  Primary,
  // Every image directory of a TIFF-structured file: IFD0, the directories
  // chained after it and the SubIFDs (tag 330) of each, each once, the
  // first 64: a raw file's raw data and previews.
  Images,
};

namespace tag {
inline constexpr std::uint16_t GpsLatitudeRef = 1;  // in the GPS directory
inline constexpr std::uint16_t GpsLatitude = 2;
inline constexpr std::uint16_t GpsLongitudeRef = 3;
inline constexpr std::uint16_t GpsLongitude = 4;
inline constexpr std::uint16_t NewSubfileType = 254;
inline constexpr std::uint16_t ImageWidth = 256;
inline constexpr std::uint16_t ImageLength = 257;
inline constexpr std::uint16_t Compression = 259;
inline constexpr std::uint16_t PhotometricInterpretation = 262;
inline constexpr std::uint16_t Make = 271;
inline constexpr std::uint16_t Model = 272;
inline constexpr std::uint16_t Orientation = 274;
inline constexpr std::uint16_t DateTime = 306;
inline constexpr std::uint16_t SubIfds = 330;
inline constexpr std::uint16_t ExposureTime = 33434;
inline constexpr std::uint16_t FNumber = 33437;
inline constexpr std::uint16_t ExifIfdPointer = 34665;
inline constexpr std::uint16_t GpsIfdPointer = 34853;
inline constexpr std::uint16_t PhotographicSensitivity = 34855;
inline constexpr std::uint16_t DateTimeOriginal = 36867;
inline constexpr std::uint16_t ExposureBiasValue = 37380;
inline constexpr std::uint16_t FocalLength = 37386;
inline constexpr std::uint16_t InteropIfdPointer = 40965;
inline constexpr std::uint16_t LensModel = 42036;
}  // namespace tag

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  friend bool operator==(const Rational&, const Rational&) = default;
};
struct SRational {
  std::int32_t num = 0;
  std::int32_t den = 0;
  friend bool operator==(const SRational&, const SRational&) = default;
};

// A field's values as a typed list. Byte and Undefined share the byte list
// (the field's type tells them apart); Ifd reads as Long. Ascii is the
// field's strings: each NUL ends one, text after the last NUL is one more,
// and the empty strings of trailing NUL padding are not counted.
using Value = std::variant<std::vector<std::uint8_t>, std::vector<std::string>, std::vector<std::uint16_t>,
                           std::vector<std::uint32_t>, std::vector<Rational>, std::vector<std::int8_t>,
                           std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<SRational>,
                           std::vector<float>, std::vector<double>>;

struct Field {
  std::uint16_t tag = 0;
  Ifd ifd = Ifd::Primary;
  Type type = Type::Undefined;
  std::uint32_t count = 0;
  std::uint64_t offset = 0;  // where the value's bytes start in the file (checked to lie inside it)
  std::uint16_t directory = 0;  // Walk::Images: the image directory's number in walk order (IFD0 is 0)
};

// Positioned reads from a file or a memory block.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Fills `out` from `offset`; fails with a short reason, never reading
  // beyond size().
  virtual std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// The default limit of one value read, far above any text or number field,
// below what a damaged count could ask for.
inline constexpr std::size_t kMaxValueBytes = 1 << 20;

class Exif {
 public:
  // Opens and parses a file. Fails with the I/O error naming `path` when it
  // cannot be opened, and with a plain message holding the reader's reason
  // (no EXIF block, an unrecognised container, a damaged structure).
  static Result<Exif> open(const std::filesystem::path& path, Walk walk = Walk::Metadata);
  // Parses bytes in memory, which the Exif keeps. Fails as open().
  static Result<Exif> from_memory(std::vector<std::uint8_t> bytes, Walk walk = Walk::Metadata);
  // Parses any source (the reader's own tests count its reads).
  static Result<Exif> from_source(std::unique_ptr<Source> source, Walk walk = Walk::Metadata);

  // The field `tag` of directory `ifd`; a tag given twice in one directory
  // counts once, the first.
  const Field* find(std::uint16_t tag, Ifd ifd) const noexcept;
  std::span<const Field> fields() const noexcept { return fields_; }
  // The number of directories of Walk::Images (their fields carry 0 to
  // count - 1); 0 for the other walks.
  std::uint16_t image_directories() const noexcept { return image_directories_; }
  bool little_endian() const noexcept { return little_endian_; }

  // The field's values, read from the file now. Fails on a read error or
  // when the value holds more than `max_bytes` bytes.
  Result<Value> value(const Field& field, std::size_t max_bytes = kMaxValueBytes) const;

 private:
  Exif() = default;
  std::unique_ptr<Source> source_;
  std::vector<Field> fields_;
  bool little_endian_ = true;
  std::uint16_t image_directories_ = 0;
};

// The first value of a Byte, Short or Long field (a Long that does not fit
// in 32 bits cannot occur); none for other types or no values.
std::optional<std::uint32_t> first_unsigned(const Exif& exif, const Field& field);

// A value's display text. Ascii: each string between double quotes, several
// joined by ", "; inside, '"' and '\' get a backslash, bytes 0x20-0x7E stand
// as they are and any other byte is "\x" and two lower-case hex digits.
// Undefined: its bytes escaped the same way, without quotes. Numbers:
// decimal, rationals as "n/d", joined by ", ".
std::string display(const Value& value, Type type);

// An EXIF date "YYYY:MM:DD hh:mm:ss" (bytes after the 19th ignored) as
// seconds since 1970-01-01 00:00:00, the camera's wall clock counted as UTC
// and sub-seconds ignored. Out-of-range fields carry over arithmetically
// (month 13 is January of the next year). Nothing for a blank text (spaces,
// with or without the colons), a short one or any other deviation.
std::optional<std::int64_t> parse_date(std::string_view text) noexcept;

}  // namespace lx_core::exif
