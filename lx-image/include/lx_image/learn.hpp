// Style learning's record of one pair of a source photograph and the
// finished picture made from it, and the test for RAW file names.
//
// The record's compact JSON is the stored form of every learned pair (the
// style store's samples, a catalogue's older learned pairs). Members are
// written in declaration order; on read the keys may come in any order,
// unknown keys are skipped, and each record is also read from an array of
// its members in declaration order. Every record made here carries fitter
// version kFitterVersion; smaller versions count as stale.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/crop.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_image/error.hpp"
#include "lx_image/learn/geometry.hpp"

namespace lx_image::learn {

inline constexpr std::uint32_t kFitterVersion = 5;

// Registration of the finished frame on the source frame.
struct GeometryRecord {
  std::array<std::uint32_t, 2> source_dims{0, 0};  // developed source, pixels
  std::array<std::uint32_t, 2> final_dims{0, 0};   // finished picture upright, pixels
  std::array<float, 2> dim_ratio{1.0f, 1.0f};      // finished over source, per side
  float baseline = 1.0f;                           // expected source-to-finished scale
  geometry::CropVerdict verdict = geometry::CropVerdict::FullFrame;
  std::optional<lx_core::model::Crop> crop;        // in the source frame's fractions
  float peak_correlation = 0.0f;                   // gradient correlation at the position found
  bool operator==(const GeometryRecord&) const = default;
};

// How well the fitted edit explains the pair.
struct FitRecord {
  float rmse = 0.0f;                   // residual on the 0 ... 255 scale
  std::uint32_t evals = 0;             // evaluations the fit spent
  bool reliable = false;               // exactly when not rejected
  std::optional<std::string> rejected; // why the pair cannot be trusted
  std::uint32_t fitter_version = kFitterVersion;
  bool operator==(const FitRecord&) const = default;
};

struct PairRecord {
  std::string source;                      // the file the edit applies to
  std::string finished;                    // the finished picture
  std::optional<std::string> sibling_jpeg; // the camera's own JPEG beside the source
  GeometryRecord geometry;
  lx_core::model::EditParams fitted_edit;
  lx_core::model::PhotoStats source_stats; // of the frame the edit applies to
  std::optional<std::array<float, 2>> asshot_wb;  // (kelvin, tint)
  FitRecord fit;
  bool operator==(const PairRecord&) const = default;

  // Compact JSON; fails with "path contains invalid UTF-8 characters" for a
  // path that is not UTF-8, or the writer's refusal of a non-finite number.
  std::expected<std::string, lx_core::Error> to_json_bytes() const;
  static std::expected<PairRecord, lx_core::json::JsonError> from_json(std::string_view text);
};

// True when the last component's extension, in any case, is one of the RAW
// formats: cr2 cr3 nef nrw arw raf orf rw2 pef dng srw iiq 3fr.
bool is_raw(const std::filesystem::path& path);

// The record of a photograph exported with a known edit: nothing fitted,
// reliable, baseline and peak correlation 1.
PairRecord record_of_known_edit(std::string_view source, std::string_view finished,
                                std::optional<std::string_view> sibling_jpeg, const lx_core::model::EditParams& edit,
                                std::uint32_t source_width, std::uint32_t source_height, std::uint32_t final_width,
                                std::uint32_t final_height, const lx_core::model::PhotoStats& source_stats,
                                std::optional<std::array<float, 2>> asshot_wb);

}  // namespace lx_image::learn

namespace lx_image::learn::detail {
// The verdict as its name, or read from a one-key object {"name": null}.
struct VerdictCodec {
  static constexpr bool kDirect = false;
  static void write(lx_core::json::Writer& w, geometry::CropVerdict v);
  static lx_core::json::Status read(const lx_core::json::Value& v, geometry::CropVerdict& out);
};
}  // namespace lx_image::learn::detail

template <>
struct lx_core::json::Describe<lx_image::learn::GeometryRecord> {
  using G = lx_image::learn::GeometryRecord;
  static constexpr std::string_view name = "GeometryRecord";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      json::field("source_dims", &G::source_dims).req(),
      json::field("final_dims", &G::final_dims).req(),
      json::field("dim_ratio", &G::dim_ratio).req(),
      json::field("baseline", &G::baseline).req(),
      json::field("verdict", &G::verdict).req().with<lx_image::learn::detail::VerdictCodec>(),
      json::field("crop", &G::crop),
      json::field("peak_correlation", &G::peak_correlation).req(),
  };
};

template <>
struct lx_core::json::Describe<lx_image::learn::FitRecord> {
  using F = lx_image::learn::FitRecord;
  static constexpr std::string_view name = "FitRecord";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      json::field("rmse", &F::rmse).req(),
      json::field("evals", &F::evals).req(),
      json::field("reliable", &F::reliable).req(),
      json::field("rejected", &F::rejected).skip_null(),
      json::field("fitter_version", &F::fitter_version).req(),
  };
};

template <>
struct lx_core::json::Describe<lx_image::learn::PairRecord> {
  using P = lx_image::learn::PairRecord;
  static constexpr std::string_view name = "PairRecord";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      json::field("source", &P::source).req(),
      json::field("finished", &P::finished).req(),
      json::field("sibling_jpeg", &P::sibling_jpeg),
      json::field("geometry", &P::geometry).req(),
      json::field("fitted_edit", &P::fitted_edit).req(),
      json::field("source_stats", &P::source_stats).req(),
      json::field("asshot_wb", &P::asshot_wb),
      json::field("fit", &P::fit).req(),
  };
};
