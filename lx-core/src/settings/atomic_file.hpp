// Whole-file replacement: the bytes go to a temporary file beside the
// target, are flushed to the disk, and the temporary file is renamed over
// the target. Readers and a crash at any point see either the old file or
// the new one, never a mix.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "lx_core/error.hpp"

namespace lx_core::settings::detail {

// Points at which a test can make the write fail or stop the process.
enum class WriteStep { Opened, HalfWritten, Written, Synced };

// Called at each step; a non-zero errno fails the write there as if the
// system call had failed with it. Process-wide; empty means none.
using WriteProbe = std::function<int(WriteStep)>;
void set_write_probe(WriteProbe probe);

// Replaces `path` with `bytes`. The target keeps its permission bits when
// it exists. Errors name `path`.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lx_core::settings::detail
