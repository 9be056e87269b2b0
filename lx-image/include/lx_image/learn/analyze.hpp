// One pair of a source photograph and its finished picture turned into a
// learning record: loading both frames, placing the finished picture on
// the source frame, and fitting the edit between them.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "lx_image/camera_look.hpp"
#include "lx_image/error.hpp"
#include "lx_image/image.hpp"
#include "lx_image/learn.hpp"
#include "lx_image/learn/fit.hpp"

namespace lx_image::learn {

struct LoadedPair {
  std::optional<camera_look::LookLut> look;  // fitted from the camera's rendering of a RAW
  std::filesystem::path source;
  std::filesystem::path finished;
  RgbImage source_frame;    // developed, upright
  RgbImage finished_frame;  // decoded, upright
  std::optional<std::filesystem::path> sibling_jpeg;
  std::optional<std::array<float, 2>> asshot_wb;  // (kelvin, tint)
};

// Least gradient correlation of a finished picture that matches its frame.
inline constexpr float kLeastCorrelation = 0.55f;
// Largest residual (of 255) a global edit may leave.
inline constexpr float kLargestResidual = 15.0f;

// Reads both files: the source developed by this system's RAW develop (with
// the camera's look fitted from its own rendering), the finished picture
// decoded; both upright.
Result<LoadedPair> load_pair(const std::filesystem::path& source, const std::filesystem::path& finished,
                             const std::optional<std::filesystem::path>& sibling);

// The record of the pair; never fails: every problem found becomes the
// record's rejection reason. A residual that is not finite is rejected and
// stored as the largest finite float, so every record can be written and
// read back.
PairRecord analyze(const LoadedPair& pair, float baseline, const ElementFinder* finder, const Cancelled& cancelled,
                   const FitOptions& options);

}  // namespace lx_image::learn
