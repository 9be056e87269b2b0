/*
 * Forwards analysis calls to an analyser that can be exchanged while calls are running. A call
 * takes its own handle under a shared lock and works without the lock, so a slow analysis never
 * delays a replacement.
 */
#include "quillmere_lib/state/analyzer.hpp"

#include <mutex>

namespace quillmere_lib::state {

// A null analyser becomes a default one here and replace ignores null, so current_ can be called
// without a check.
SwappableAnalyzer::SwappableAnalyzer(std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> current)
    : current_(current ? std::move(current) : std::make_shared<const lx_ml::analyzer::MlAnalyzer>()) {}

std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> SwappableAnalyzer::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void SwappableAnalyzer::replace(std::shared_ptr<const lx_ml::analyzer::MlAnalyzer> next) {
  if (!next) return;
  std::unique_lock lock(mutex_);
  current_.swap(next);
  lock.unlock();
  // The previous analyser is released here, outside the lock, unless a
  // running call still holds it.
}

lx_core::Result<lx_core::traits::Analysis> SwappableAnalyzer::analyze(const std::filesystem::path& image) const {
  return current()->analyze(image);
}

std::uint32_t SwappableAnalyzer::eyes_version() const { return current()->eyes_version(); }

lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> SwappableAnalyzer::detect_faces(
    const std::filesystem::path& image) const {
  return current()->detect_faces(image);
}

bool SwappableAnalyzer::using_fallback() const { return current()->using_fallback(); }

}  // namespace quillmere_lib::state
