/*
 * Splits path text into typed components and builds most other path operations on that split,
 * without touching the disk. Repeated and trailing slashes vanish in the split, as do inner "."
 * segments, while ".." is kept as it stands. Since equal, compare and strip_prefix work on the
 * components, "/a//b/" and "/a/b" count as the same path. file_name_of reaches its answer by
 * scanning from the end instead, and has to keep to the same rules as components.
 */
#include "lx_core/paths.hpp"

#include <algorithm>

#include "lx_core/text.hpp"

namespace lx_core::paths {

namespace fs = std::filesystem;

std::vector<Component> components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<Component> out;
  std::size_t i = 0;
  const bool absolute = !s.empty() && s[0] == '/';
  if (absolute) {
    out.push_back({ComponentKind::Root, "/"});
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view seg(s.data() + i, j - i);
    if (seg == ".") {
      // Only a relative path's leading "." is a component.
      if (first && !absolute) out.push_back({ComponentKind::Current, "."});
    } else if (seg == "..") {
      out.push_back({ComponentKind::Parent, ".."});
    } else if (!seg.empty()) {
      out.push_back({ComponentKind::Normal, std::string(seg)});
    }
    // Cleared by dropped "." segments too, so "./a/./b" gives Current, "a", "b".
    if (!seg.empty()) first = false;
    i = j + 1;
  }
  return out;
}

fs::path join(std::span<const Component> parts) {
  std::string s;
  for (const Component& c : parts) {
    if (c.kind == ComponentKind::Root) {
      s.assign(1, '/');
      continue;
    }
    // The root already ends in a slash, so "/" and "a" join to "/a", not "//a".
    if (!s.empty() && s.back() != '/') s += '/';
    s += c.name;
  }
  return fs::path(std::move(s));
}

std::optional<fs::path> parent(const fs::path& p) {
  auto parts = components(p);
  // A single relative name still has a parent, the empty path: "a" gives "", "/a" gives "/", and
  // "/" gives nothing.
  if (parts.empty() || parts.back().kind == ComponentKind::Root) return std::nullopt;
  parts.pop_back();
  return join(parts);
}

std::optional<std::string> file_name_of(std::string_view s) {
  // The last component of components(s), found from the end without
  // splitting the rest: trailing separators and "." after the first
  // component do not count; "..", a leading "." and the root are no name.
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    const std::size_t slash = s.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == "..") return std::nullopt;
    if (last != ".") return std::string(last);
    if (slash == std::string_view::npos) return std::nullopt;
    s = s.substr(0, slash);
  }
}

std::optional<std::string> file_name(const fs::path& p) { return file_name_of(p.native()); }

NameParts split_name(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  // A dot in front is part of the name, so ".profile" has no extension. "a.tar.gz" splits into
  // "a.tar" and "gz", and "a." has an extension that is present but empty.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::strong_ordering compare(const fs::path& a, const fs::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::optional<std::vector<Component>> strip_prefix(const fs::path& p, const fs::path& base) {
  auto cp = components(p);
  const auto cb = components(base);
  // The size test must come first: std::equal reads as many components from cp as cb holds. Whole
  // components are compared, so "/ab" does not start with "/a".
  if (cb.size() > cp.size() || !std::equal(cb.begin(), cb.end(), cp.begin())) return std::nullopt;
  cp.erase(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(cb.size()));
  return cp;
}

bool starts_with(const fs::path& p, const fs::path& base) { return strip_prefix(p, base).has_value(); }

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

}  // namespace lx_core::paths
