#pragma once

namespace quillmere_lib {

// The whole program: start-up, the window and its event loop. Returns the
// process's exit status.
int run(int argc, char** argv);

}  // namespace quillmere_lib
