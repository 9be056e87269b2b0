// Folder browsing and creation for the page's folder picker, and the
// active library's source folders.
#pragma once

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// "browse_folder" {"path"}: the folder's listing (the first root when the
// path is absent or empty); "There is no storage to browse on this
// device." without a path and without a root. Needs no library.
Reply browse_folder(Call& call);
// "create_folder" {"parent", "name"}: makes the folder (and missing parents)
// and answers its path; a name that is empty once trimmed, "." or "..", or
// holds a slash or a backslash is refused. Needs no library.
Reply create_folder(Call& call);
// "library_sources": the active library's source folders as texts.
Reply library_sources(Call& call);

}  // namespace quillmere_lib::commands
