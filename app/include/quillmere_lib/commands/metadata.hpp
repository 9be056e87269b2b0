// Everything the catalogue knows about one photograph, in one record: its
// files and their sizes, EXIF facts, measures, score with its breakdown,
// grade and ingest progress. Read by the photo details and the edit panel;
// the merge dialog reads the few facts it needs of many photographs at
// once (frame_facts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/grade.hpp"
#include "lx_core/model/photo.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// The reply of photo_metadata, written with its fields in this order.
struct PhotoMetaDto {
  std::int64_t id = 0;
  std::string pair_key;                 // identity only: its stem is lower-cased
  std::string name;                     // the photograph's own name (model::own_name)
  std::optional<std::string> raw_path;  // as text, invalid UTF-8 replaced
  std::optional<std::string> jpeg_path;
  std::optional<std::uint64_t> raw_bytes;  // what the file system reports now; none when it cannot
  std::optional<std::uint64_t> jpeg_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float megapixels = 0.0f;  // width x height / 1,000,000, unrounded
  std::uint16_t orientation = 1;
  std::uint16_t source_orientation = 0;
  std::optional<std::int64_t> captured_at;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> iso;
  std::optional<float> shutter_s;
  std::optional<float> aperture;
  std::optional<float> focal_mm;
  std::optional<float> exposure_bias;
  std::optional<float> wb_temp_asshot;
  std::optional<float> wb_tint_asshot;
  std::optional<float> ev100;
  std::optional<float> sharpness;
  std::optional<float> aesthetic;
  bool aesthetic_measured = true;
  std::optional<lx_core::model::QualityMetrics> quality;
  lx_core::grade::QualityScore quality_score;  // under the score configuration the organiser would use
  std::optional<float> p01;
  std::optional<float> p50;
  std::optional<float> p99;
  std::optional<std::array<float, 3>> mean_rgb;
  std::optional<lx_core::model::Grade> grade;  // the verdict's, else the automatic grade once analysed
  bool graded_by_user = false;
  std::optional<std::string> verdict_reason;
  std::optional<std::uint64_t> embedding_dim;
  std::uint32_t ingest_state = 0;
  // ExifMeta::exposure: what the merge dialog reads a bracket from, so the
  // page and the organiser judge exposures alike.
  std::optional<float> exposure;

  bool operator==(const PhotoMetaDto&) const = default;
};

// "photo_metadata" {"photoId"}: the photo's PhotoMetaDto. Refused with "no
// such photo" when no photo has the id. The file sizes are read after the
// catalogue reads, without holding its lock.
Reply photo_metadata(Call& call);

// The reply of frame_facts: what the merge dialog reads of its frames, as
// columns, entry k of each being one photograph, in the order the ids were
// asked (ids that name no photograph left out). Columns rather than a
// record per frame: a selection can hold tens of thousands of frames, and
// a full record is some 1.5 KB of reply text a frame, and about as much
// again once the page has parsed it.
struct FrameFactsDto {
  std::vector<std::int64_t> id;
  std::vector<std::optional<std::int64_t>> captured_at;
  std::vector<std::string> pair_key;
  std::vector<std::uint16_t> orientation;
  std::vector<std::uint32_t> width;  // stored, as photo_metadata answers them
  std::vector<std::uint32_t> height;
  std::vector<std::optional<float>> exposure;  // ExifMeta::exposure

  bool operator==(const FrameFactsDto&) const = default;
};

// The most ids one frame_facts call takes: a larger set is asked in turn,
// so that no one reply grows with the selection.
inline constexpr std::size_t kMostFrameFacts = 20000;

// "frame_facts" {"photoIds"}: the FrameFactsDto of those photographs, read
// in chunks (Catalog::each_frame). Refused when the list is longer than
// kMostFrameFacts or holds an id below 1.
Reply frame_facts(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PhotoMetaDto> {
  using D = quillmere_lib::commands::PhotoMetaDto;
  static constexpr std::string_view name = "PhotoMetaDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("pair_key", &D::pair_key),
      json::field("name", &D::name),
      json::field("raw_path", &D::raw_path),
      json::field("jpeg_path", &D::jpeg_path),
      json::field("raw_bytes", &D::raw_bytes),
      json::field("jpeg_bytes", &D::jpeg_bytes),
      json::field("width", &D::width),
      json::field("height", &D::height),
      json::field("megapixels", &D::megapixels),
      json::field("orientation", &D::orientation),
      json::field("source_orientation", &D::source_orientation),
      json::field("captured_at", &D::captured_at),
      json::field("camera", &D::camera),
      json::field("lens", &D::lens),
      json::field("iso", &D::iso),
      json::field("shutter_s", &D::shutter_s),
      json::field("aperture", &D::aperture),
      json::field("focal_mm", &D::focal_mm),
      json::field("exposure_bias", &D::exposure_bias),
      json::field("wb_temp_asshot", &D::wb_temp_asshot),
      json::field("wb_tint_asshot", &D::wb_tint_asshot),
      json::field("ev100", &D::ev100),
      json::field("sharpness", &D::sharpness),
      json::field("aesthetic", &D::aesthetic),
      json::field("aesthetic_measured", &D::aesthetic_measured),
      json::field("quality", &D::quality),
      json::field("quality_score", &D::quality_score),
      json::field("p01", &D::p01),
      json::field("p50", &D::p50),
      json::field("p99", &D::p99),
      json::field("mean_rgb", &D::mean_rgb),
      json::field("grade", &D::grade),
      json::field("graded_by_user", &D::graded_by_user),
      json::field("verdict_reason", &D::verdict_reason),
      json::field("embedding_dim", &D::embedding_dim),
      json::field("ingest_state", &D::ingest_state),
      json::field("exposure", &D::exposure),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::FrameFactsDto> {
  using D = quillmere_lib::commands::FrameFactsDto;
  static constexpr std::string_view name = "FrameFactsDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("captured_at", &D::captured_at),
      json::field("pair_key", &D::pair_key),
      json::field("orientation", &D::orientation),
      json::field("width", &D::width),
      json::field("height", &D::height),
      json::field("exposure", &D::exposure),
  };
};
