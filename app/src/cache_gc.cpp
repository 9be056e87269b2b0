/*
 * Keeps a cache folder within a byte limit by deleting its oldest preview files. A pruning
 * measures the folder, collects the files that may go, sorts them by write time and deletes until
 * the total fits. It can run directly, or on a detached thread guarded by a process-wide busy
 * flag: a second start is turned down while one runs, and a waiter sleeps until the flag clears.
 */
#include "quillmere_lib/cache_gc.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/pipeline.hpp"

namespace quillmere_lib::cache_gc {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillmere_lib::cache_gc";
constexpr std::uint64_t kMiB = 1024 * 1024;

// One pruning at a time, process-wide.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  bool busy = false;
};

Running& running() {
  static Running r;
  return r;
}

std::uint64_t mib(std::uint64_t bytes) { return bytes / kMiB; }

}  // namespace

// Links are neither followed nor counted, since symlink_status describes the link itself. A folder
// that cannot be opened gives 0, and an error during the walk ends it with the total reached so
// far.
std::uint64_t dir_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

// Files that belong to no catalogued photograph are never offered, nor are those of a photograph
// that fails any_file_present. dir_bytes still counts them, so a pruning can run out of candidates
// while above its limit.
lx_core::Result<std::vector<Candidate>> candidates(const fs::path& cache_dir, lx_core::catalog::Catalog& catalog) {
  auto photos = catalog.list_photo_files();
  if (!photos) return std::unexpected(std::move(photos.error()));
  std::vector<Candidate> out;
  for (const lx_core::catalog::PhotoFiles& photo : *photos) {
    if (!lx_core::pipeline::any_file_present(photo)) continue;
    for (const fs::path& file : {lx_core::pipeline::thumb_path(cache_dir, photo.id),
                                 lx_core::pipeline::mid_path(cache_dir, photo.id),
                                 lx_core::pipeline::proxy_path(cache_dir, photo.id)}) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(file, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      const std::uintmax_t size = fs::file_size(file, ec);
      if (ec) continue;
      const fs::file_time_type written = fs::last_write_time(file, ec);
      if (ec) continue;
      out.push_back({file, size, written});
    }
  }
  return out;
}

lx_core::Result<Pruned> prune(const fs::path& cache_dir, lx_core::catalog::Catalog& catalog,
                              std::uint64_t limit_bytes) {
  Pruned pruned;
  pruned.before = pruned.after = dir_bytes(cache_dir);
  // A limit of 0 means no limit: the size is reported and nothing is deleted.
  if (limit_bytes == 0 || pruned.before <= limit_bytes) return pruned;
  auto found = candidates(cache_dir, catalog);
  if (!found) return std::unexpected(std::move(found.error()));
  // Oldest first; equal times in catalogue order, so the outcome does not
  // depend on the sort.
  std::stable_sort(found->begin(), found->end(),
                   [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
  for (const Candidate& c : *found) {
    if (pruned.after <= limit_bytes) break;
    std::error_code ec;
    // remove answers false without an error when the file is already gone, so only real deletions
    // are counted as freed.
    if (!fs::remove(c.path, ec) || ec) continue;
    ++pruned.files;
    pruned.freed += c.bytes;
    // The file may have changed since the folder was measured, so the subtraction is capped: 500
    // bytes left and a 600-byte file give 0, not a wrapped huge number.
    pruned.after -= std::min(pruned.after, c.bytes);
  }
  if (pruned.files > 0) {
    lx_core::log::info(kTarget, "pruned the disk cache {}: {} files ({} MB) deleted, {} MB of {} MB allowed in use",
                       lx_core::paths::display(cache_dir), pruned.files, mib(pruned.freed), mib(pruned.after),
                       mib(limit_bytes));
  }
  return pruned;
}

bool start_pruning(fs::path cache_dir, std::shared_ptr<lx_core::catalog::Catalog> catalog,
                   std::uint64_t limit_bytes) {
  Running& r = running();
  {
    // Testing and setting the flag under one lock keeps two callers from both seeing it clear.
    std::lock_guard lock(r.mutex);
    if (r.busy) return false;
    r.busy = true;
  }
  // The detached thread outlives this call, so it owns its path and shares ownership of the
  // catalogue.
  auto body = [cache_dir = std::move(cache_dir), catalog = std::move(catalog), limit_bytes] {
    // An exception that left the thread's function would end the process.
    try {
      if (auto done = prune(cache_dir, *catalog, limit_bytes); !done)
        lx_core::log::warn(kTarget, "could not prune the disk cache {}: {}", lx_core::paths::display(cache_dir),
                           done.error().to_string());
    } catch (const std::exception& e) {
      lx_core::log::error(kTarget, "pruning the disk cache failed: {}", e.what());
    }
    Running& r = running();
    {
      std::lock_guard lock(r.mutex);
      r.busy = false;
    }
    r.ended.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    lx_core::log::warn(kTarget, "could not start pruning the disk cache: {}", e.what());
    std::lock_guard lock(r.mutex);
    r.busy = false;
    return false;
  }
  return true;
}

void wait_for_pruning() {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  r.ended.wait(lock, [&] { return !r.busy; });
}

}  // namespace quillmere_lib::cache_gc
