// The derived settings with their outside inputs passed in: the grade
// store's learning, the Pictures and home folders, the store to save to.
// The AppSettings members call these with the process-wide ones.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/grade_store.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/store.hpp"

namespace lx_core::settings::detail {

using Learner = std::function<std::optional<grade_store::Learned>(const grade::ScoreConfig&)>;

organize::OrganizeConfig organize_cfg_with(const AppSettings& s, const Learner& learner);

std::optional<std::string> export_start_dir_with(const AppSettings& s,
                                                 const std::optional<std::filesystem::path>& pictures,
                                                 const std::optional<std::filesystem::path>& home);

// The user's Pictures folder as the XDG user-dirs file names it; nothing
// when the file or the entry is missing.
std::optional<std::filesystem::path> xdg_pictures_dir();
std::optional<std::filesystem::path> home_dir();

Result<void> remember_export_dir_in(Store& store, std::string_view folder);

}  // namespace lx_core::settings::detail
