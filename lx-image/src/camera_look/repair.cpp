// Safe nodes, repair and regrowth of a colour grid; see repair.hpp.
#include "camera_look/repair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lx_image/parallel.hpp"

namespace lx_image::camera_look::grid {
namespace {

// Judges a grid of colour offsets by three tests (steps between neighbours, size of bright
// offsets, cubes where brightness falls), shrinks offsets that fail and later restores what it
// can. The mark functions only record blame in Marks; its shrink step then moves the offsets and
// the per-cell sums together. The cube tests read those sums instead of the offsets, so code that
// moves an offset must update its sum before testing again. After its first full scan, repair
// revisits just the surroundings of moved cells, while regrow tries single-unit moves and undoes
// those that safe_around rejects.
constexpr int kStride[3] = {kStrideR, kStrideG, 1};
// Offsets of corner k (bit0 along R, bit1 along G, bit2 along B) from the
// cube's lower node.
constexpr int kCorner[8] = {0, kStrideR, kStrideG, kStrideR + kStrideG, 1, kStrideR + 1, kStrideG + 1,
                            kStrideR + kStrideG + 1};
// The order in which a bright cube's brightest corner is chosen on ties.
constexpr int kBrightOrder[8] = {0, 1, kStrideG, kStrideG + 1, kStrideR, kStrideR + 1, kStrideR + kStrideG,
                                 kStrideR + kStrideG + 1};
// Step test bounds: one channel's step, and the spread of two channels' steps.
constexpr int kMaxStep = 12;
constexpr int kMaxSpread = 8;
// A bright cell's offsets stay within this.
constexpr int kMaxBright = 24;
// Keeps rounding in the double arithmetic from turning an exact balance of zero into a fall.
constexpr double kTolerance = 1e-9;
// The bright cube's allowance per unit of its largest exposure sum.
constexpr double kBrightSlack = 0.02727272727272727;

struct Coord {
  int r, g, b;
};
// The inverse of cell_index: cell 2214 gives r = 2214 / 1089 = 2, g = 67 % 33 = 1 and b = 2214 %
// 33 = 3.
constexpr Coord coord_of(int cell) noexcept { return {cell / kStrideR, (cell / kStrideG) % kN, cell % kN}; }
constexpr int axis_coord(const Coord& c, int axis) noexcept { return axis == 0 ? c.r : (axis == 1 ? c.g : c.b); }
constexpr bool is_bright(const Coord& c) noexcept { return c.r >= kBright && c.g >= kBright && c.b >= kBright; }

constexpr int sign(std::int32_t v) noexcept { return (v > 0) - (v < 0); }

// Signed, upper minus lower; mark_step relies on this direction to tell which end should go up and
// which down.
std::array<std::int32_t, 3> step_of(const Cell& lo, const Cell& up) noexcept {
  return {up[0] - lo[0], up[1] - lo[1], up[2] - lo[2]};
}

// Both bounds must hold. A step of (10, 1, 5) keeps every channel within 12 but still fails,
// because R and G differ by 9.
bool step_ok(const Cell& lo, const Cell& up) noexcept {
  const auto d = step_of(lo, up);
  for (int c = 0; c < 3; ++c)
    if (std::abs(d[c]) > kMaxStep) return false;
  return std::abs(d[0] - d[1]) <= kMaxSpread && std::abs(d[0] - d[2]) <= kMaxSpread &&
         std::abs(d[1] - d[2]) <= kMaxSpread;
}

bool bright_ok(const Cell& v) noexcept {
  return std::abs(v[0]) <= kMaxBright && std::abs(v[1]) <= kMaxBright && std::abs(v[2]) <= kMaxBright;
}

// A node is a corner of up to eight cubes, whose lower nodes lie 0 or 1 below it on each axis. The
// sums must already include the move being judged.
bool cubes_hold(std::span<const std::int32_t> sums, const Rises& rises, const Coord& n) {
  for (int da = 0; da < 2; ++da)
    for (int db = 0; db < 2; ++db)
      for (int dc = 0; dc < 2; ++dc) {
        const int a = n.r - da, b = n.g - db, c = n.b - dc;
        // Cubes run from 0 to 31 on each axis, one fewer than the nodes, so border nodes have
        // fewer cubes; node (0, 0, 0) has just one.
        if (a < 0 || b < 0 || c < 0 || a > 31 || b > 31 || c > 31) continue;
        if (falling_corners(sums, rises, a, b, c) != 0) return false;
      }
  return true;
}

// The repair's marks: three flags per cell and the cells in the order they
// were first marked.
class Marks {
 public:
  Marks() : flags_(kGridCells, 0) {}
  void mark(int cell, int channel) {
    // A cell joins the list on its first mark only, so however many edges and cubes blame a
    // channel, it moves one unit per round.
    if (flags_[cell] == 0) order_.push_back(cell);
    flags_[cell] = static_cast<std::uint8_t>(flags_[cell] | (1u << channel));
  }
  // Shrinks every flagged non-zero offset one unit towards 0, clears the
  // marks and answers the cells of which something moved.
  std::vector<int> shrink(Offsets& offsets, std::vector<std::int32_t>& sums) {
    std::vector<int> moved;
    for (const int cell : order_) {
      const std::uint8_t f = flags_[cell];
      flags_[cell] = 0;
      bool any = false;
      for (int c = 0; c < 3; ++c) {
        std::int32_t& v = offsets[cell][c];
        if ((f & (1u << c)) == 0 || v == 0) continue;
        const std::int32_t delta = v > 0 ? -1 : 1;
        v += delta;
        // The sum takes the same change as the offset, which keeps it equal to R + G + B without a
        // rebuild.
        sums[cell] += delta;
        any = true;
      }
      // A cell whose blamed offsets were all zero already is not reported. That matters to repair,
      // which takes an empty answer as the sign to stop.
      if (any) moved.push_back(cell);
    }
    order_.clear();
    return moved;
  }

