// What one export does: format and encoder choices, size, watermark,
// metadata and upscaling. Plain values, copied whole; the settings hold one
// under "export" and one per preset, every other user works on its own copy.
//
// JSON form: every member in declaration order under its own key, nested
// records as objects, enumerations as their spelling. Readers also take a
// positional array, an enumeration as {"spelling": null}, and "corner" as an
// older name of the watermark's "placement".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/settings/codec.hpp"

namespace lx_core::settings {

// Settings files hold the spelling from EnumNames below, never the number, so the enumerators may
// be reordered, but a new one needs its own row there.
enum class ExportFormat : std::uint8_t { Jpeg, Png, Tiff, Webp };
// Standard is 4:2:0, Full is 4:4:4.
enum class ChromaSampling : std::uint8_t { Standard, Full };
// PNG is lossless, so the choice trades encoding time against file size and leaves the pixels
// alone.
enum class PngCompression : std::uint8_t { Fast, Default, Best };
// LZW and Deflate are both lossless: the choice changes the file's size, not the picture.
enum class TiffCompression : std::uint8_t { None, Lzw, Deflate };
enum class Placement : std::uint8_t {
  TopLeft,
  TopCenter,
  TopRight,
  CenterLeft,
  Center,
  CenterRight,
  BottomLeft,
  BottomCenter,
  BottomRight,
};

// Sizes are percentages of the long edge, so the mark keeps its proportion at every export size:
// on a picture 4000 pixels long the defaults give a mark 200 pixels wide, 100 pixels from the
// edges.
struct Watermark {
  bool enabled = false;
  std::string path;  // image file of the mark
  Placement placement = Placement::BottomRight;
  float width_pct = 5.0f;     // of the exported picture's long edge
  float opacity_pct = 70.0f;  // 100 is opaque
  float margin_pct = 2.5f;    // from the edges, of the long edge

  Watermark clone() const { return *this; }
  static std::expected<Watermark, json::JsonError> from_json_value(const json::Value& value);
  // Compares member by member, so a new member takes part by itself. Floats compare exactly, and a
  // NaN makes a record unequal even to its own copy.
  bool operator==(const Watermark&) const = default;
};

// These initialisers are also what a reader gives for a missing key, so changing one changes the
// meaning of every stored record that lacks that key.
struct ExportMetadata {
  bool keep_exif = true;
  bool strip_gps = false;
  std::string creator;
  std::string copyright;
  std::string title;
  std::string description;
  bool keywords = false;
  bool rating = true;

  bool operator==(const ExportMetadata&) const = default;
};

// The encoder choices of all formats stand side by side, so changing `format` leaves the values
// set for the others in place.
struct ExportOptions {
  ExportFormat format = ExportFormat::Jpeg;
  // AppSettings::export_quality takes the place of exactly this value, so the default here and
  // that rule have to change together.
  std::uint8_t jpeg_quality = 95;
  ChromaSampling jpeg_chroma = ChromaSampling::Standard;
  PngCompression png_compression = PngCompression::Default;
  TiffCompression tiff_compression = TiffCompression::Lzw;
  std::uint32_t long_edge = 0;  // pixels; 0 keeps the full size
  Watermark watermark;
  ExportMetadata metadata;
  // Kept apart from the factor, so switching upscaling off does not lose the chosen `upscale` or
  // model.
  bool upscale_on = false;
  float upscale = 2.0f;  // factor
  std::string upscale_model;

  ExportOptions clone() const { return *this; }
  static std::expected<ExportOptions, json::JsonError> from_json_value(const json::Value& value);
  // Every member, in declaration order; fails only on a non-finite float.
  std::expected<json::Value, json::JsonError> to_json_value() const;
  bool operator==(const ExportOptions&) const = default;
};

}  // namespace lx_core::settings

