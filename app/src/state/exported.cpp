/*
 * Keeps one result per job id behind a mutex; a later put replaces the earlier result, and get
 * hands out a copy.
 */
#include "quillmere_lib/state/exported.hpp"

namespace quillmere_lib::state {

void ExportedFiles::put(std::uint64_t job_id, Exported exported) {
  std::lock_guard lock(mutex_);
  table_[job_id] = std::move(exported);
}

std::optional<Exported> ExportedFiles::get(std::uint64_t job_id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(job_id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillmere_lib::state
