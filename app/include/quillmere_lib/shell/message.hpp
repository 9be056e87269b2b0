// The text of a call the page posts on its command channel.
#pragma once

#include <string>

#include <jsc/jsc.h>

namespace quillmere_lib::shell {

// A string message's text; a list of pieces joined (a call of many
// megabytes, which the page posts in pieces so as never to join them into
// a second copy there), each a string or a map written out from what the
// page posts in its place ({"ids", "runs", "texts"}: each id of a list with
// the text of its key, the keys as runs); anything else, or a list with a
// piece that is neither, written as JSON ("null" when it has no JSON form).
std::string page_message_text(JSCValue* message);

}  // namespace quillmere_lib::shell
