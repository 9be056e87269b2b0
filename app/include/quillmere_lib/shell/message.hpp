// The text of a call the page posts on its command channel.
#pragma once

#include <string>

#include <jsc/jsc.h>

namespace quillmere_lib::shell {

// A string message's text; a list of strings' pieces joined (a call of many
// megabytes, which the page posts in pieces so as never to join them into
// a second copy there); anything else written as JSON ("null" when it has
// no JSON form).
std::string page_message_text(JSCValue* message);

}  // namespace quillmere_lib::shell
