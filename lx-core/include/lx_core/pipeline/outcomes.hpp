// What the pipeline's library-wide operations answer: scene propagation,
// missing files and the relocation check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_core/propagate.hpp"

namespace lx_core::pipeline {

// What scene propagation did, members in scene order.
struct PropagateOutcome {
  std::vector<std::int64_t> applied;      // received a propagated edit
  std::vector<std::int64_t> hand_edited;  // had a hand-made edit before, replaced or not
  std::uint64_t rejected = 0;             // skipped for a reject verdict
  bool operator==(const PropagateOutcome&) const = default;
};

// The style the photographer's learned samples suggest for a photo, if any.
using StyleBias = std::function<std::optional<propagate::StyleDelta>(const model::Photo&)>;

struct MissingFolder {
  std::filesystem::path path;
  std::uint64_t photos = 0;
  bool operator==(const MissingFolder&) const = default;
};

struct MissingFiles {
  std::vector<std::int64_t> photos;    // in the catalogue's file-listing order
  std::vector<MissingFolder> folders;  // by path, component by component
  bool operator==(const MissingFiles&) const = default;
};

struct RelocationCheck {
  std::uint64_t photos = 0;   // with at least one stored file under the old folder
  std::uint64_t found = 0;    // files present under the new folder
  std::uint64_t missing = 0;  // files absent there
  bool operator==(const RelocationCheck&) const = default;
};

}  // namespace lx_core::pipeline
