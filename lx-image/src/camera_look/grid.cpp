// The colour grid: easing, trilinear reading, and the cached eased grids
// behind LookLut::apply_with.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "camera_look/eased.hpp"
#include "camera_look/repair.hpp"
#include "camera_look/trilinear.hpp"
#include "lx_core/hash.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::camera_look {
namespace {

// Smoothing passes of the neutral part when a grid is eased.
constexpr int kEasePasses = 12;

// Slots 0 to count - 1 are live, newest first, and hold distinct keys because insert drops an
// equal key before adding. Both fields are read and written only under the mutex.
struct Cache {
  std::mutex mutex;
  std::array<std::pair<std::uint64_t, std::shared_ptr<const ColourGrid>>, eased::kEntries> entries;
  std::size_t count = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::shared_ptr<const ColourGrid> lookup(std::uint64_t key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (std::size_t i = 0; i < c.count; ++i)
    if (c.entries[i].first == key) return c.entries[i].second;
  return nullptr;
}

// Puts the grid in front, first dropping an entry with the same key, as happens when two threads
// missed together. With D, C, B, A held, inserting E drops A and leaves E, D, C, B.
void insert(std::uint64_t key, std::shared_ptr<const ColourGrid> grid) {
  // Dropped entries are released after the lock, by `gone`.
  std::array<std::shared_ptr<const ColourGrid>, eased::kEntries + 1> gone;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  std::size_t kept = 0, dropped = 0;
  for (std::size_t i = 0; i < c.count; ++i) {
    if (c.entries[i].first == key)
      gone[dropped++] = std::move(c.entries[i].second);
    else
      c.entries[kept++] = std::move(c.entries[i]);
  }
  if (kept == eased::kEntries) gone[dropped++] = std::move(c.entries[--kept].second);
  // Shifts from the back so that no entry is overwritten before it has moved.
  for (std::size_t i = kept; i > 0; --i) c.entries[i] = std::move(c.entries[i - 1]);
  c.entries[0] = {key, std::move(grid)};
  c.count = kept + 1;
}

// The key's hasher after the grid and the curves (all but the smoothing),
// remembered with the bytes it was fed for the last few looks keyed: every
// render of a look rehashes its half a megabyte of cells otherwise, on one
// thread, while comparing them takes a hundredth of the time. A remembered
// state is used only for bytes equal to those it was fed, so the keys are
// exactly the hashes.
struct Prefix {
  std::vector<std::array<std::int16_t, 3>> cells;
  Curves curves;
  lx_core::hash::SipHasher13 state;
};

struct Prefixes {
  std::mutex mutex;
  std::array<std::shared_ptr<const Prefix>, eased::kEntries> held;
};

Prefixes& prefixes() {
  static Prefixes p;
  return p;
}

// The size test comes first because memcmp reads the same length from both arrays. Cells are
// 16-bit integers without padding, so equal bytes mean equal cells.
bool fed(const Prefix& p, const ColourGrid& grid, const Curves& curves) {
  return p.cells.size() == grid.cells.size() && p.curves == curves &&
         std::memcmp(p.cells.data(), grid.cells.data(), grid.cells.size() * sizeof(grid.cells[0])) == 0;
}

// The cell {1, -2, 256} is fed as 3 and seven zeros, then 01 00 FE FF 00 01, 14 bytes in all. The
// lengths are part of the hashed stream, so a change of layout changes the keys.
lx_core::hash::SipHasher13 hash_prefix(const ColourGrid& grid, const Curves& curves) {
  lx_core::hash::SipHasher13 h;
  h.write_u64(grid.cells.size());
  // Each cell as its length and three offsets, little-endian, fed a run of
  // cells at a time.
  constexpr std::size_t kRun = 1024, kCellBytes = 8 + 3 * 2;
  std::array<std::uint8_t, kRun * kCellBytes> bytes;
  for (std::size_t at = 0; at < grid.cells.size(); at += kRun) {
    const std::size_t count = std::min(kRun, grid.cells.size() - at);
    std::uint8_t* q = bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& cell = grid.cells[at + i];
      *q++ = 3;
      for (int b = 0; b < 7; ++b) *q++ = 0;
      for (const std::int16_t v : cell) {
        const auto u = static_cast<std::uint16_t>(v);
        *q++ = static_cast<std::uint8_t>(u & 0xFF);
        *q++ = static_cast<std::uint8_t>(u >> 8);
      }
    }
    h.write(bytes.data(), count * kCellBytes);
  }
  h.write_u64(3);
  for (const Curve& curve : curves) {
    h.write_u64(256);
    h.write(curve.data(), curve.size());
  }
  return h;
}

// Copies the pointers under the lock and compares cells outside it, so a long comparison holds up
// no other thread; the copies keep each Prefix alive meanwhile. Threads that miss together may
// store the same bytes twice, which costs a slot but leaves the key right.
lx_core::hash::SipHasher13 prefix_of(const ColourGrid& grid, const Curves& curves) {
  Prefixes& p = prefixes();
  std::array<std::shared_ptr<const Prefix>, eased::kEntries> held;
  {
    std::lock_guard lock(p.mutex);
    held = p.held;
  }
  for (const auto& h : held)
    if (h && fed(*h, grid, curves)) return h->state;
  auto made = std::make_shared<const Prefix>(Prefix{grid.cells, curves, hash_prefix(grid, curves)});
  // Copied out here because made is moved into the array below.
  const lx_core::hash::SipHasher13 state = made->state;
  std::shared_ptr<const Prefix> gone;  // released after the lock
  {
    std::lock_guard lock(p.mutex);
    gone = std::move(p.held.back());
    for (std::size_t i = p.held.size() - 1; i > 0; --i) p.held[i] = std::move(p.held[i - 1]);
    p.held[0] = std::move(made);
  }
  return state;
}

}  // namespace