 private:
  std::vector<std::uint8_t> flags_;
  std::vector<int> order_;
};

// Blames the offsets of an edge that fails the step test.
void mark_step(const Offsets& off, int lo, int up, Marks& marks) {
  if (step_ok(off[lo], off[up])) return;
  const auto d = step_of(off[lo], off[up]);
  // Blames the end with the larger offset, the lower cell on a tie. For offsets -5 and 9 the step
  // is 14, so the upper cell's 9 is marked and shrinks to 8, which narrows the step.
  for (int c = 0; c < 3; ++c)
    if (std::abs(d[c]) > kMaxStep) marks.mark(std::abs(off[up][c]) > std::abs(off[lo][c]) ? up : lo, c);
  constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pq : kPairs) {
    const int p = pq[0], q = pq[1];
    if (std::abs(d[p] - d[q]) <= kMaxSpread) continue;
    // The sign of the excess decides which offsets can help. Shrinking lowers a positive offset
    // and raises a negative one, so a candidate counts only if its sign matches the one wanted.
    // With R at -4 below and 6 above, and G zero at both ends, the spread is 10 and s is 1: both R
    // offsets qualify, and the larger, 6, is marked.
    const int s = sign(d[p] - d[q]);
    struct Candidate {
      int cell, channel, want;
    };
    const Candidate candidates[4] = {{up, p, s}, {up, q, -s}, {lo, p, -s}, {lo, q, s}};
    int best_cell = -1, best_channel = 0;
    std::int32_t best = 0;
    for (const Candidate& k : candidates) {
      const std::int32_t v = off[k.cell][k.channel];
      if (sign(v) != k.want) continue;
      // Strictly larger, so on equal sizes the earlier candidate stays, and the upper cell comes
      // first in the list.
      if (best_cell < 0 || std::abs(v) > best) {
        best_cell = k.cell;
        best_channel = k.channel;
        best = std::abs(v);
      }
    }
    if (best_cell >= 0) marks.mark(best_cell, best_channel);
  }
}

// Blames the offsets behind the falling corners of one cube.
void mark_cube(const Offsets& off, std::span<const std::int32_t> sums, const FallingCube& cube, Marks& marks) {
  const int z = cell_index(cube.a, cube.b, cube.c);
  for (int k = 0; k < 8; ++k) {
    if ((cube.mask & (1u << k)) == 0) continue;
    for (int axis = 0; axis < 3; ++axis) {
      // Clearing and setting the axis bit gives the two ends of the edge through corner k. For k =
      // 5 along R these are corners 4 and 5.
      const int lo = z + kCorner[k & ~(1 << axis)];
      const int up = z + kCorner[k | (1 << axis)];
      // Edges along which the sum holds or rises do not contribute to the fall and are left alone.
      if (!(sums[up] < sums[lo])) continue;
      // w ends as the channel that drops most along this edge, the lower-numbered one on a tie.
      int w = 0;
      for (int c = 1; c < 3; ++c)
        if (off[up][c] - off[lo][c] < off[up][w] - off[lo][w]) w = c;
      const std::int32_t lo_w = off[lo][w], up_w = off[up][w];
      if (lo_w > 0) {
        if (up_w < 0 && -up_w > lo_w)
          marks.mark(up, w);
        else
          marks.mark(lo, w);
      } else if (up_w < 0) {
        marks.mark(up, w);
      } else {
        // Nothing in channel w to blame: the largest of lo's rises and up's drops.
        int best_cell = -1, best_channel = 0;
        std::int32_t best = 0;
        for (int c = 0; c < 3; ++c)
          if (off[lo][c] > best) best = off[lo][c], best_cell = lo, best_channel = c;
        for (int c = 0; c < 3; ++c)
          if (-off[up][c] > best) best = -off[up][c], best_cell = up, best_channel = c;
        if (best_cell >= 0) marks.mark(best_cell, best_channel);
      }
    }
    if (cube.a >= kBright && cube.b >= kBright && cube.c >= kBright) {
      // A larger top sum raises the allowance a bright cube must clear, so it can fall without any
      // edge dropping. Shrinking the brightest corner's positive offsets lowers that allowance. On
      // ties the corner with the lowest cell index is taken.
      int top = z + kBrightOrder[0];
      for (int i = 1; i < 8; ++i)
        if (sums[z + kBrightOrder[i]] > sums[top]) top = z + kBrightOrder[i];
      for (int c = 0; c < 3; ++c)
        if (off[top][c] > 0) marks.mark(top, c);
    }
  }
}

}  // namespace

