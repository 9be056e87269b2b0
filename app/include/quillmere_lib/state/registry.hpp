// The library registry: which libraries exist, which one is active, and
// which ids were given out once and may never be given again.
//
// Design note. The registry is the file "libraries.json" in the data
// directory, always read and rewritten whole. Invariants kept here:
// - one process-wide lock covers every read-change-write (change_registry
//   and the operations built on it), so two changes never lose each other;
// - a write goes to a temporary file in the same folder that is renamed
//   over the registry, so a reader or a crash sees the old file or the new
//   one, never half of one;
// - a registry that exists but cannot be read is moved aside (and logged)
//   before the default registry stands in for it, so the next write cannot
//   silently destroy the photographer's list;
// - an id is used as a folder name only when it is made of the characters
//   an id is derived into (letters and digits of any script, lower case,
//   and "-"), so a hand-edited registry cannot reach outside "libraries";
// - an id once retired is never derived again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/json_record.hpp"

namespace quillmere_lib::state {

// One library, in the registry and in command replies.
struct LibraryInfo {
  std::string id;    // folder name under "libraries"; never changes
  std::string name;  // shown to the user, stored trimmed
  bool temporary = false;  // the quick-edit library
  std::optional<std::int64_t> opened_at;  // seconds since the epoch of the last switch to it

  friend bool operator==(const LibraryInfo&, const LibraryInfo&) = default;
};

// A library the application could not open when it started (its catalogue
// damaged, its folder read-only...). Its files are left exactly as they
// were found; the application starts on another library, or, when none
// opens, on an empty stand-in that keeps nothing, so the photographer can
// switch, make a new library or put a copy of the catalogue back.
struct UnopenedLibrary {
  LibraryInfo library;
  std::string file;        // its catalogue, as text
  std::string reason;      // why, one sentence for the user
  bool stand_in = false;   // no library opened: the active one is the stand-in

  friend bool operator==(const UnopenedLibrary&, const UnopenedLibrary&) = default;
};

struct Registry {
  std::string active;
  std::vector<LibraryInfo> libraries;  // in creation order
  std::vector<std::string> retired;    // ids of deleted libraries

  const LibraryInfo* find(std::string_view id) const noexcept;
  LibraryInfo* find(std::string_view id) noexcept;
  friend bool operator==(const Registry&, const Registry&) = default;
};

inline constexpr std::string_view kRegistryFile = "libraries.json";
inline constexpr std::string_view kLibrariesFolder = "libraries";

// Active "default", one library {"default", "Default", not temporary, never
// opened}, nothing retired.
Registry default_registry();

// The registry of `data_dir`. A missing file gives the default registry; a
// file that cannot be read or parsed is moved aside as
// "libraries.json.unreadable-{seconds}" (logged at warning level) and the
// default registry is answered. Never fails.
Registry read_registry(const std::filesystem::path& data_dir);

// Writes `registry` whole, pretty-printed, over "libraries.json" through a
// temporary file and a rename. A failure is the core's i/o error naming
// "libraries.json"; the previous file is then untouched.
lx_core::Result<void> write_registry(const std::filesystem::path& data_dir, const Registry& registry);

// Reads the registry, lets `change` alter it and writes it back, all under
// the process-wide registry lock. When `change` fails nothing is written
// and its error is answered. Answers the registry as written.
lx_core::Result<Registry> change_registry(const std::filesystem::path& data_dir,
                                          const std::function<lx_core::Result<void>(Registry&)>& change);

// `name` without white space (any script's) at either end.
std::string trim_name(std::string_view name);

// The longest library name, in characters once trimmed: every list of the
// libraries carries every name, so one must not be a megabyte.
inline constexpr std::size_t kMaxLibraryNameChars = 200;

// The id a name derives into before it is made unique: trimmed, lower-cased,
// every character that is not a letter or a digit (any script) replaced by
// "-", hyphens trimmed from both ends, cut to its first 40 characters;
// "library" when nothing is left.
std::string id_base(std::string_view name);

// id_base(name), or that followed by "-2", "-3", ... : the first that is no
// library's id, no retired id and no existing entry under "libraries".
std::string derive_library_id(std::string_view name, const Registry& registry,
                              const std::filesystem::path& data_dir);

// True when `id` is made only of characters an id is derived into (so it
// holds no "/", no "." and cannot be "..").
bool is_safe_library_id(std::string_view id) noexcept;

// "libraries/{id}" in `data_dir`; fails with "library id '{}' cannot name a
// folder" for an id that is not safe.
lx_core::Result<std::filesystem::path> library_dir(const std::filesystem::path& data_dir, std::string_view id);

// Seconds since the epoch now; nullopt when the clock reads before it.
std::optional<std::int64_t> now_seconds();

// Appends a new library named `name` (trimmed), with a fresh id and
// opened_at now, and writes the registry. Answers the new entry. Fails with
// "a library name can have at most 200 characters" for a longer name.
lx_core::Result<LibraryInfo> add_to_registry(const std::filesystem::path& data_dir, std::string_view name,
                                             bool temporary);

// Gives library `id` the trimmed `name` and writes the registry. A renamed
// temporary library becomes a normal one: the photographer has chosen to
// keep it. Fails with "a library needs a name" for a blank name, the
// refusal of add_to_registry for an over-long one, and "no
// library '{}'" for an id the registry does not hold (compared byte for
// byte); the registry is then unchanged.
lx_core::Result<LibraryInfo> rename_in_registry(const std::filesystem::path& data_dir, std::string_view id,
                                                std::string_view name);

// Removes library `id` from the list, retires its id and writes the
// registry. Fails with "no library '{}'" or, when it is the only library,
// "this is the only library - make another one first". Answers the
// registry as written.
lx_core::Result<Registry> remove_from_registry(const std::filesystem::path& data_dir, std::string_view id);

// Deletes the folder "libraries/{id}" with everything in it: up to 5
// attempts 120 ms apart, a missing folder counting as removed. Only a safe
// id is ever turned into a path, so nothing outside "libraries" is touched;
// a link in its place is removed, not followed. When files remain it logs
// "removed library '{}' from the list, but its files are still at {}: {}"
// at warning level and answers false.
bool remove_library_dir(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace quillmere_lib::state

template <>
struct lx_core::json::Describe<quillmere_lib::state::LibraryInfo> {
  using L = quillmere_lib::state::LibraryInfo;
  static constexpr std::string_view name = "LibraryInfo";
  static constexpr auto fields = std::tuple{
      json::field("id", &L::id).req(),
      json::field("name", &L::name),
      json::field("temporary", &L::temporary),
      json::field("opened_at", &L::opened_at),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::state::Registry> {
  using R = quillmere_lib::state::Registry;
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = std::tuple{
      json::field("active", &R::active).req(),
      json::field("libraries", &R::libraries).req(),
      json::field("retired", &R::retired),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::state::UnopenedLibrary> {
  using U = quillmere_lib::state::UnopenedLibrary;
  static constexpr std::string_view name = "UnopenedLibrary";
  static constexpr auto fields = std::tuple{
      json::field("library", &U::library),
      json::field("file", &U::file),
      json::field("reason", &U::reason),
      json::field("stand_in", &U::stand_in),
  };
};
