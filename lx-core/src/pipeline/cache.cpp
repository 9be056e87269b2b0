/*
 * Maps a photo's id to the places of its files in the cache folder, one subfolder per kind of
 * file, so id 12 has its proxy at proxy/12.jpg. The path functions only build names and do not
 * look whether a file exists.
 */
#include "lx_core/pipeline/cache.hpp"

#include <string>

#include <fmt/format.h>

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

fs::path in(const fs::path& cache_dir, const char* folder, std::int64_t id, const char* ext) {
  return cache_dir / folder / fmt::format("{}{}", id, ext);
}

}  // namespace

fs::path proxy_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "proxy", id, ".jpg"); }
fs::path mid_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "mid", id, ".jpg"); }
fs::path thumb_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "thumb", id, ".jpg"); }
fs::path depth_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "depth-v1", id, ".png"); }
fs::path labels_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "labels", id, ".json"); }
fs::path clothing_path(const fs::path& cache_dir, std::int64_t id) {
  return in(cache_dir, "clothing-v6", id, ".png");
}

std::array<fs::path, 6> cache_paths(const fs::path& cache_dir, std::int64_t id) {
  return {proxy_path(cache_dir, id),  thumb_path(cache_dir, id),    mid_path(cache_dir, id),
          labels_path(cache_dir, id), clothing_path(cache_dir, id), depth_path(cache_dir, id)};
}

// Leaves the labels, clothing and depth files of the photo in place.
void remove_previews(const fs::path& cache_dir, std::int64_t id) {
  for (const fs::path& file : {proxy_path(cache_dir, id), mid_path(cache_dir, id), thumb_path(cache_dir, id)}) {
    // With an error code, remove does not throw on a file system error, so a file that cannot be
    // removed does not keep the loop from the next one.
    std::error_code ec;
    fs::remove(file, ec);
  }
}

}  // namespace lx_core::pipeline
