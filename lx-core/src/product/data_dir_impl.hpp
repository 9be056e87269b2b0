// The data directory's rules over an explicit environment, so that tests
// can give any home, XDG folder, temporary folder and user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lx_core/error.hpp"

namespace lx_core::product::detail {

struct Environment {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // the home folder, from HOME or the user database
  std::optional<std::string> tmpdir;         // TMPDIR
  uid_t uid = 0;
  std::optional<std::string> xdg_cache_home = std::nullopt;  // XDG_CACHE_HOME
};

Environment current_environment();

struct Base {
  std::filesystem::path path;
  bool private_fallback = false;  // no home: a per-user folder in the temporary directory
};

Base base_dir(const Environment& env);

// The base of the cache directory: XDG_CACHE_HOME, else ~/.cache, else a
// "cache" folder inside the private temporary folder of base_dir.
Base cache_base_dir(const Environment& env);

// Makes `folder` a private folder of `uid`: created with mode 0700 when
// missing, tightened to 0700 when it is uid's, refused otherwise.
Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t uid);

Result<std::filesystem::path> ensure_data_dir(const Environment& env);

// The move itself, between two given paths.
void migrate(const std::filesystem::path& former, const std::filesystem::path& now);

}  // namespace lx_core::product::detail
