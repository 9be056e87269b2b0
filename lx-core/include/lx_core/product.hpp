// Where the application keeps its application-wide data (settings, library
// registry, libraries, stores, models, add-ons) and caches, and the one-time move of
// the folder that earlier releases used under the product's former name.
//
// The base folder is the user's XDG data directory. Without a known home
// folder it is a private folder of the user's in the temporary directory
// ("quillmere-<uid>", mode 0700), never a folder that other users share.
#pragma once

#include <filesystem>
#include <string_view>

#include "lx_core/error.hpp"

namespace lx_core::product {

inline constexpr std::string_view kDataFolderName = "Quillmere";
// The folder name of the releases before the product took its present name.
inline constexpr std::string_view kFormerFolderName = "LxPhoto";

// The data directory: the base folder joined with "Quillmere". Never fails;
// computed afresh on every call. Creates nothing.
std::filesystem::path data_dir();

// The cache directory: the user's XDG cache directory (without a home
// folder, a "cache" folder in the private temporary one) joined with
// "Quillmere". Never fails; creates nothing.
std::filesystem::path cache_dir();

// The former data directory, on the same base.
std::filesystem::path former_data_dir();

// Moves the former data directory into place when it exists and nothing
// exists under the new name. Never fails; the outcome is only logged.
void migrate_former_data_dir();

// Creates the data directory with its parents and answers its path. When
// the base is the temporary fallback, the private folder is created with
// mode 0700, tightened to 0700 when it is ours, and refused when it is not
// a real folder or belongs to another user.
Result<std::filesystem::path> ensure_data_dir();

}  // namespace lx_core::product
