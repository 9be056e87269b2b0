// A small command table behind the dispatcher seam, so the page runs before
// the application state and its dispatcher exist: list_libraries (the
// default library), interface_painted, system_report, dev_log and
// dev_log_clear. Every other name is answered "Command {name} not found".
#pragma once

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

shell::Dispatcher builtin_dispatcher(shell::Handle app);

// The "photo" scheme before the image service exists: 404, text/plain.
void photo_unavailable(const shell::Handle& app, shell::SchemeRequest request, shell::Responder respond);

}  // namespace quillmere_lib