Rises node_rise(const Curves& curves) {
  Rises rises{};
  for (int c = 0; c < 3; ++c) {
    const Curve& curve = curves[c];
    // Reads the curve between two levels by linear interpolation. Node 1 sits at 7.96875, so it
    // mixes 0.03125 of level 7 with 0.96875 of level 8. At 255 both indices are capped to 255 and
    // the fraction is 0, so nothing is read past the end.
    auto at = [&](double x) {
      const double fl = std::floor(x);
      const int i0 = std::min(static_cast<int>(fl), 255);
      const int i1 = std::min(static_cast<int>(fl), 254) + 1;
      const double f = x - i0;
      return (1.0 - f) * curve[i0] + f * curve[i1];
    };
    for (int k = 0; k < 32; ++k) rises[c][k] = at((k + 1) * kNodeLevel) - at(k * kNodeLevel);
  }
  return rises;
}

std::vector<std::int32_t> exposure_sums(const Offsets& offsets) {
  std::vector<std::int32_t> sums(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) sums[i] = offsets[i][0] + offsets[i][1] + offsets[i][2];
  return sums;
}

bool steps_safe(const Offsets& off) {
  if (off.size() != kGridCells) return true;
  for (int r = 0; r < kN; ++r)
    for (int g = 0; g < kN; ++g)
      for (int b = 0; b < kN; ++b) {
        const int i = cell_index(r, g, b);
        // Each cell looks only at its upper neighbour on an axis, so every edge is tested once;
        // the last node on an axis has none.
        if (r < kN - 1 && !step_ok(off[i], off[i + kStrideR])) return false;
        if (g < kN - 1 && !step_ok(off[i], off[i + kStrideG])) return false;
        if (b < kN - 1 && !step_ok(off[i], off[i + 1])) return false;
        if (r >= kBright && g >= kBright && b >= kBright && !bright_ok(off[i])) return false;
      }
  return true;
}

