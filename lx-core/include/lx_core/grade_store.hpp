// The grade store, "grades.db" in the data directory: one lesson per
// hand-set grade of every library, and what taste learning makes of them.
//
// Design note.
// - One process-wide store, set at most once by `init` at start-up; when
//   the file cannot be opened it stays unset for the life of the process and
//   every caller skips its grade-store step (`store()` answers null).
// - One table, grade_calls, keyed by (library, photo_key): a newer lesson
//   replaces the older one whole. The store is derived from the catalogues'
//   hand-set grades and may always be rebuilt from them.
// - A mutex per store is held for one operation; nothing calls out under it.
// - Every successful write raises an in-memory change counter. `learned`
//   answers from its last result while neither the counter nor the base
//   configuration changed; the fit itself runs outside every lock.
// - Learning needs at least 60 usable lessons (hand-set Poor, Good or
//   Perfect with a breakdown that reads); weights and offsets are only
//   offered when they place held-out grades in their bands more often than
//   the score without them. How the fit works: lx-core/src/organize/DESIGN.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/catalog/records.hpp"
#include "lx_core/error.hpp"
#include "lx_core/grade.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::catalog {
class Catalog;
}

namespace lx_core::grade_store {

// The file name of the store in the data directory.
inline constexpr std::string_view kFileName = "grades.db";
// Usable lessons that learning needs before it adds anything to a score.
inline constexpr std::size_t kMinCalls = 60;

// One lesson: a hand-set grade beside what the application said of the photo.
struct NewCall {
  std::string library;
  std::string photo_key;
  float score = 0.0f;                     // total under the base configuration
  std::optional<model::Grade> auto_grade; // column `auto`
  model::Grade user = model::Grade::Good;
  std::string breakdown_json;             // the QualityScore, compact JSON
  std::vector<std::string> tags;
  std::vector<float> embedding;
  bool operator==(const NewCall&) const = default;
};

// A lesson as stored, with the time it was recorded.
struct StoredCall {
  NewCall call;
  std::int64_t at = 0;  // seconds since the Unix epoch
  bool operator==(const StoredCall&) const = default;
};

// One learned kind of photograph, as the report shows it.
struct LearnedKind {
  std::vector<std::string> tags;  // the tags that set the kind apart, most telling first
  std::uint32_t calls = 0;        // grades of this kind
  std::vector<float> centroid;
  grade::ScoreWeights weights = grade::kUnitWeights;
  float agreement = 0.0f;         // held-out share the kind's weights place right
  float agreement_before = 0.0f;  // the same share for the application's score
  bool operator==(const LearnedKind&) const = default;
};

struct LearnedWeights {
  grade::ScoreWeights general = grade::kUnitWeights;
  std::vector<LearnedKind> kinds;  // empty: one overall set
  std::uint32_t calls = 0;         // grades the fit used
  float agreement = 0.0f;          // held-out share under the learned weights
  float agreement_before = 0.0f;   // the same grades under the application's score
  bool operator==(const LearnedWeights&) const = default;
};

struct LearnedOffsets {
  std::vector<organize::OffsetAnchor> anchors;
  float least = 0.0f;    // most negative anchor offset
  float most = 0.0f;     // largest anchor offset
  float typical = 0.0f;  // median size of the offsets that held-out photos got, where not nil
  std::uint32_t calls = 0;
  float agreement = 0.0f;         // held-out share with the offsets
  float agreement_before = 0.0f;  // the same without them
  std::uint32_t anchor_count() const { return static_cast<std::uint32_t>(anchors.size()); }
  bool operator==(const LearnedOffsets&) const = default;
};

// What taste learning found; at least one part is present.
struct Learned {
  std::optional<LearnedWeights> weights;
  std::optional<LearnedOffsets> offsets;
  bool operator==(const Learned&) const = default;
};

class GradeStore {
 public:
  // Opens or creates the store file and its table.
  static Result<std::unique_ptr<GradeStore>> open(const std::filesystem::path& file);

  GradeStore(const GradeStore&) = delete;
  GradeStore& operator=(const GradeStore&) = delete;

