// A photograph as the library knows it apart from its edit: its files, EXIF
// facts, preview and analysis results, faces and grade.
//
// Photo itself has no JSON form (commands write chosen fields under keys
// of their own); PhotoStats, QualityMetrics, FaceRect with EyeState, and
// Grade have, as stored columns and command members.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/stored.hpp"

namespace lx_core::grade {
struct ScoreConfig;
struct QualityScore;
}  // namespace lx_core::grade

namespace lx_core::model {

// The EXIF facts, each none when the file does not give it.
struct ExifMeta {
  std::optional<std::int64_t> captured_at;  // integer seconds, camera wall clock
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> iso;
  std::optional<float> shutter;         // seconds
  std::optional<float> aperture;        // f-number
  std::optional<float> focal_mm;
  std::optional<float> exposure_bias;   // EV
  std::optional<float> wb_temp_asshot;  // kelvin
  std::optional<float> wb_tint_asshot;

  // The exposure value at ISO 100, log2(N² / t) − log2(ISO / 100), in
  // 32-bit arithmetic. None unless aperture, shutter and ISO are all above
  // 0 and the result is finite (an aperture of 0 would give −∞).
  std::optional<float> ev100() const noexcept;
  // The light the frame let in, in stops, as merges and brackets compare
  // frames: log2(t × ISO ÷ N²) when shutter, aperture and ISO are all above
  // 0 (the larger, the brighter the frame), else the exposure bias. Only
  // differences between frames mean anything. None when neither is known.
  std::optional<float> exposure() const noexcept;

  bool operator==(const ExifMeta&) const = default;
};

// Luminance statistics of a preview, linear light, 0 black .. 1 white.
struct PhotoStats {
  float p01 = 0.0f;
  float p50 = 0.0f;
  float p99 = 0.0f;
  std::array<float, 3> mean_rgb{0.0f, 0.0f, 0.0f};
  bool operator==(const PhotoStats&) const = default;
};

// The analysis's image-quality measures. The default is the neutral
// measure, also the value of every member missing on read.
struct QualityMetrics {
  float subject_sharpness = 0.0f;
  float resolved_detail = 0.0f;
  float focus_on_subject = 1.0f;
  float clipped_highlights = 0.0f;
  float clipped_shadows = 0.0f;
  float tonal_range = 0.0f;
  float median_luma = 0.0f;
  float colorfulness = 0.0f;
  float subject_x = 0.5f;
  float subject_y = 0.5f;
  float edge_contact = 0.0f;
  float blur_direction = 0.0f;
  float tilt_deg = 0.0f;
  float tilt_confidence = 0.0f;
  float subject_scale = 0.0f;
  std::uint32_t face_count = 0;
  float face_area = 0.0f;
  float face_focus = 0.0f;
  bool operator==(const QualityMetrics&) const = default;
};

struct EyeState {
  float blink = 0.0f;  // mean of both eyes, 0 open .. 1 shut
  float open = 0.0f;   // mean lid gap over eye width
  bool operator==(const EyeState&) const = default;
};

// One face, its box in fractions of the upright photograph.
struct FaceRect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float score = 0.0f;
  std::optional<EyeState> eyes;  // key left out of the text when none
  bool operator==(const FaceRect&) const = default;
};

enum class Grade : std::uint8_t { Reject = 0, Poor = 1, Good = 2, Perfect = 3 };

inline constexpr std::uint8_t grade_number(Grade g) noexcept { return static_cast<std::uint8_t>(g); }
// The catalogue's reading of a stored grade: 0..3 their grade, any other
// number Good.
inline constexpr Grade grade_from_stored(std::int64_t n) noexcept {
  return n >= 0 && n <= 3 ? static_cast<Grade>(n) : Grade::Good;
}

// Bits of Photo::ingest_state.
inline constexpr std::uint32_t kIngestExif = 1;
inline constexpr std::uint32_t kIngestPreview = 2;
inline constexpr std::uint32_t kIngestAnalysed = 4;