// Adds the change in offset sums to the rise of the curves at each corner, once weighted by the
// corner's levels and once plain; the corner falls if either total is negative. With straight
// identity curves the plain rise is 3 * 7.96875 = 23.90625, so outside the bright range sums that
// drop 8 along each axis fall (-24), while drops of 7 (-21) pass.
std::uint8_t falling_corners(std::span<const std::int32_t> sums, const Rises& rises, int a, int b, int c) {
  const int z = cell_index(a, b, c);
  double s[8];
  for (int k = 0; k < 8; ++k) s[k] = sums[z + kCorner[k]];
  const double rho_r = rises[0][a], rho_g = rises[1][b], rho_b = rises[2][c];
  const bool bright = a >= kBright && b >= kBright && c >= kBright;
  double allowance = 0.0;
  // Grows with the largest corner sum and is never negative: a top sum of 30 gives about 6.52.
  if (bright) allowance = std::max(*std::max_element(s, s + 8), 0.0) * kBrightSlack * kNodeLevel;
  std::uint8_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    const double xr = (a + (k & 1)) * kNodeLevel;
    const double xg = (b + ((k >> 1) & 1)) * kNodeLevel;
    const double xb = (c + ((k >> 2) & 1)) * kNodeLevel;
    // The difference along the R edge through corner k, so both corners of that edge get the same
    // value; the next two lines do this for G and B.
    const double dr = s[k | 1] - s[k & ~1];
    const double dg = s[k | 2] - s[k & ~2];
    const double db = s[k | 4] - s[k & ~4];
    const double e = rho_r * xr + rho_g * xg + rho_b * xb;
    const double f = xr * dr + xg * dg + xb * db;
    const double rho = rho_r + rho_g + rho_b;
    const double d = dr + dg + db;
    // A bright cube is judged more strictly: rising sums earn no credit, since the minimum with 0
    // drops them, and the allowance is taken off, scaled by 255 in the level-weighted test.
    bool falls;
    if (bright)
      falls = e + std::min(f, 0.0) - 255.0 * allowance < -kTolerance || rho + std::min(d, 0.0) - allowance < -kTolerance;
    else
      falls = e + f < -kTolerance || rho + d < -kTolerance;
    if (falls) mask = static_cast<std::uint8_t>(mask | (1u << k));
  }
  return mask;
}

