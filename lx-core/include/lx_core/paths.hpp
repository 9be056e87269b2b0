// Paths compared as sequences of components rather than as text.
//
// The ingest and the source list need rules that differ from
// std::filesystem's in a few places, so they are written once here:
//   - "/a/b/", "/a//b" and "/a/./b" are the same path: trailing and doubled
//     separators and "." after the first component do not count; a leading
//     "." of a relative path does (it is the path's first component);
//   - ".." is a component of its own and is never resolved;
//   - the file name is the last component when that is a plain name, so
//     "/a/b.jpg/" still names "b.jpg" (std::filesystem gives "");
//   - a name's extension is what follows its last dot, except that a name
//     whose only dot is its first character has none (".DS_Store"), and
//     "x." has an empty one (std::filesystem gives ".");
//   - paths order component by component, each name byte by byte, so a
//     folder sorts right before the folders inside it ("/a/b" < "/a-b").
// Names are the path's native bytes; display() turns them into UTF-8 text.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lx_core::paths {

// Declared in the order in which paths sort: the root first, plain names last.
enum class ComponentKind : unsigned char { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind = ComponentKind::Normal;
  std::string name;  // the native bytes: "/", ".", ".." or the plain name

  friend bool operator==(const Component&, const Component&) = default;
  friend std::strong_ordering operator<=>(const Component& a, const Component& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.name.compare(b.name) <=> 0;  // char_traits<char> compares bytes unsigned
  }
};

std::vector<Component> components(const std::filesystem::path& p);

// The components joined back with single separators ("" for none).
std::filesystem::path join(std::span<const Component> parts);

// The path without its last component; nothing for the root, for an empty
// path, and for a path of no components. A bare name's parent is "".
std::optional<std::filesystem::path> parent(const std::filesystem::path& p);

// The last component when it is a plain name. `file_name_of` reads a
// path's native bytes as they are stored, without making a path of them.
std::optional<std::string> file_name(const std::filesystem::path& p);
std::optional<std::string> file_name_of(std::string_view native);

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // nullopt: no dot that counts
};
NameParts split_name(std::string_view name) noexcept;

bool equal(const std::filesystem::path& a, const std::filesystem::path& b);
std::strong_ordering compare(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `base`'s components are a leading part of `p`'s (a path lies
// inside itself).
bool starts_with(const std::filesystem::path& p, const std::filesystem::path& base);

// `p`'s components after those of `base`; nothing when `p` does not lie
// inside `base`.
std::optional<std::vector<Component>> strip_prefix(const std::filesystem::path& p,
                                                   const std::filesystem::path& base);

// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

}  // namespace lx_core::paths
