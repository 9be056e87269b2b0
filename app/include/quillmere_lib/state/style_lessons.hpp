// What an export teaches the photographer's style: the seam between the
// export job and the application-wide style store.
//
// Every finished export is a pair of a source photograph and the picture
// made from it with a known edit; the export job stores each as a sample of
// the library's own style session in "style.db" (StoreLessons), or through
// whatever a test puts in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/style_store.hpp"

namespace quillmere_lib::state {

// The inputs of the pair record of a photograph exported with a known edit.
struct KnownEditPair {
  std::string source;                       // the RAW, else the JPEG
  std::string finished;                     // the written file
  std::optional<std::string> sibling_jpeg;  // the camera's JPEG beside a RAW
  lx_core::model::EditParams edit;
  std::uint32_t source_width = 0, source_height = 0;  // upright
  std::uint32_t finished_width = 0, finished_height = 0;
  lx_core::model::PhotoStats source_stats;  // the photograph's stored tones
  std::optional<float> asshot_temperature;
  float asshot_tint = 0.0f;
};

// One sample of a style session.
using StyleLesson = lx_core::style_store::NewSample;

class StyleLessons {
 public:
  virtual ~StyleLessons() = default;
  // The session for `source`: the newest one with that source brought up
  // to date, or a new one (always new for an empty source).
  virtual lx_core::Result<std::int64_t> open_session(std::string_view name, std::string_view source, bool elements,
                                                     bool library) = 0;
  // Each sample in order replaces the session's sample of the same source
  // path, all in one transaction (StyleStore::add_library_samples).
  virtual lx_core::Result<std::vector<lx_core::Result<void>>> add_library_samples(
      std::int64_t session, std::span<const StyleLesson> samples) = 0;
  // The pair record of a known edit as compact JSON; none when it cannot
  // be written.
  virtual std::optional<std::string> record_json(const KnownEditPair& pair) const = 0;
};

// The lessons stored in the style store.
class StoreLessons final : public StyleLessons {
 public:
  explicit StoreLessons(std::shared_ptr<lx_core::style_store::StyleStore> store) : store_(std::move(store)) {}
  lx_core::Result<std::int64_t> open_session(std::string_view name, std::string_view source, bool elements,
                                             bool library) override;
  lx_core::Result<std::vector<lx_core::Result<void>>> add_library_samples(
      std::int64_t session, std::span<const StyleLesson> samples) override;
  std::optional<std::string> record_json(const KnownEditPair& pair) const override;

 private:
  std::shared_ptr<lx_core::style_store::StyleStore> store_;
};

}  // namespace quillmere_lib::state
