// Whether a colour grid is safe for the curves of its look, and how an
// unsafe one is made safe (private to the camera look).
//
// A grid can harm a picture in two ways: neighbouring cells that differ too
// much make bands and colour breaks (the step test), and offsets that fight
// the curves make a brighter input come out darker than a darker one (a
// falling cube). `repair` shrinks the blamed offsets one unit at a time
// until nothing is blamed; `regrow` then gives back as much of the removed
// colour as stays safe, under a fixed budget of trial moves.
//
// Everything works on offsets widened to 32 bits, in the grid's cell order
// (index r * 1089 + g * 33 + b), and on the node rises of the curves. Every
// entry point checks that it was handed exactly 33^3 cells and does nothing
// (or answers "safe") otherwise.
//
// Determinism: exposure_cells and the large regrow batches run on the
// data-parallel pool; their results are collected in a fixed order, so the
// outcome does not depend on the number of workers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lx_image/camera_look.hpp"

namespace lx_image::camera_look::grid {

using Cell = std::array<std::int32_t, 3>;
using Offsets = std::vector<Cell>;
// How much each curve (R, G, B) climbs between grid nodes k and k + 1.
using Rises = std::array<std::array<double, 32>, 3>;

inline constexpr int kN = 33;
inline constexpr int kStrideR = kN * kN;  // 1089
inline constexpr int kStrideG = kN;       // 33
// Level of node k: k * 255 / 32.
inline constexpr double kNodeLevel = 7.96875;
// Nodes whose three coordinates are at least this (levels from about 199 up).
inline constexpr int kBright = 25;

constexpr int cell_index(int r, int g, int b) noexcept { return r * kStrideR + g * kStrideG + b; }

Rises node_rise(const Curves& curves);

// R + G + B of every cell.
std::vector<std::int32_t> exposure_sums(const Offsets& offsets);

// Neighbour steps within bounds and bright cells within +-24.
bool steps_safe(const Offsets& offsets);

// Bit k set when corner k of cube (a, b, c) falls (corner k is node
// (a + bit0, b + bit1, c + bit2)).
std::uint8_t falling_corners(std::span<const std::int32_t> sums, const Rises& rises, int a, int b, int c);

struct FallingCube {
  std::uint8_t a, b, c;
  std::uint8_t mask;
  bool operator==(const FallingCube&) const = default;
};
// Every cube with a falling corner, in order of a, then b, then c.
std::vector<FallingCube> exposure_cells(std::span<const std::int32_t> sums, const Rises& rises);

// One falling corner: the cube's lower node and the corner's node.
struct Fall {
  std::array<std::uint8_t, 3> cube;
  std::array<std::uint8_t, 3> corner;
  bool operator==(const Fall&) const = default;
};
std::vector<Fall> exposure_falls(std::span<const std::int32_t> sums, const Rises& rises);

bool safe_nodes(const Offsets& offsets, const Rises& rises);

// Shrinks blamed offsets one unit at a time until nothing is blamed.
void repair(Offsets& offsets, const Rises& rises);

// The step tests around `cell`, its bright bound and the cubes it belongs to.
bool safe_around(const Offsets& offsets, std::span<const std::int32_t> sums, int cell, const Rises& rises);

// Moves offsets of flagged cells back towards `before` one unit at a time
// while they stay safe, at most kRegrowBudget trial moves in all.
inline constexpr std::size_t kRegrowBudget = 100'000;
void regrow(Offsets& offsets, const Offsets& before, std::span<const std::uint8_t> flags, const Rises& rises);

// True for a cell whose offsets shift colour; false for one that shifts all
// three channels alike (or not at all).
bool colour_flag(const Cell& offsets) noexcept;

// The grid's offsets widened, and narrowed back with saturation.
Offsets widen(const ColourGrid& grid);
ColourGrid narrow(const Offsets& offsets);

}  // namespace lx_image::camera_look::grid