// Splits each cell into the mean of its three offsets and the rest, smooths the means alone, and
// moves all three offsets by the same amount, so their differences survive up to rounding and
// saturation. A grid that is not full comes back unchanged.
ColourGrid ColourGrid::tone_eased(float amount) const {
  if (!is_full()) return *this;
  const float a = num::clamp(amount / 100.0f, 0.0f, 1.0f);
  // NaN is the one value unequal to itself; it becomes 0, no easing.
  const float x = a == a ? a : 0.0f;
  constexpr int N = static_cast<int>(kGridNodes);
  std::vector<float> nu(kGridCells), cur, next(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i)
    nu[i] = static_cast<float>(cells[i][0] + cells[i][1] + cells[i][2]) / 3.0f;
  cur = nu;
  for (int pass = 0; pass < kEasePasses; ++pass) {
    for (int r = 0; r < N; ++r)
      for (int g = 0; g < N; ++g)
        for (int b = 0; b < N; ++b) {
          const int i = grid::cell_index(r, g, b);
          // Averages the cell with its face neighbours, 4 values at a corner and 7 inside. Results
          // go to next, since writing into cur would make them depend on the visiting order.
          float sum = cur[i];
          int count = 1;
          if (r > 0) sum += cur[i - grid::kStrideR], ++count;
          if (r < N - 1) sum += cur[i + grid::kStrideR], ++count;
          if (g > 0) sum += cur[i - grid::kStrideG], ++count;
          if (g < N - 1) sum += cur[i + grid::kStrideG], ++count;
          if (b > 0) sum += cur[i - 1], ++count;
          if (b < N - 1) sum += cur[i + 1], ++count;
          next[i] = sum / static_cast<float>(count);
        }
    std::swap(cur, next);
  }
  ColourGrid out;
  out.cells.resize(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i) {
    // Offsets 30, 0, -3 have mean 9; if smoothing gives 5 and x is 0.5, moved is 7 and the cell
    // becomes 28, -2, -5.
    const float moved = nu[i] + (cur[i] - nu[i]) * x;
    for (int c = 0; c < 3; ++c)
      out.cells[i][c] = num::saturate_cast<std::int16_t>(
          num::round_half_away(static_cast<float>(cells[i][c]) - nu[i] + moved));
  }
  return out;
}

std::array<float, 3> ColourGrid::residual_at(float r, float g, float b) const noexcept {
  if (!is_full()) return {0.0f, 0.0f, 0.0f};
  return grid_read::trilinear(cells.data(), r, g, b);
}

namespace eased {

// Smoothing goes in last, so one remembered prefix serves every smoothing amount of a look.
std::uint64_t key_of(const ColourGrid& grid, const Curves& curves, float smooth) {
  lx_core::hash::SipHasher13 h = prefix_of(grid, curves);
  h.write_f32(smooth);
  return h.finish();
}

ColourGrid ease_and_repair(const LookLut& look, float smooth) {
  grid::Offsets offsets = grid::widen(look.grid->tone_eased(smooth));
  const grid::Rises rises = grid::node_rise(look.curves);
  if (!grid::safe_nodes(offsets, rises)) {
    // repair changes offsets in place, so the eased values are saved first: the flags and regrow
    // both take them as they were.
    const grid::Offsets before = offsets;
    grid::repair(offsets, rises);
    std::vector<std::uint8_t> flags(before.size());
    for (std::size_t i = 0; i < before.size(); ++i) flags[i] = grid::colour_flag(before[i]) ? 1 : 0;
    grid::regrow(offsets, before, flags, rises);
  }
  return grid::narrow(offsets);
}

// Computes with no lock held, so threads that miss the same key together may each do the work; the
// last insert stays, and each caller keeps its own pointer.
std::shared_ptr<const ColourGrid> grid_for(const LookLut& look, float smooth) {
  const std::uint64_t key = key_of(*look.grid, look.curves, smooth);
  if (auto hit = lookup(key)) return hit;
  auto made = std::make_shared<const ColourGrid>(ease_and_repair(look, smooth));
  insert(key, made);
  return made;
}

std::vector<std::uint64_t> keys() {
  std::array<std::uint64_t, kEntries> held{};
  std::size_t n = 0;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    n = c.count;
    for (std::size_t i = 0; i < n; ++i) held[i] = c.entries[i].first;
  }
  return {held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace eased

void LookLut::apply_with(RgbImage& frame, float strength, float smooth) const {
  const ColourGrid* stored = grid && grid->is_full() ? &*grid : nullptr;
  // Whole percents limit a look to 100 eased grids: 12.4 and 11.8 share the one for 12. An amount
  // of 0.4 rounds to 0 and skips easing, and NaN fails the m > 0 test.
  const float m = num::round_half_away(smooth);
  // Nothing to ease, or nothing would change: no easing is worth its cost.
  if (stored == nullptr || !(m > 0.0f) || !(strength > 0.0f) || frame.empty()) {
    apply_inner(frame, stored, strength);
    return;
  }
  // This local pointer keeps the grid alive through apply_inner, even if another thread evicts it
  // meanwhile.
  const auto eased_grid = eased::grid_for(*this, std::min(m, 100.0f));
  apply_inner(frame, eased_grid.get(), strength);
}

}  // namespace lx_image::camera_look
