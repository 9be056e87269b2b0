// What the shell answers before the application state exists.
#pragma once

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

// The "photo" scheme before the image service exists: 404, text/plain.
void photo_unavailable(const shell::Handle& app, shell::SchemeRequest request, shell::Responder respond);

}  // namespace quillmere_lib
