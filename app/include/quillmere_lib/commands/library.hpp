// Commands on the library registry.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/registry.hpp"

namespace quillmere_lib::commands {

// The file extensions the program opens, lower case without a dot: the RAW
// formats, then the two JPEG spellings. TIFF is not among them.
inline constexpr std::array<std::string_view, 15> kSupportedExtensions{
    "cr2", "cr3", "nef", "nrw", "arw", "raf", "orf", "rw2", "pef", "dng", "srw", "iiq", "3fr", "jpg", "jpeg"};

// The reply of list_libraries.
struct LibrariesDto {
  state::LibraryInfo active;                  // as the state holds it
  std::vector<state::LibraryInfo> libraries;  // the registry's, in its order
  // The library that could not be opened at start-up, until another one
  // has been switched to (null otherwise).
  std::optional<state::UnopenedLibrary> unopened;
};

// "supported_extensions": the list above, in its order. Takes no state.
Reply supported_extensions(Call& call);

// The registry commands; each takes the application state.
// "list_libraries": {"active", "libraries", "unopened"}.
Reply list_libraries(Call& call);
// "create_library" {"name"}: the new library, made active. A blank name is
// refused with "library name is empty" as it stands.
Reply create_library(Call& call);
// "rename_library" {"id", "name"}: the entry under its new name.
Reply rename_library(Call& call);
// "delete_library" {"id"}: the entry of the library active afterwards.
Reply delete_library(Call& call);
// "switch_library" {"id"}: the entry of the library now active.
Reply switch_library(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::LibrariesDto> {
  using D = quillmere_lib::commands::LibrariesDto;
  static constexpr std::string_view name = "LibrariesDto";
  static constexpr auto fields = std::tuple{
      json::field("active", &D::active),
      json::field("libraries", &D::libraries),
      json::field("unopened", &D::unopened),
  };
};
