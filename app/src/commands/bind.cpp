// The one place where built command bodies meet their names.
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/library.hpp"

namespace quillmere_lib::commands {

void bind_commands(Dispatcher& d) {
  d.bind("supported_extensions", supported_extensions);
}

}  // namespace quillmere_lib::commands