// The spellings are a stored format, matched exactly: "JPEG" is refused, and renaming one makes
// files that hold the old spelling fail to read. A refusal lists the names in the order of this
// table.
template <>
struct lx_core::json::EnumNames<lx_core::settings::ExportFormat> {
  using E = lx_core::settings::ExportFormat;
  static constexpr std::array values{
      std::pair{E::Jpeg, std::string_view("jpeg")},
      std::pair{E::Png, std::string_view("png")},
      std::pair{E::Tiff, std::string_view("tiff")},
      std::pair{E::Webp, std::string_view("webp")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::settings::ChromaSampling> {
  using E = lx_core::settings::ChromaSampling;
  static constexpr std::array values{
      std::pair{E::Standard, std::string_view("standard")},
      std::pair{E::Full, std::string_view("full")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::settings::PngCompression> {
  using E = lx_core::settings::PngCompression;
  static constexpr std::array values{
      std::pair{E::Fast, std::string_view("fast")},
      std::pair{E::Default, std::string_view("default")},
      std::pair{E::Best, std::string_view("best")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::settings::TiffCompression> {
  using E = lx_core::settings::TiffCompression;
  static constexpr std::array values{
      std::pair{E::None, std::string_view("none")},
      std::pair{E::Lzw, std::string_view("lzw")},
      std::pair{E::Deflate, std::string_view("deflate")},
  };
};

template <>
struct lx_core::json::EnumNames<lx_core::settings::Placement> {
  using E = lx_core::settings::Placement;
  static constexpr std::array values{
      std::pair{E::TopLeft, std::string_view("top-left")},
      std::pair{E::TopCenter, std::string_view("top-center")},
      std::pair{E::TopRight, std::string_view("top-right")},
      std::pair{E::CenterLeft, std::string_view("center-left")},
      std::pair{E::Center, std::string_view("center")},
      std::pair{E::CenterRight, std::string_view("center-right")},
      std::pair{E::BottomLeft, std::string_view("bottom-left")},
      std::pair{E::BottomCenter, std::string_view("bottom-center")},
      std::pair{E::BottomRight, std::string_view("bottom-right")},
  };
};

// The enumerations' codecs accept the one-member object form.
template <>
struct lx_core::json::Codec<lx_core::settings::ExportFormat>
    : lx_core::settings::codec::UnitVariant<lx_core::settings::ExportFormat> {};
// Reads "full" and {"full": null} alike. An object with no member or with several fails, as does
// {"full": 1}, since the value has to be null.
template <>
struct lx_core::json::Codec<lx_core::settings::ChromaSampling>
    : lx_core::settings::codec::UnitVariant<lx_core::settings::ChromaSampling> {};
template <>
struct lx_core::json::Codec<lx_core::settings::PngCompression>
    : lx_core::settings::codec::UnitVariant<lx_core::settings::PngCompression> {};
template <>
struct lx_core::json::Codec<lx_core::settings::TiffCompression>
    : lx_core::settings::codec::UnitVariant<lx_core::settings::TiffCompression> {};
template <>
struct lx_core::json::Codec<lx_core::settings::Placement>
    : lx_core::settings::codec::UnitVariant<lx_core::settings::Placement> {};

// The order of the fields is also the order of the positional form: [true, "mark.png", "center"]
// sets the first three members and leaves 5, 70 and 2.5 for the rest, while seven elements fail as
// too long. The older key "corner" matters only in the object form, because an array is read by
// index alone.
template <>
struct lx_core::json::Describe<lx_core::settings::Watermark> {
  using R = lx_core::settings::Watermark;
  // Appears in error texts, as in "struct Watermark".
  static constexpr std::string_view name = "Watermark";
  static constexpr auto fields = std::tuple{
      json::field("enabled", &R::enabled),
      json::field("path", &R::path),
      json::field("placement", &R::placement).also("corner"),
      json::field("width_pct", &R::width_pct),
      json::field("opacity_pct", &R::opacity_pct),
      json::field("margin_pct", &R::margin_pct),
  };
};
// This specialisation has to be declared before anything instantiates the codec of a Watermark,
// which is why the nested records come before ExportOptions, and the enumerations before both.
template <>
struct lx_core::json::Codec<lx_core::settings::Watermark>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::Watermark> {};

// Add new members at the end, here and in the struct: one inserted before "creator" would shift
// every later element of a positional array onto the wrong member.
template <>
struct lx_core::json::Describe<lx_core::settings::ExportMetadata> {
  using R = lx_core::settings::ExportMetadata;
  static constexpr std::string_view name = "ExportMetadata";
  static constexpr auto fields = std::tuple{
      json::field("keep_exif", &R::keep_exif),
      json::field("strip_gps", &R::strip_gps),
      json::field("creator", &R::creator),
      json::field("copyright", &R::copyright),
      json::field("title", &R::title),
      json::field("description", &R::description),
      json::field("keywords", &R::keywords),
      json::field("rating", &R::rating),
  };
};
// Reading fills a temporary and moves it out only on success, so a failure leaves the caller's
// record as it was.
template <>
struct lx_core::json::Codec<lx_core::settings::ExportMetadata>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::ExportMetadata> {};

// Nested records take either form too, whichever form the outer one has: ["png", 90] sets the
// format and the JPEG quality and keeps the other defaults, and the seventh element may itself be
// an array for the watermark.
template <>
struct lx_core::json::Describe<lx_core::settings::ExportOptions> {
  using R = lx_core::settings::ExportOptions;
  static constexpr std::string_view name = "ExportOptions";
  static constexpr auto fields = std::tuple{
      json::field("format", &R::format),
      json::field("jpeg_quality", &R::jpeg_quality),
      json::field("jpeg_chroma", &R::jpeg_chroma),
      json::field("png_compression", &R::png_compression),
      json::field("tiff_compression", &R::tiff_compression),
      json::field("long_edge", &R::long_edge),
      json::field("watermark", &R::watermark),
      json::field("metadata", &R::metadata),
      json::field("upscale_on", &R::upscale_on),
      json::field("upscale", &R::upscale),
      json::field("upscale_model", &R::upscale_model),
  };
};
// A fault in a nested member fails the whole record: an unknown placement in the watermark means
// no export options are read at all, not options with a default watermark.
template <>
struct lx_core::json::Codec<lx_core::settings::ExportOptions>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::ExportOptions> {};

