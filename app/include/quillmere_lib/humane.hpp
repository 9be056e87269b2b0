// The wording of failures for the photographer.
//
// Library operations fail with short phrases naming the cause ("io error on
// {path}: Permission denied", "database error: database is locked", "job
// cancelled"). The page shows one sentence instead; this is where those
// sentences live, so each is written once.
#pragma once

#include <string>
#include <string_view>

namespace quillmere_lib::humane {

// A sentence for the user when `raw` names a low-level cause it knows (a
// missing file or folder, a refused permission, a full or read-only disk,
// too many open files, a folder where a file was expected, a locked, busy,
// damaged or read-only catalogue, a disk input/output error, a cancelled
// job); otherwise `raw` unchanged. Never fails.
std::string humanise(std::string_view raw);

}  // namespace quillmere_lib::humane
