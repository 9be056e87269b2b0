// The CPU tone step over part of a frame (private to the engine).
#pragma once

#include <vector>

#include "lx_image/engine/tone.hpp"

namespace lx_image::engine {

// A rectangle of a frame: left, top, width, height.
struct Region {
  std::uint32_t x0 = 0, y0 = 0, width = 0, height = 0;
};

// The bytes develop_cpu(frame, values, luts) has inside `region` (which must
// lie in the frame), as a frame of the region's size. Operators that look at
// more than the pixel (the colour ranges' judging blur, the vignette) see the
// whole frame, so the bytes are exactly the whole render's; only the rows
// and columns the region depends on are computed.
RgbImage develop_cpu_region(const RgbImage& frame, const OpValues& values, const OutputLuts& luts, Region region);

// Where develop_cpu_region_pieces hands its bytes: call(context, y, x0, x1,
// bytes) with the 3 (x1 - x0) bytes of the pixels [x0, x1) of frame row y.
struct RegionPieces {
  void* context = nullptr;
  void (*call)(void* context, std::uint32_t y, std::uint32_t x0, std::uint32_t x1, const std::uint8_t* bytes) = nullptr;
};

// Pieces of rows a caller has no use for (the pixels a later layer
// replaces whole): for each frame row, the runs [x0, x1) of pixels that need
// not be developed, in order and apart. With no rows, every pixel is
// developed. Asked from the pool's tasks.
struct RegionSkip {
  struct Run {
    std::uint32_t x0, x1;
  };
  std::vector<std::vector<Run>> rows;

  bool empty() const noexcept { return rows.empty(); }

  // Whether the pixels [x0, x1) of row y need not be developed.
  bool all(std::uint32_t y, std::uint32_t x0, std::uint32_t x1) const noexcept {
    if (rows.empty()) return false;
    for (const Run& run : rows[y]) {
      if (run.x1 <= x0) continue;
      return run.x0 <= x0 && x1 <= run.x1;
    }
    return false;
  }
};

// The bytes of develop_cpu_region(frame, values, luts, region), handed to
// `put` in pieces of rows instead of a frame: every pixel of the region
// once, but the pieces `skip` names, from the pool's tasks, in no
// particular order (pieces never overlap). For a caller that blends the
// region into a picture at once.
void develop_cpu_region_pieces(const RgbImage& frame, const OpValues& values, const OutputLuts& luts, Region region,
                               RegionPieces put, const RegionSkip* skip = nullptr);

// For tests: the colour ranges' row passes go in bands of `rows` rows
// (rounded down to a multiple of 16, at least 16), 0 for the automatic
// choice. Only the order of the work changes.
void force_band_rows(std::uint32_t rows) noexcept;

// frame = develop_cpu(frame, values, luts), without a second frame.
void develop_cpu_in_place(RgbImage& frame, const OpValues& values, const OutputLuts& luts);

// out = develop_cpu(frame, values, luts) but for the pieces `skip` names,
// which become 0; out may be the frame itself, and is made the frame's size
// when it is not.
void develop_cpu_to(const RgbImage& frame, const OpValues& values, const OutputLuts& luts, RgbImage& out,
                    const RegionSkip* skip = nullptr);

}  // namespace lx_image::engine
