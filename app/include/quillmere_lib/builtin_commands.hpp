// The shell's own commands, answered by the application's dispatcher beside
// the others (bound in commands/bind.cpp): interface_painted, system_report,
// dev_log and dev_log_clear.
#pragma once

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

// "interface_painted": shows the windows, the page having painted its first
// screen. Takes the running shell, a managed shell::Handle.
commands::Reply interface_painted(commands::Call& call);
// "system_report": the start-up findings.
commands::Reply system_report(commands::Call& call);
// "dev_log": the developer log's records after the sequence number "after".
commands::Reply dev_log(commands::Call& call);
// "dev_log_clear".
commands::Reply dev_log_clear(commands::Call& call);

// The "photo" scheme before the image service exists: 404, text/plain.
void photo_unavailable(const shell::Handle& app, shell::SchemeRequest request, shell::Responder respond);

}  // namespace quillmere_lib
