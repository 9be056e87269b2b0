// The shell's own commands, answered by the application's dispatcher beside
// the others: interface_painted, system_report, dev_log and dev_log_clear.
#pragma once

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

// Binds the four bodies; `app` is the running shell.
void bind_shell_commands(commands::Dispatcher& dispatcher, shell::Handle app);

// The "photo" scheme before the image service exists: 404, text/plain.
void photo_unavailable(const shell::Handle& app, shell::SchemeRequest request, shell::Responder respond);

}  // namespace quillmere_lib
