// Carrying a key photograph's edit across its scene.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

struct PropagateOutcomeDto {
  std::vector<std::int64_t> applied;      // received a new edit, in the order written
  std::vector<std::int64_t> hand_edited;  // had a hand edit, overwritten or not
  std::uint64_t rejected = 0;             // skipped as rejects
};

// "propagate_edits" {"keyPhotoId", "overwrite", "myStyle"} (the two flags
// false when absent or null): the plain spread, or with "myStyle" one that
// blends each member's learned style in at half strength. The biased spread
// fails before writing anything when the learned samples cannot be read or
// none of them is reliable.
Reply propagate_edits(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PropagateOutcomeDto> {
  using D = quillmere_lib::commands::PropagateOutcomeDto;
  static constexpr std::string_view name = "PropagateOutcomeDto";
  static constexpr auto fields = std::tuple{
      json::field("applied", &D::applied),
      json::field("hand_edited", &D::hand_edited),
      json::field("rejected", &D::rejected),
  };
};
