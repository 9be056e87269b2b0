#include "quillmere_lib/state/single_library.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <ranges>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/log.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using lx_core::error::Error;

constexpr std::string_view kTarget = "quillmere_lib::state";

// In the order they move: the catalogue last, so that as long as it is in
// the data directory the move is not done and a later start goes on with it.
constexpr std::array<std::string_view, 4> kPieces{"cache", "catalog.db-shm", "catalog.db-wal", "catalog.db"};

// Whether anything is called `path` (a dangling link counts).
bool present(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

lx_core::Result<void> migrate_single_library_layout(const fs::path& data_dir) {
  if (!present(data_dir / "catalog.db")) return {};
  const fs::path target = data_dir / "libraries" / "default";
  if (present(target / "catalog.db")) return {};
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return {};  // the default library's own opening says what is wrong with the folder

  for (const std::string_view name : kPieces) {
    const fs::path from = data_dir / name;
    if (!present(from)) continue;
    const int err = lx_core::files::move_without_replacing(from, target / name);
    if (err == 0) continue;

    // Back with everything the move has put into the new folder, by this
    // start or by one cut short: a piece there without the catalogue is
    // one of ours.
    for (const std::string_view back : kPieces | std::views::reverse) {
      if (!present(target / back) || present(data_dir / back)) continue;
      if (const int undo = lx_core::files::move_without_replacing(target / back, data_dir / back))
        lx_core::log::error(kTarget, "could not put {} back into {}: {}", (target / back).string(), data_dir.string(),
                            std::strerror(undo));
    }
    const std::string why = fmt::format("{} could not be moved into {}: {}", from.string(), target.string(),
                                        std::strerror(err));
    lx_core::log::warn(kTarget, "the single-library layout stays as it was, {}", why);
    return lx_core::error::fail(Error::message(
        fmt::format("the library of the former single-library layout could not be moved into place: {}", why)));
  }
  lx_core::log::info(kTarget, "migrated single-library layout into {}", target.string());
  return {};
}

}  // namespace quillmere_lib::state
