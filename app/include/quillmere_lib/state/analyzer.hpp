// The analyser every library's pipeline measures with: a slot holding the
// current model analyser, swapped whole when the models are reloaded.
//
// Design note. The slot is a shared pointer behind a read-write lock.
// Every call takes the read lock only long enough to copy the pointer and
// then works on that analyser with no lock held, so a reload never waits
// for running analyses, and an analyser (with its models) lives on until
// the last call that took it has finished. A reload replaces the pointer
// under the write lock; calls made after it see the new models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lx_core/traits/analyzer.hpp"
#include "lx_ml/analyzer.hpp"

namespace quillmere_lib::state {

class SwappableAnalyzer final : public lx_core::traits::Analyzer {
 public:
  explicit SwappableAnalyzer(std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> current);

  // The analyser in the slot now.
  std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> current() const;
  // Puts `next` in the slot; calls already running keep the one they took.
  void replace(std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> next);

  lx_core::Result<lx_core::traits::Analysis> analyze(const std::filesystem::path& image) const override;
  // 1 when the current analyser reads eyes, else 0.
  std::uint32_t eyes_version() const override;
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(
      const std::filesystem::path& image) const override {
    return detect_faces(image);
  }

  // The current analyser's faces of the image (nullopt without a detector).
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> detect_faces(
      const std::filesystem::path& image) const;
  // The current analyser embeds with the model-free fallback.
  bool using_fallback() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> current_;
};

}  // namespace quillmere_lib::state
