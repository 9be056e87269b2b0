// Missing files and relocation: which photographs' files can no longer be
// found, and moving the stored paths of a folder that was moved or renamed
// outside the program, so grades, edits, labels and scenes stay with their
// photographs.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/json_record.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

struct MissingFolder {
  std::string path;
  std::uint64_t photos = 0;
};

// The reply of missing_files.
struct MissingFiles {
  std::vector<std::int64_t> photos;    // in the catalogue's file-list order
  std::vector<MissingFolder> folders;  // by path, component by component
};

struct RelocationCheckDto {
  std::uint64_t photos = 0;
  std::uint64_t found = 0;
  std::uint64_t missing = 0;
};

struct RelocatedDto {
  std::uint64_t photos = 0;
  std::uint64_t learned = 0;
};

// "missing_files": the photographs none of whose files is there, by the
// folder each is to be looked for in (the deepest source holding it, else its own).
Reply missing_files(Call& call);
// "check_relocation" {"from", "to"}: how many stored files under "from"
// would be found under "to". Writes nothing.
Reply check_relocation(Call& call);
// "relocate_folder" {"from", "to"}: rewrites every stored path and source
// under "from" to lie under "to".
Reply relocate_folder(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::MissingFolder> {
  using D = quillmere_lib::commands::MissingFolder;
  static constexpr std::string_view name = "MissingFolder";
  static constexpr auto fields = std::tuple{json::field("path", &D::path), json::field("photos", &D::photos)};
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::MissingFiles> {
  using D = quillmere_lib::commands::MissingFiles;
  static constexpr std::string_view name = "MissingFiles";
  static constexpr auto fields = std::tuple{json::field("photos", &D::photos), json::field("folders", &D::folders)};
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::RelocationCheckDto> {
  using D = quillmere_lib::commands::RelocationCheckDto;
  static constexpr std::string_view name = "RelocationCheckDto";
  static constexpr auto fields = std::tuple{json::field("photos", &D::photos), json::field("found", &D::found),
                                            json::field("missing", &D::missing)};
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::RelocatedDto> {
  using D = quillmere_lib::commands::RelocatedDto;
  static constexpr std::string_view name = "RelocatedDto";
  static constexpr auto fields = std::tuple{json::field("photos", &D::photos), json::field("learned", &D::learned)};
};
