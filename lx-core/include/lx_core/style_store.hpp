// The style store, "style.db" in the data directory: what style learning
// learned, shared by every library.
//
// Design note.
// - Sessions: one per taught folder (found again by its source folder),
//   one per library teaching itself through its exports, one per import of
//   a library's older learned pairs (an empty source folder: always new).
//   Samples: one per pair of files across the whole store (UNIQUE on the two
//   paths); adding a pair another session holds moves it there, same id.
// - `enabled` is not a soft delete: a switched-off session keeps its rows
//   and only stops being read by `read_samples(true)`.
// - Opening runs, in order: the schema script, the column migrations, the
//   dial-range extensions (each in one transaction with its marker in
//   style_meta, so an interruption never leaves a record divided twice), and
//   the removal of sessions without samples.
// - One connection behind one mutex, held for the whole of each operation;
//   nothing calls out under it. `add_library_sample` runs its delete and its
//   insert in one transaction under the lock, so a failed insert cannot lose
//   the earlier sample; `add_library_samples` does the same for many in one
//   transaction, a savepoint each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::style_store {

inline constexpr std::string_view kFileName = "style.db";

// What a caller hands in to add a sample.
struct NewSample {
  std::string source_path;
  std::string finished_path;
  std::vector<std::string> tags;
  std::string record_json;
  float rmse = 0.0f;
  float tone_p01 = 0.0f, tone_p50 = 0.0f, tone_p99 = 0.0f;
  bool reliable = false;
  bool operator==(const NewSample&) const = default;
};

// One row of style_samples as read back.
struct StyleSample {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::string source_path;
  std::string finished_path;
  bool reliable = false;
  float rmse = 0.0f;
  std::vector<std::string> tags;
  float tone_p01 = 0.0f, tone_p50 = 0.0f, tone_p99 = 0.0f;
  std::string record_json;
  bool operator==(const StyleSample&) const = default;
};

// One session with figures over all its samples, enabled or not.
struct StyleSession {
  std::int64_t id = 0;
  std::string name;
  std::string source_dir;
  std::int64_t learned_at = 0;   // seconds since the Unix epoch
  std::size_t pairs = 0;         // its samples
  std::size_t reliable = 0;      // its reliable samples
  float median_rmse = 0.0f;      // upper median over the reliable samples; 0 for none
  std::vector<std::string> tags; // at most 6, most common first
  bool elements = true;
  bool enabled = true;
  bool library = false;
  bool operator==(const StyleSession&) const = default;
};

class StyleStore {
 public:
  // Creates `dir` with its parents, opens or creates "style.db" in it and
  // brings it up to date.
  static Result<std::unique_ptr<StyleStore>> open(const std::filesystem::path& dir);

  // The session of `source_dir` re-stamped (name, now, elements, library;
  // enabled kept), or a new one; an empty `source_dir` always makes a new one.
  Result<std::int64_t> open_session(std::string_view name, std::string_view source_dir, bool elements,
                                    bool library);
  // Inserts, or moves the row of the same two paths here with the new figures.
  Result<void> add_sample(std::int64_t session_id, const NewSample& sample);
  // Replaces the session's samples of the same source path.
  Result<void> add_library_sample(std::int64_t session_id, const NewSample& sample);
  // add_library_sample for each of `samples` in order, all in one
  // transaction, each whole or not at all: what one fails leaves the
  // others. Each one's outcome in order; failing whole only when the
  // transaction could not begin or commit.
  Result<std::vector<Result<void>>> add_library_samples(std::int64_t session_id, std::span<const NewSample> samples);
  // By session id descending, then id ascending; with `enabled_only` only
  // the samples of enabled sessions. Fails whole on one unreadable row.
  Result<std::vector<StyleSample>> read_samples(bool enabled_only) const;
  // Newest learned first, ties by higher id.
  Result<std::vector<StyleSession>> sessions() const;
  // Reliable samples of every session, enabled or not.
  Result<std::int64_t> count_reliable() const;
  Result<void> delete_sample(std::int64_t id);
  Result<void> delete_session(std::int64_t id);
  Result<void> set_session_enabled(std::int64_t id, bool enabled);
  // Every session and sample; the migration markers stay.
  Result<void> clear();

  // The one-time dial-range extensions over the samples' records; how many
  // ran. Each runs in one transaction with its marker.
  static Result<int> extend_dials(const sqlite::Connection& db);
  // Whether style_sessions has the column `name`.
  static Result<bool> has_column(const sqlite::Connection& db, std::string_view name);

 private:
  explicit StyleStore(sqlite::Connection db) : db_(std::move(db)) {}
  static Result<std::unique_ptr<StyleStore>> init(sqlite::Connection db);
  Result<std::vector<StyleSample>> read_samples_locked(bool enabled_only) const;
  Result<void> upsert_locked(std::int64_t session_id, const NewSample& sample);
  // The session's earlier sample of the same source replaced by this one.
  Result<void> replace_library_sample_locked(std::int64_t session_id, const NewSample& sample);

  mutable std::mutex mutex_;
  sqlite::Connection db_;
};

// The stored tags text as keywords: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_tags(std::string_view text);
// At most `n` keywords by how often they occur, ties in byte order.
std::vector<std::string> common_tags(std::span<const std::string> tags, std::size_t n);

// ---- choosing samples for a photograph ---------------------------------

// The photograph to be styled.
struct StyleTarget {
  std::vector<std::string> tags;
  float p01 = 0.01f, p50 = 0.2f, p99 = 0.9f;
};

struct StyleChoice {
  std::vector<std::int64_t> sample_ids;   // best first, at most 12
  std::vector<std::string> matched_tags;  // at most 4; empty in a fallback
  std::vector<float> weights;             // one per id, each in [0.05, 1]
  bool fallback = false;                  // chosen by tones alone
  bool operator==(const StyleChoice&) const = default;
};

// The Jaccard index of the two keyword sets; 0 when either is empty.
float tag_similarity(std::span<const std::string> a, std::span<const std::string> b);
// Ranks the reliable samples against `target` by keywords, else by tones.
StyleChoice choose(std::span<const StyleSample> samples, const StyleTarget& target);
// Which of `tags` some reliable sample carries (covered) and which none does.
std::pair<std::vector<std::string>, std::vector<std::string>> coverage(std::span<const StyleSample> samples,
                                                                       std::span<const std::string> tags);

}  // namespace lx_core::style_store
