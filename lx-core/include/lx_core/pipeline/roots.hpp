// Scan roots of a library: reducing a list of folders to its outermost
// ones.
// Paths are compared component by component (see lx_core/paths.hpp).
#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace lx_core::pipeline {

// The folders of `roots` that lie inside no other (a folder lies inside
// itself, so duplicates go), in path order: component by component, each
// name byte by byte, a folder before the folders inside it. Lists of fewer
// than two paths come back unchanged. Never fails.
std::vector<std::filesystem::path> minimal_roots(std::span<const std::filesystem::path> roots);

}  // namespace lx_core::pipeline
