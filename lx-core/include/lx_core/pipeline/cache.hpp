// The library's cache folder: where each derived file of a photograph lives.
//
// Every derived file can be made again from the source files and may be
// deleted at any time. The path functions only compose paths: they read
// and create nothing. Files are replaced whole through replace_file, so a
// reader (the image service, the analyser) never sees half a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "lx_core/error.hpp"
#include "lx_core/files.hpp"

namespace lx_core::pipeline {

// cache/proxy/{id}.jpg: the working preview the analysis reads.
std::filesystem::path proxy_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// cache/mid/{id}.jpg: the mid-size preview.
std::filesystem::path mid_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// cache/thumb/{id}.jpg: the grid thumbnail.
std::filesystem::path thumb_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// cache/depth-v1/{id}.png: the cached depth map.
std::filesystem::path depth_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// cache/labels/{id}.json: the cached segmentation label map.
std::filesystem::path labels_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// cache/clothing-v6/{id}.png: the cached clothing map.
std::filesystem::path clothing_path(const std::filesystem::path& cache_dir, std::int64_t photo_id);

// All six, in the order proxy, thumb, mid, labels, clothing, depth.
std::array<std::filesystem::path, 6> cache_paths(const std::filesystem::path& cache_dir, std::int64_t photo_id);

// Removes the three preview files (proxy, mid-size, thumbnail) of a photo
// whose previews could not be built, so that no reader goes on showing
// what the catalogue no longer calls its preview. Missing files are fine.
void remove_previews(const std::filesystem::path& cache_dir, std::int64_t photo_id);

// Derived files are replaced whole, without a flush: they can always be
// made again.
using files::replace_file;

}  // namespace lx_core::pipeline