// A photograph's own name, as its file spells it: the stem (the name
// without its last extension) of its RAW file, else of its JPEG file, case
// kept, bytes that are not UTF-8 replaced by U+FFFD; empty when neither
// path ends in a name. What people are shown and what exports are named
// by; the pair key, whose stem is lower-cased, only tells photographs apart.
std::string own_name(const std::optional<std::string>& raw_path, const std::optional<std::string>& jpeg_path);

// One photograph of a library, as one row of the catalogue fills it.
struct Photo {
  std::int64_t id = 0;
  std::optional<std::string> raw_path;
  std::optional<std::string> jpeg_path;
  std::string pair_key;
  ExifMeta exif;
  std::uint32_t width = 0;   // upright, as the previews were built; 0 before
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;         // EXIF code still to apply
  std::uint16_t source_orientation = 0;  // the source file's code
  std::optional<PhotoStats> stats;
  std::optional<std::vector<float>> embedding;
  std::optional<std::vector<float>> structure;
  std::optional<float> sharpness;  // whole frame, at the preview's size
  std::optional<float> aesthetic;  // model score when measured, else a substitute
  bool aesthetic_measured = true;
  std::optional<QualityMetrics> quality;
  std::vector<FaceRect> faces;
  std::uint32_t ingest_state = 0;  // kIngest* bits

  // Hands the photograph's measurements to grade::score: the aesthetic
  // value only when measured, the pixel count only when both sides are
  // above 0, and returns its result unchanged.
  grade::QualityScore quality_score(const grade::ScoreConfig& config) const;

  // own_name of its two paths.
  std::string name() const { return own_name(raw_path, jpeg_path); }

  bool operator==(const Photo&) const = default;
};

}  // namespace lx_core::model

namespace lx_core::json {

template <>
struct Describe<model::PhotoStats> {
  using R = model::PhotoStats;
  static constexpr std::string_view name = "PhotoStats";
  static constexpr auto fields = std::tuple{
      field("p01", &R::p01).req(),
      field("p50", &R::p50).req(),
      field("p99", &R::p99).req(),
      field("mean_rgb", &R::mean_rgb).req(),
  };
};

template <>
struct Describe<model::QualityMetrics> {
  using R = model::QualityMetrics;
  static constexpr std::string_view name = "QualityMetrics";
  static constexpr auto fields = std::tuple{
      field("subject_sharpness", &R::subject_sharpness),
      field("resolved_detail", &R::resolved_detail),
      field("focus_on_subject", &R::focus_on_subject),
      field("clipped_highlights", &R::clipped_highlights),
      field("clipped_shadows", &R::clipped_shadows),
      field("tonal_range", &R::tonal_range),
      field("median_luma", &R::median_luma),
      field("colorfulness", &R::colorfulness),
      field("subject_x", &R::subject_x),
      field("subject_y", &R::subject_y),
      field("edge_contact", &R::edge_contact),
      field("blur_direction", &R::blur_direction),
      field("tilt_deg", &R::tilt_deg),
      field("tilt_confidence", &R::tilt_confidence),
      field("subject_scale", &R::subject_scale),
      field("face_count", &R::face_count),
      field("face_area", &R::face_area),
      field("face_focus", &R::face_focus),
  };
};

template <>
struct Describe<model::EyeState> {
  using R = model::EyeState;
  static constexpr std::string_view name = "EyeState";
  static constexpr auto fields = std::tuple{field("blink", &R::blink).req(), field("open", &R::open).req()};
};

template <>
struct Describe<model::FaceRect> {
  using R = model::FaceRect;
  static constexpr std::string_view name = "FaceRect";
  static constexpr auto fields = std::tuple{
      field("x", &R::x).req(),
      field("y", &R::y).req(),
      field("w", &R::w).req(),
      field("h", &R::h).req(),
      field("score", &R::score).req(),
      field("eyes", &R::eyes).skip_null(),
  };
};

template <>
struct EnumNames<model::Grade> {
  static constexpr std::array values{
      std::pair{model::Grade::Reject, std::string_view("reject")},
      std::pair{model::Grade::Poor, std::string_view("poor")},
      std::pair{model::Grade::Good, std::string_view("good")},
      std::pair{model::Grade::Perfect, std::string_view("perfect")},
  };
};

}  // namespace lx_core::json