std::vector<FallingCube> exposure_cells(std::span<const std::int32_t> sums, const Rises& rises) {
  if (sums.size() != kGridCells) return {};
  // One list per value of a, so workers never append to the same vector, and joining them in index
  // order gives the sorted result.
  std::array<std::vector<FallingCube>, 32> per_a;
  parallel::for_rows(32, parallel::kStripWork, [&](std::uint32_t a0, std::uint32_t a1) {
    for (std::uint32_t a = a0; a < a1; ++a)
      for (int b = 0; b < 32; ++b)
        for (int c = 0; c < 32; ++c)
          if (const std::uint8_t m = falling_corners(sums, rises, static_cast<int>(a), b, c); m != 0)
            per_a[a].push_back({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                static_cast<std::uint8_t>(c), m});
  });
  std::vector<FallingCube> out;
  for (auto& v : per_a) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Unpacks each cube's mask into one entry per set bit: mask 5 yields corners 0 and 2, the latter
// at node (a, b + 1, c). A node shared by several falling cubes can appear more than once.
std::vector<Fall> exposure_falls(std::span<const std::int32_t> sums, const Rises& rises) {
  std::vector<Fall> falls;
  for (const FallingCube& cube : exposure_cells(sums, rises))
    for (int k = 0; k < 8; ++k)
      if (cube.mask & (1u << k))
        falls.push_back({{cube.a, cube.b, cube.c},
                         {static_cast<std::uint8_t>(cube.a + (k & 1)), static_cast<std::uint8_t>(cube.b + ((k >> 1) & 1)),
                          static_cast<std::uint8_t>(cube.c + ((k >> 2) & 1))}});
  return falls;
}

bool safe_nodes(const Offsets& offsets, const Rises& rises) {
  if (offsets.size() != kGridCells) return true;
  // The step test goes first, so a grid that fails it needs neither the sums nor the cube scan.
  if (!steps_safe(offsets)) return false;
  return exposure_cells(exposure_sums(offsets), rises).empty();
}

void repair(Offsets& off, const Rises& rises) {
  if (off.size() != kGridCells) return;
  std::vector<std::int32_t> sums = exposure_sums(off);
  Marks marks;
  std::vector<int> active;
  std::vector<FallingCube> cubes;
  // Each round collects all blame against unchanged offsets and only then shrinks, so the order of
  // the three tests does not affect the result. Every round that continues has brought at least
  // one offset closer to 0, so the loop must end.
  for (bool first = true;; first = false) {
    // Steps.
    if (first) {
      for (int i = 0; i < static_cast<int>(kGridCells); ++i) {
        const Coord n = coord_of(i);
        if (n.r < kN - 1) mark_step(off, i, i + kStrideR, marks);
        if (n.g < kN - 1) mark_step(off, i, i + kStrideG, marks);
        if (n.b < kN - 1) mark_step(off, i, i + 1, marks);
      }
    } else {
      // A test can change its answer only if one of its cells moved, so later rounds check just
      // the edges on both sides of the moved cells. An edge between two moved cells is seen twice,
      // which is harmless because marks do not add up.
      for (const int i : active) {
        const Coord n = coord_of(i);
        for (int axis = 0; axis < 3; ++axis) {
          const int k = axis_coord(n, axis);
          if (k > 0) mark_step(off, i - kStride[axis], i, marks);
          if (k < kN - 1) mark_step(off, i, i + kStride[axis], marks);
        }
      }
    }
    // Bright cells.
    auto mark_bright = [&](int i) {
      for (int c = 0; c < 3; ++c)
        if (std::abs(off[i][c]) > kMaxBright) marks.mark(i, c);
    };
    if (first) {
      for (int r = kBright; r < kN; ++r)
        for (int g = kBright; g < kN; ++g)
          for (int b = kBright; b < kN; ++b) mark_bright(cell_index(r, g, b));
    } else {
      for (const int i : active)
        if (is_bright(coord_of(i))) mark_bright(i);
    }
    // Falling cubes.
    if (first) {
      cubes = exposure_cells(sums, rises);
    } else {
      std::vector<int> around;
      for (const int i : active) {
        const Coord n = coord_of(i);
        for (int da = 0; da < 2; ++da)
          for (int db = 0; db < 2; ++db)
            for (int dc = 0; dc < 2; ++dc) {
              const int a = n.r - da, b = n.g - db, c = n.b - dc;
              if (a >= 0 && b >= 0 && c >= 0 && a < 32 && b < 32 && c < 32) around.push_back(cell_index(a, b, c));
            }
      }
      // Neighbouring moved cells share cubes; removing duplicates tests each cube once, and
      // sorting by index keeps the a, b, c order of the full scan.
      std::sort(around.begin(), around.end());
      around.erase(std::unique(around.begin(), around.end()), around.end());
      cubes.clear();
      for (const int z : around) {
        const Coord n = coord_of(z);
        if (const std::uint8_t m = falling_corners(sums, rises, n.r, n.g, n.b); m != 0)
          cubes.push_back({static_cast<std::uint8_t>(n.r), static_cast<std::uint8_t>(n.g),
                           static_cast<std::uint8_t>(n.b), m});
      }
    }
    for (const FallingCube& cube : cubes) mark_cube(off, sums, cube, marks);

    active = marks.shrink(off, sums);
    // Nothing blamed could still shrink, so another round would change nothing.
    if (active.empty()) return;
  }
}

// Covers every test that reads this cell: up to six edges, the bright bound and up to eight cubes.
// If the grid passed before one cell moved, this is enough to know that it still passes.
bool safe_around(const Offsets& off, std::span<const std::int32_t> sums, int cell, const Rises& rises) {
  const Coord n = coord_of(cell);
  for (int axis = 0; axis < 3; ++axis) {
    const int k = axis_coord(n, axis);
    if (k > 0 && !step_ok(off[cell - kStride[axis]], off[cell])) return false;
    if (k < kN - 1 && !step_ok(off[cell], off[cell + kStride[axis]])) return false;
  }
  if (is_bright(n) && !bright_ok(off[cell])) return false;
  return cubes_hold(sums, rises, n);
}

void regrow(Offsets& off, const Offsets& before, std::span<const std::uint8_t> flags, const Rises& rises) {
  if (off.size() != kGridCells || before.size() != kGridCells || flags.size() != kGridCells) return;
  std::vector<std::int32_t> sums = exposure_sums(off);
  // Splits cells into eight classes by odd and even coordinates; (2, 1, 3) gives 1 + 2 + 0 = 3.
  // Two cells of one class lie at least two nodes apart on some axis.
  auto parity = [](int i) {
    const Coord n = coord_of(i);
    return (n.b & 1) + 2 * (n.g & 1) + 4 * (n.r & 1);
  };
  std::size_t budget = kRegrowBudget;
  std::vector<int> pending, batch;
  // Bytes, not vector<bool>, because workers write neighbouring entries at the same time and
  // packed bits would share storage.
  std::vector<std::uint8_t> passed;
  std::vector<std::int32_t> moves;
  for (;;) {
    pending.clear();
    for (int i = 0; i < static_cast<int>(kGridCells); ++i)
      if (flags[i] && off[i] != before[i]) pending.push_back(i);
    if (pending.empty()) return;
    bool kept = false;
    for (int e = 0; e < 3; ++e)
      for (int j = 0; j < 8; ++j) {
        batch.clear();
        for (const int i : pending)
          if (parity(i) == j && off[i][e] != before[i][e]) batch.push_back(i);
        if (batch.empty()) continue;
        // The budget counts trials, including those undone later. When it runs short, only the
        // first cells of the batch in index order are tried.
        const std::size_t n = std::min(budget, batch.size());
        batch.resize(n);
        budget -= n;
        moves.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
          const int i = batch[k];
          moves[k] = before[i][e] > off[i][e] ? 1 : -1;
          off[i][e] += moves[k];
          sums[i] += moves[k];
        }
        // Cells of one class share no step and no cube, so each test sees
        // the others' moves without depending on them.
        passed.assign(n, 0);
        // Reads offsets and sums and writes only its own entries of passed. Moves are undone after
        // all tests finish, so nothing changes under a running worker.
        auto test = [&](std::uint32_t k0, std::uint32_t k1) {
          for (std::uint32_t k = k0; k < k1; ++k) passed[k] = safe_around(off, sums, batch[k], rises) ? 1 : 0;
        };
        if (n > 256)
          parallel::for_rows(static_cast<std::uint32_t>(n), std::size_t{1024}, test);
        else
          test(0, static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < n; ++k) {
          const int i = batch[k];
          if (passed[k]) {
            kept = true;
            continue;
          }
          off[i][e] -= moves[k];
          sums[i] -= moves[k];
        }
        // Checked only after the failed moves are undone, so the grid is never left holding a
        // rejected trial.
        if (budget == 0) return;
      }
    // If a whole pass kept nothing, the grid is as it was when the pass began, and another pass
    // would fail in the same way.
    if (!kept) return;
  }
}

