// The base and activity planes of LookLut::apply_inner made strip by strip
// (private).
//
// The plain way makes each plane whole and runs every box pass over the
// whole plane: twelve passes over memory and a parallel wait after each.
// Here each task takes a strip of rows and runs the chain of passes on the
// rows its strip needs, held in buffers that stay in the core's cache: the
// channels go straight from the frame's bytes into the first row pass, and
// only the base planes and the activity leave the task. A strip recomputes
// the few rows of its neighbours that its windows reach (twice the radius
// above and below), so the strips share nothing and the integers are
// exactly those of the whole-plane passes for any cut.
//
// Two parallel passes: the base with its activity (rows blurred once), then
// the activity's remaining passes with the counts of its levels. The base's
// four passes run as one stream down the strip, each column pass holding
// only the few rows its window reaches, so a strip's buffers stay small
// whatever its height.
#pragma once

#include <array>
#include <cstdint>

#include "lx_image/image.hpp"

namespace lx_image::camera_look::strips {

// Whether the strips run for these radii on this processor (otherwise the
// caller makes the planes whole).
bool usable(std::uint32_t r1, std::uint32_t r2) noexcept;

// The base planes (R, G, B, each W x H, value * 256, two rounds of row and
// column passes of radius r1), the activity (two rounds of radius r2 over
// 16 times the mean signed detail against the base) and the count of each
// activity level, in strips of `strip_rows` rows. `rows_once` is W x H of
// scratch.
void base_and_activity(const RgbImage& frame, std::uint32_t r1, std::uint32_t r2, std::uint32_t strip_rows,
                       std::uint16_t* base, std::uint8_t* activity, std::uint8_t* rows_once,
                       std::array<std::uint64_t, 256>& counts);

// The strip height base_and_activity is given for a frame on this many
// workers: two strips a worker, but never so low that the rows a strip
// recomputes outweigh its own.
std::uint32_t strip_rows(std::uint32_t height, std::uint32_t r1, std::uint32_t r2, unsigned workers) noexcept;

}  // namespace lx_image::camera_look::strips
