// The desktop's trash (freedesktop.org): the home trash under the user's
// data directory, or ".Trash-$uid" at the top of another mount, as GIO
// chooses.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quillmere_lib::trash {

// Moves `path` itself to the trash (a link is trashed, not what it points
// to). The trash's own description of the failure otherwise. GIO reads the
// user's data directory (XDG_DATA_HOME) once per process.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

namespace testing {

using Trasher = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// Replaces move_to_trash for the whole process (empty: the real trash).
void set_trasher(Trasher trasher);

}  // namespace testing
}  // namespace quillmere_lib::trash
