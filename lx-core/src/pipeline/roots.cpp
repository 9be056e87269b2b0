/*
 * Reduces a list of folders to the outermost ones: a folder that equals another or lies inside one
 * is dropped, and the survivors come back sorted by their path components, not in the order given.
 */
#include "lx_core/pipeline/roots.hpp"

#include <algorithm>

#include "lx_core/paths.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

std::vector<fs::path> minimal_roots(std::span<const fs::path> roots) {
  if (roots.size() < 2) return {roots.begin(), roots.end()};
  struct Root {
    const fs::path* path;
    std::vector<paths::Component> parts;
  };
  std::vector<Root> sorted;
  sorted.reserve(roots.size());
  for (const fs::path& p : roots) sorted.push_back({&p, paths::components(p)});
  // Outer folders first, so that a folder is met after every folder that
  // could contain it.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Root& a, const Root& b) { return a.parts.size() < b.parts.size(); });

  std::vector<Root> kept;
  for (const Root& r : sorted) {
    // Whole components are compared, so /a/b falls under /a while /ab does not. An equal folder
    // counts as inside too, which leaves the first of two duplicates.
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const Root& k) {
      return k.parts.size() <= r.parts.size() && std::equal(k.parts.begin(), k.parts.end(), r.parts.begin());
    });
    if (!inside) kept.push_back(r);
  }
  std::sort(kept.begin(), kept.end(), [](const Root& a, const Root& b) { return a.parts < b.parts; });

  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (const Root& k : kept) out.push_back(*k.path);
  return out;
}

}  // namespace lx_core::pipeline
