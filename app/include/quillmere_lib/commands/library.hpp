// Commands on the library registry.
#pragma once

#include <array>
#include <string_view>

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// The file extensions the program opens, lower case without a dot: the RAW
// formats, then the two JPEG spellings. TIFF is not among them.
inline constexpr std::array<std::string_view, 15> kSupportedExtensions{
    "cr2", "cr3", "nef", "nrw", "arw", "raf", "orf", "rw2", "pef", "dng", "srw", "iiq", "3fr", "jpg", "jpeg"};

// "supported_extensions": the list above, in its order. Takes no state.
Reply supported_extensions(Call& call);

}  // namespace quillmere_lib::commands
