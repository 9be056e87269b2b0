// The develop shader's inputs, packed on the CPU.
#include "gpu/params.hpp"

#include <algorithm>
#include <bit>

#include "lx_core/model/edit.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::gpu {
namespace {

// Runs body(i0, i1) over [0, n) in blocks of pixels on the data-parallel pool.
template <class Body>
void for_pixels(std::size_t n, Body&& body) {
  constexpr std::size_t kBlock = 4096;
  // Rounds up: 10,000 pixels make 3 blocks, and the min below ends the last one at 10,000 instead
  // of 12,288. No pixels make no blocks.
  const auto blocks = static_cast<std::uint32_t>((n + kBlock - 1) / kBlock);
  parallel::for_rows(blocks, kBlock * 3, [&](std::uint32_t b0, std::uint32_t b1) {
    body(std::size_t{b0} * kBlock, std::min(std::size_t{b1} * kBlock, n));
  });
}

}  // namespace

// Params and the curve tables are copied to the device as raw bytes, so the host's byte order has
// to be the shader's.
static_assert(std::endian::native == std::endian::little, "the shader reads little-endian words and floats");

std::uint32_t flags_of(const lx_core::model::EditParams& e, const engine::OpValues& v) {
  std::uint32_t flags = 0;
  if (v.wb_on) flags |= FLAG_WB;
  if (v.contrast_on) flags |= FLAG_CONTRAST;
  if (v.zones_on) flags |= FLAG_ZONES;
  if (v.satvib_on) flags |= FLAG_SATVIB;
  // The shader skips the tables when nothing can make them other than the
  // identity; the CPU always passes through them.
  if (e.whites != 0.0f || e.blacks != 0.0f || e.midtones != 0.0f || !e.curve.empty() || !e.curve_r.empty() ||
      !e.curve_g.empty() || !e.curve_b.empty())
    flags |= FLAG_CURVE;
  if (v.vignette_on) flags |= FLAG_VIGNETTE;
  return flags;
}

// Chunks of one frame differ only in n_pixels and pixel_offset; chunk 2 starts at pixel 8,388,608.
// Width and height stay those of the whole frame.
Params params_for(const engine::OpValues& v, std::uint32_t flags, std::uint32_t width, std::uint32_t height,
                  std::uint32_t chunk, std::uint32_t n_pixels) {
  Params p;
  p.n_pixels = n_pixels;
  p.flags = flags;
  p.width = width;
  p.height = height;
  p.pixel_offset = chunk * kChunkPixels;
  p.gain = v.gain;
  // When the operator is off, the members keep the neutral defaults of Params, whatever v holds.
  if (v.wb_on) {
    p.wb_r = v.wb_r;
    p.wb_b = v.wb_b;
  }
  p.c_exp = v.c_exp;
  p.hl_ev = v.hl_ev;
  p.sh_ev = v.sh_ev;
  p.sat = v.sat;
  p.vib = v.vib;
  if (v.vignette_on) {
    p.vig_ev = v.vig_ev;
    p.vig_inner = v.vig_inner;
    p.vig_outer = v.vig_outer;
  }
  p.n_ranges = static_cast<std::uint32_t>(std::min(v.ranges.size(), kRangeSlots));
  for (std::size_t j = 0; j < kRangeSlots; ++j) {
    // Each range fills three consecutive vec4s, so range 2 takes entries 6 to 8. The order of the
    // fields is part of the shader's layout.
    auto* slot = &p.ranges[j * 3];
    if (j < p.n_ranges) {
      const color::RangeOps& r = v.ranges[j];
      slot[0] = {r.hue, r.inner, r.outer, r.hue_shift};
      slot[1] = {r.sat, r.ev, r.tone, r.tone_inner};
      slot[2] = {r.tone_outer, r.neutral ? 1.0f : 0.0f, r.weight, 0.0f};
    } else {
      // Unused slots get fixed values with no shift or gain, so equal edits give equal records.
      slot[0] = {0.0f, 0.0f, 1.0f, 0.0f};
      slot[1] = {0.0f, 0.0f, 0.5f, 0.0f};
      slot[2] = {1.0f, 0.0f, 1.0f, 0.0f};
    }
  }
  return p;
}

// The size of out sets how many pixels are read, so the frame must hold first + out.size() of
// them. Red 1, green 2, blue 3 becomes 0xFF030201.
void pack_pixels(const RgbImage& frame, std::size_t first, std::span<std::uint32_t> out) {
  const std::uint8_t* src = frame.data.data() + first * 3;
  for_pixels(out.size(), [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint8_t* p = src + i * 3;
      out[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | 0xFF000000u;
    }
  });
}

// The casts keep the low byte of each shifted word, and the top byte is dropped. Blocks cover
// separate pixels, so the workers never write the same byte.
void unpack_pixels(std::span<const std::uint32_t> words, std::size_t first, RgbImage& frame) {
  std::uint8_t* dst = frame.data.data() + first * 3;
  for_pixels(words.size(), [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint32_t w = words[i];
      std::uint8_t* p = dst + i * 3;
      p[0] = static_cast<std::uint8_t>(w);
      p[1] = static_cast<std::uint8_t>(w >> 8);
      p[2] = static_cast<std::uint8_t>(w >> 16);
    }
  });
}

// Relies on each table having 256 entries, as table c is written from c * 256 on.
std::array<float, 768> packed_luts(const engine::OutputLuts& luts) {
  std::array<float, 768> out{};
  for (std::size_t c = 0; c < 3; ++c) std::copy(luts[c].begin(), luts[c].end(), out.begin() + c * 256);
  return out;
}

}  // namespace lx_image::gpu
