#include "quillmere_lib/run.hpp"

#include <cstdio>

#include "quillmere_lib/version.hpp"

namespace quillmere_lib {

int run(int /*argc*/, char** /*argv*/) {
  std::printf("%.*s %.*s: the window is not built yet.\n", static_cast<int>(kProductName.size()), kProductName.data(),
              static_cast<int>(kVersion.size()), kVersion.data());
  return 0;
}

}  // namespace quillmere_lib
