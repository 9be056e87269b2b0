// The layout from the time when there was one library: its catalogue
// ("catalog.db" with its "-wal" and "-shm" files) and its "cache" lay
// directly in the data directory. On the first start after that time they
// become the library "default", in libraries/default.
#pragma once

#include <filesystem>

#include "lx_core/error.hpp"

namespace quillmere_lib::state {

// Moves the old layout into libraries/default, unless the data directory
// holds no "catalog.db" or the default library already has one (then
// nothing moves and nothing is logged). A piece that is absent is skipped.
//
// The catalogue and its write-ahead files move together or not at all: a
// catalogue opened without the write-ahead file that belongs to it has lost
// every transaction still in that file. So the catalogue itself moves last
// (a start cut short leaves it where it was, and the next start finishes the
// move, finding the pieces already moved in their new place); no rename
// replaces anything; and when a rename fails, every piece already in the
// new folder goes back, a WARN line says why and the error is answered, so
// the old layout stays whole and the next start tries again.
lx_core::Result<void> migrate_single_library_layout(const std::filesystem::path& data_dir);
}  // namespace quillmere_lib::state