bool colour_flag(const Cell& v) noexcept {
  const std::int32_t ar = std::abs(v[0]), ag = std::abs(v[1]), ab = std::abs(v[2]);
  if (ar + ag + ab == 0) return false;
  // Strict comparisons, so a channel at 0 breaks the agreement: (5, 5, 0) counts as a colour
  // shift.
  const bool all_up = v[0] > 0 && v[1] > 0 && v[2] > 0;
  const bool all_down = v[0] < 0 && v[1] < 0 && v[2] < 0;
  // Even with equal signs, one channel dominates if it exceeds twice the sum of the other two:
  // (25, 5, 5) is flagged since 25 > 20, and (5, 5, 5) is not.
  if (all_up || all_down) return ar > 2 * (ag + ab) || ag > 2 * (ar + ab) || ab > 2 * (ar + ag);
  return true;
}

Offsets widen(const ColourGrid& grid) {
  Offsets out(grid.cells.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int c = 0; c < 3; ++c) out[i][c] = grid.cells[i][c];
  return out;
}

ColourGrid narrow(const Offsets& offsets) {
  ColourGrid grid;
  grid.cells.resize(offsets.size());
  // Clamped before the cast, because 40000 would otherwise wrap to -25536 instead of stopping at
  // 32767.
  for (std::size_t i = 0; i < offsets.size(); ++i)
    for (int c = 0; c < 3; ++c)
      grid.cells[i][c] = static_cast<std::int16_t>(std::clamp<std::int32_t>(
          offsets[i][c], std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
  return grid;
}

}  // namespace lx_image::camera_look::grid
