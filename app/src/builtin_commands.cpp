/*
 * Answers a photo request with a plain-text 404 naming the URI, marked no-store so that a later
 * request is asked afresh.
 */
#include "quillmere_lib/builtin_commands.hpp"

namespace quillmere_lib {

void photo_unavailable(const shell::Handle&, shell::SchemeRequest request, shell::Responder respond) {
  respond(shell::SchemeResponse{404,
                                "text/plain",
                                {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}},
                                "no photo service to answer " + request.uri});
}

}  // namespace quillmere_lib
