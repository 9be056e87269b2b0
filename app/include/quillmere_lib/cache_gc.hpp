// The on-disk cache of derived images: how large it is, what may go, and
// the pruning that keeps it within the "disk_cache_mb" setting.
//
// Only the three preview files of a photograph (thumb, mid, proxy) may be
// pruned, and only while one of the photograph's source files can be
// reached: the image service makes them again on demand from the source.
// Label, clothing and depth maps, and the previews of photographs on a
// drive that is not attached, are never touched.
//
// Pruning policy: when the limit is above 0 and the tree under the cache
// folder is larger, candidates are deleted oldest first (by the time they
// were last written) until the tree fits. One pruning runs at a time in the
// process; a request made while one runs is dropped (the running one will
// have done the work). Each pruning that deleted something logs one info
// line under "quillmere_lib::cache_gc".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/error.hpp"

namespace quillmere_lib::cache_gc {

// The total size in bytes of the regular files in `folder`'s tree (links
// are not followed); 0 when the folder is missing. Entries that cannot be
// read are skipped.
std::uint64_t dir_bytes(const std::filesystem::path& folder);

struct Candidate {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::filesystem::file_time_type written;
};

// The cache files pruning may delete, in the catalogue's photo order: the
// thumb, mid and proxy files that exist of every photograph one of whose
// source files is present.
lx_core::Result<std::vector<Candidate>> candidates(const std::filesystem::path& cache_dir,
                                                   lx_core::catalog::Catalog& catalog);

struct Pruned {
  std::uint64_t before = 0;   // bytes of the tree before
  std::uint64_t after = 0;    // bytes of the tree after
  std::uint64_t files = 0;    // files deleted
  std::uint64_t freed = 0;    // bytes they held
};

// Prunes `cache_dir` down to `limit_bytes` now, on this thread (0: no
// limit, nothing deleted). Fails only when the catalogue cannot be listed.
lx_core::Result<Pruned> prune(const std::filesystem::path& cache_dir, lx_core::catalog::Catalog& catalog,
                              std::uint64_t limit_bytes);

// Starts prune() on a thread of its own and returns at once; false (and
// nothing started) while another pruning runs.
bool start_pruning(std::filesystem::path cache_dir, std::shared_ptr<lx_core::catalog::Catalog> catalog,
                   std::uint64_t limit_bytes);

// Waits until no pruning runs.
void wait_for_pruning();

}  // namespace quillmere_lib::cache_gc
