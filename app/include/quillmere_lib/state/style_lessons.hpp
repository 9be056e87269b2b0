// What an export teaches the photographer's style: the seam between the
// export job and the application-wide style store.
//
// Every finished export is a pair of a source photograph and the picture
// made from it with a known edit; the export job stores each as a sample of
// the library's own style session. The store ("style.db") and the pair
// record of a known edit belong to style learning; until they exist the
// application keeps the lessons in memory (lessons_in_memory), behind the
// same three operations the real store will answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/model/edit.hpp"

namespace quillmere_lib::state {

// The inputs of the pair record of a photograph exported with a known edit.
struct KnownEditPair {
  std::string source;                       // the RAW, else the JPEG
  std::string finished;                     // the written file
  std::optional<std::string> sibling_jpeg;  // the camera's JPEG beside a RAW
  lx_core::model::EditParams edit;
  std::uint32_t source_width = 0, source_height = 0;  // upright
  std::uint32_t finished_width = 0, finished_height = 0;
  std::optional<float> asshot_temperature;
  float asshot_tint = 0.0f;
};

// One sample of a style session.
struct StyleLesson {
  std::string source_path;
  std::string finished_path;
  std::vector<std::string> tags;
  std::string record_json;
  float rmse = 0.0f;
  float tone_p01 = 0.0f, tone_p50 = 0.0f, tone_p99 = 0.0f;
  bool reliable = true;
  bool operator==(const StyleLesson&) const = default;
};

class StyleLessons {
 public:
  virtual ~StyleLessons() = default;
  // The session for `source`: the newest one with that source brought up
  // to date, or a new one (always new for an empty source).
  virtual lx_core::Result<std::int64_t> open_session(std::string_view name, std::string_view source, bool elements,
                                                     bool library) = 0;
  // Replaces the session's sample of the same source path.
  virtual lx_core::Result<void> add_library_sample(std::int64_t session, const StyleLesson& sample) = 0;
  // The pair record of a known edit as compact JSON; none when it cannot
  // be written.
  virtual std::optional<std::string> record_json(const KnownEditPair& pair) const = 0;
};

// The lessons kept in memory while no style store exists: sessions and
// samples as the store would keep them, and a record that holds the pair's
// paths, sizes and edit.
class LessonsInMemory final : public StyleLessons {
 public:
  struct Session {
    std::int64_t id = 0;
    std::string name;
    std::string source;
    bool elements = false;
    bool library = false;
  };
  struct Sample {
    std::int64_t session = 0;
    StyleLesson lesson;
  };

  lx_core::Result<std::int64_t> open_session(std::string_view name, std::string_view source, bool elements,
                                             bool library) override;
  lx_core::Result<void> add_library_sample(std::int64_t session, const StyleLesson& sample) override;
  std::optional<std::string> record_json(const KnownEditPair& pair) const override;

  std::vector<Session> sessions() const;
  std::vector<Sample> samples() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  std::vector<Sample> samples_;
};

}  // namespace quillmere_lib::state
