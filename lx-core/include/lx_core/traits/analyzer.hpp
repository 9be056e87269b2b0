// The analyser the pipeline measures photographs with. The model library
// implements it, the application wraps that in an analyser whose model set
// can be swapped, and hands the wrapper to every pipeline. The core knows
// only this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/traits.hpp"

namespace lx_core::traits {

// Shared by many threads: every operation must be safe to call concurrently.
class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // Analyses one photograph from its preview file.
  virtual Result<Analysis> analyze(const std::filesystem::path& image) const = 0;
  // How many photographs the analyser prefers at once. The pipeline does
  // not consult it.
  virtual std::uint32_t batch_hint() const { return 1; }
  // 1: call analyze for one photograph at a time. Anything else: the
  // pipeline may call it for many photographs at once on the data-parallel
  // pool.
  virtual std::uint32_t concurrency() const { return 0; }
  // The version of the eye readings analyze and faces produce now; 0 when
  // the analyser reads no eyes.
  virtual std::uint32_t eyes_version() const = 0;
  // The faces in the image with their eye readings, possibly none; nullopt
  // when the analyser has no face detector; an error when the image cannot
  // be read or decoded.
  virtual Result<std::optional<std::vector<model::FaceRect>>> faces(const std::filesystem::path& image) const = 0;
};

}  // namespace lx_core::traits
