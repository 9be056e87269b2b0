// The organiser's work as the page reads and uses it: bursts, scenes and
// exposure brackets,
// the spread of photo scores, album slices, and a fresh organising run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/catalog/records.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/slice.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

enum class GroupKind : std::uint8_t { Burst, Scene, Bracket };

// One group of get_groups' reply; the catalogue's parent group is left out.
struct GroupDto {
  std::int64_t id = 0;  // a made-up one-photo scene carries the photo's id negated
  GroupKind kind = GroupKind::Scene;
  std::optional<std::int64_t> key_photo_id;
  std::vector<std::int64_t> members;  // in the organiser's rank order
  bool operator==(const GroupDto&) const = default;
};

// The candidates of an album slice, in photo order: every photo (of
// `only`, when given) that is not graded reject and has an embedding, its
// score under its own score configuration, pinned into the band of a
// hand-set grade (perfect at least max(P, G), good between G and max(P, G),
// poor at most G; P and G the configuration's thresholds), and the position
// of the first scene in `scenes` holding it (0 for none). Pure.
std::vector<lx_core::slice::SliceItem> slice_candidates(std::span<const lx_core::model::Photo> photos,
                                                        std::span<const lx_core::model::Verdict> verdicts,
                                                        std::span<const lx_core::model::Group> scenes,
                                                        const lx_core::organize::OrganizeConfig& organize,
                                                        const std::optional<std::vector<std::int64_t>>& only);

// "get_groups" {"kind": "burst", "scene" or "bracket"}: the stored groups of
// that kind by id; scenes fall back to one scene per photo while there are
// none. A bracket's members are in capture order.
Reply get_groups(Call& call);
// "quality_scores": the score total of every photo that has an aesthetic
// value and is not graded reject, in photo order.
Reply quality_scores(Call& call);
// "compute_slice" {"n", "lambda", "candidates"?}: photo ids in pick order.
Reply compute_slice(Call& call);
// "reorganize": copies the hand-set grades into the grade store, then runs
// the organiser over the library inside the call (no job, no progress) and
// answers null when it is done.
Reply reorganize(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::EnumNames<quillmere_lib::commands::GroupKind> {
  static constexpr std::array values{
      std::pair{quillmere_lib::commands::GroupKind::Burst, std::string_view("burst")},
      std::pair{quillmere_lib::commands::GroupKind::Scene, std::string_view("scene")},
      std::pair{quillmere_lib::commands::GroupKind::Bracket, std::string_view("bracket")},
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::GroupDto> {
  using D = quillmere_lib::commands::GroupDto;
  static constexpr std::string_view name = "GroupDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("kind", &D::kind),
      json::field("key_photo_id", &D::key_photo_id),
      json::field("members", &D::members),
  };
};