  // Inserts or replaces the lesson of (library, photo_key), stamped now.
  Result<void> record(const NewCall& call);
  // Brings many lessons on record in one transaction: new ones and changed
  // ones are written and stamped now; one equal to its stored lesson is left
  // as it is, time included, so a sync that finds nothing new leaves the
  // store, its change counter and what it has learned alone. Answers how
  // many are on record; on failure nothing is written.
  Result<std::size_t> record_all(std::span<const NewCall> calls);
  // Deletes the lesson of one photo of one library.
  Result<void> forget(std::string_view library, std::string_view photo_key);
  // Moves the lessons of one library from each pair's first key to its
  // second (one transaction); a lesson already under the second key gives
  // way. Answers the number moved.
  Result<std::uint64_t> rekey(std::string_view library,
                              std::span<const std::pair<std::string, std::string>> keys);
  // Deletes every lesson of one library; answers the number deleted.
  Result<std::uint64_t> forget_library(std::string_view library);
  // Deletes every lesson of every library; answers the number deleted.
  Result<std::uint64_t> clear();
  // Lessons of all libraries.
  Result<std::int64_t> count() const;
  // Every lesson, by library then photo key.
  Result<std::vector<StoredCall>> calls() const;

  // Raised by every write that changed the store.
  std::uint64_t generation() const;

  // What the lessons teach under `base` (see `learned` below), answered from
  // the last result while the store and `base` are unchanged.
  std::optional<Learned> learned(const grade::ScoreConfig& base);

 private:
  explicit GradeStore(sqlite::Connection db) : db_(std::move(db)) {}

  mutable std::mutex mutex_;
  sqlite::Connection db_;
  std::uint64_t generation_ = 1;

  std::mutex cache_mutex_;
  struct Cache {
    std::uint64_t generation = 0;
    grade::ScoreConfig base;
    std::optional<Learned> result;
  };
  std::optional<Cache> cache_;
};

// Opens "grades.db" in `data_dir` as the process-wide store, once. When it
// cannot, logs "no grade store at {}: {}" (path, error) at warning level and
// the store stays unset. Calls after the store is set change nothing.
void init(const std::filesystem::path& data_dir);

// The process-wide store, or null when it is not open.
GradeStore* store();

// For tests: makes `replacement` (null: no store open) the process-wide
// store for the guard's life, then puts the previous one back. A store the
// guard was given, or one that `init` opened meanwhile, is closed when the
// guard ends. Not for use while other threads reach the store.
class ScopedStore {
 public:
  explicit ScopedStore(std::unique_ptr<GradeStore> replacement = nullptr);
  ~ScopedStore();
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  GradeStore* previous_;
};

// One lesson: the photograph's score under `config` (as
// Photo::quality_score), the automatic grade of that total, the score as
// compact JSON (empty text when it cannot be written), the tags and the
// embedding (empty when none), keyed by its pair key.
NewCall lesson(std::string_view library, const model::Photo& photo, model::Grade user, std::vector<std::string> tags,
               const grade::ScoreConfig& config);

// Lessons from one library's hand-set grades: the `lesson` of each photo,
// in the order given, that the user graded and that has an aesthetic value,
// with its tags from `tags` (by photo id). Empty when no verdict was set by
// the user.
std::vector<NewCall> calls_from_library(std::string_view library, std::span<const model::Photo> photos,
                                        std::span<const model::Verdict> verdicts,
                                        const std::map<std::int64_t, std::vector<std::string>>& tags,
                                        const grade::ScoreConfig& config);

// Moves `library`'s lessons in `store` to the keys the catalogue's one-time
// key move gave its photographs graded by hand (catalog::kRekeyedGradesKey),
// then marks them followed ("[]"), so it happens once. Nothing to follow,
// or a value that does not read, does nothing. On failure nothing is
// marked, and the next call tries again.
Result<void> follow_rekeyed_grades(GradeStore& store, catalog::Catalog& catalog, std::string_view library);

// What the process-wide store has learned under `base`; nothing when the
// store is not open, cannot be read, or there is nothing to learn from.
std::optional<Learned> learned(const grade::ScoreConfig& base);

// The learning itself over a list of lessons: pure and deterministic
// (lesson order does not matter). `learned` runs it over the store.
std::optional<Learned> learn(std::span<const StoredCall> calls, const grade::ScoreConfig& base);

}  // namespace lx_core::grade_store
