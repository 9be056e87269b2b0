// The process-wide cache of eased and repaired colour grids (private).
//
// One mutex around at most four entries (key, shared grid), newest first,
// evicted by insertion order: a hit does not move its entry. The mutex is
// held only to look up or insert, and nothing that can throw runs under it
// (the entries are a fixed array of shared pointers, moved and copied
// without allocating), so the cache can never be left half-changed; a
// thread that takes an entry keeps the grid alive after its eviction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lx_image/camera_look.hpp"

namespace lx_image::camera_look::eased {

inline constexpr std::size_t kEntries = 4;

// SipHash-1-3 (zero keys) over the cell count, each cell's length and three
// offsets, the curve count, each curve's length and levels, and the
// smoothing amount as a 32-bit float - the grid, the curves and the
// smoothing, not the strength.
std::uint64_t key_of(const ColourGrid& grid, const Curves& curves, float smooth);

// The look's grid eased by `smooth` percent (1 ... 100) and made safe for
// its curves, from the cache or computed and inserted. The look must carry
// a full grid.
std::shared_ptr<const ColourGrid> grid_for(const LookLut& look, float smooth);

// The same computation, never cached.
ColourGrid ease_and_repair(const LookLut& look, float smooth);

// The keys held now, newest first.
std::vector<std::uint64_t> keys();

}  // namespace lx_image::camera_look::eased
