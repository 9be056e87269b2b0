// The records the catalogue reads and writes besides photos and edits:
// verdicts, groups, keywords and learned pairs. They belong with the model
// records and live in lx_core::model; they are kept here until the model
// headers carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/model/photo.hpp"

namespace lx_core::model {

// One photograph's grade and who gave it.
struct Verdict {
  std::int64_t photo_id = 0;
  Grade grade = Grade::Good;
  bool by_user = false;  // set by hand
  std::optional<std::string> reason;
  bool operator==(const Verdict&) const = default;
};

// Group kinds as stored.
inline constexpr std::uint8_t kGroupBurst = 0;
inline constexpr std::uint8_t kGroupScene = 1;
inline constexpr std::uint8_t kGroupBracket = 2;  // frames a bracket apart, to be merged

// One scene, burst or exposure bracket.
struct Group {
  std::int64_t id = 0;
  std::uint8_t kind = kGroupScene;
  std::optional<std::int64_t> key_photo_id;
  std::optional<std::int64_t> parent_group_id;
  std::vector<std::int64_t> members;  // in rank order
  bool operator==(const Group&) const = default;
};

// Who found a keyword; the catalogue stores Local as 0 and Cloud as 1.
enum class TagSource : std::uint8_t { Local = 0, Cloud = 1 };

inline constexpr TagSource tag_source_from_stored(std::int64_t n) noexcept {
  return n == 1 ? TagSource::Cloud : TagSource::Local;
}

// One keyword of a photograph.
struct Tag {
  std::int64_t photo_id = 0;
  std::string tag;
  float confidence = 0.0f;
  TagSource source = TagSource::Local;
  bool operator==(const Tag&) const = default;
};

// One learned RAW-to-finished pair of an older catalogue.
struct LearnedPair {
  std::int64_t id = 0;
  std::string source_path;
  std::string finished_path;
  bool reliable = false;
  float rmse = 0.0f;
  std::string record_json;  // opaque to the catalogue
  std::int64_t learned_at = 0;
  bool operator==(const LearnedPair&) const = default;
};

}  // namespace lx_core::model
