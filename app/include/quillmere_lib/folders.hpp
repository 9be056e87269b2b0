// The page's own folder picker: the fixed starting points it offers and the
// listing of one folder of the local disk. The page never sees the file
// system directly; these read it for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/json_record.hpp"

namespace quillmere_lib::folders {

struct FolderEntry {
  std::string name;
  std::string path;
  bool operator==(const FolderEntry&) const = default;
};

struct FolderListing {
  std::string path;                   // the folder listed
  std::optional<std::string> parent;  // null for a root and for "/"
  std::vector<FolderEntry> folders;   // visible sub-folders, sorted
  std::uint64_t photos = 0;           // files directly inside with a photo extension
  std::vector<FolderEntry> roots;
  bool operator==(const FolderListing&) const = default;
};

// The starting points, in order: "Pictures" (the desktop's user directory
// for pictures) and "Home", each only when it is an existing directory
// (links followed) and not already a root. Both folders are looked up
// through GLib, which reads them once per process.
std::vector<FolderEntry> roots();
// The same from given folders (nullopt: the desktop names none).
std::vector<FolderEntry> roots_from(const std::optional<std::filesystem::path>& pictures,
                                    const std::optional<std::filesystem::path>& home);

// The listing of `folder` against `roots`. Hidden entries (a name starting
// with ".") are left out; sub-folders (links followed) are sorted by their
// names in Unicode lower case, byte by byte, keeping the directory's order
// for equal keys; files count when their extension, ASCII lower-cased, is
// one the program opens. Fails with "{folder}: {the system's description}"
// when the folder cannot be opened; entries that cannot be read are skipped.
std::expected<FolderListing, std::string> list(const std::filesystem::path& folder,
                                               const std::vector<FolderEntry>& roots);

}  // namespace quillmere_lib::folders

template <>
struct lx_core::json::Describe<quillmere_lib::folders::FolderEntry> {
  using D = quillmere_lib::folders::FolderEntry;
  static constexpr std::string_view name = "FolderEntry";
  static constexpr auto fields = std::tuple{
      json::field("name", &D::name),
      json::field("path", &D::path),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::folders::FolderListing> {
  using D = quillmere_lib::folders::FolderListing;
  static constexpr std::string_view name = "FolderListing";
  static constexpr auto fields = std::tuple{
      json::field("path", &D::path),       json::field("parent", &D::parent), json::field("folders", &D::folders),
      json::field("photos", &D::photos),   json::field("roots", &D::roots),
  };
};
