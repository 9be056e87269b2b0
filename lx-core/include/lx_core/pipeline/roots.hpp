// Scan roots of a library: reducing a list of folders to its outermost
// ones, and finding the folder under which a stored photo was ingested.
// Paths are compared component by component (see lx_core/paths.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lx_core::pipeline {

// The folders of `roots` that lie inside no other (a folder lies inside
// itself, so duplicates go), in path order: component by component, each
// name byte by byte, a folder before the folders inside it. Lists of fewer
// than two paths come back unchanged. Never fails.
std::vector<std::filesystem::path> minimal_roots(std::span<const std::filesystem::path> roots);

// The scan root under which `file` was ingested with `pair_key`: the
// file's folder, gone up once per component of the key's folder part (the
// text before its last "/"). Nothing when the file has no folder or the
// key has more folder components than the file has parents. For
// /photos/2024/trip/day1/IMG_1.CR3 with the key trip/day1/img_1 it is
// /photos/2024.
std::optional<std::filesystem::path> ingest_root(const std::filesystem::path& file, std::string_view pair_key);

}  // namespace lx_core::pipeline
