// What the develop shader is sent: the parameter record of one chunk, the
// operator flags, the packed pixels and the curve tables.
//
// Params mirrors the shader's uniform block byte for byte (std140: every
// scalar 4 bytes, the range slots 16-byte vec4s starting at offset 80), so
// the record can be copied into the uniform buffer as it stands. The
// static_asserts below hold that layout; develop.comp declares the same
// block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lx_image/engine/tone.hpp"

namespace lx_core::model {
struct EditParams;
}

namespace lx_image::gpu {

// Operator flags, bits of Params::flags.
inline constexpr std::uint32_t FLAG_WB = 1;
inline constexpr std::uint32_t FLAG_CONTRAST = 2;
inline constexpr std::uint32_t FLAG_ZONES = 4;
inline constexpr std::uint32_t FLAG_SATVIB = 8;
inline constexpr std::uint32_t FLAG_CURVE = 16;
inline constexpr std::uint32_t FLAG_VIGNETTE = 32;

// Pixels in one chunk: 16 MiB of words, so a chunk's storage binding stays
// far below the usual 128 MiB per-binding limit and its dispatch at 16,384
// workgroups of 256, below the 65,535 per dimension.
inline constexpr std::uint32_t kChunkPixels = 4'194'304;
inline constexpr std::uint32_t kWorkgroupSize = 256;
// Colour-range slots kept in the record so that its layout never changes;
// frames with colour ranges never reach the shader, which does not read them.
inline constexpr std::size_t kRangeSlots = 8;

struct Params {
  std::uint32_t n_pixels = 0;
  std::uint32_t flags = 0;
  std::uint32_t width = 0;
  std::uint32_t pixel_offset = 0;
  float gain = 1.0f;
  float wb_r = 1.0f;
  float wb_b = 1.0f;
  float c_exp = 1.0f;
  float hl_ev = 0.0f;
  float sh_ev = 0.0f;
  float sat = 0.0f;
  float vib = 0.0f;
  std::uint32_t height = 0;
  std::uint32_t n_ranges = 0;
  float vig_ev = 0.0f;
  float vig_inner = 0.0f;
  float vig_outer = 1.0f;
  float _pad0 = 0.0f;
  float _pad1 = 0.0f;
  float _pad2 = 0.0f;
  std::array<std::array<float, 4>, kRangeSlots * 3> ranges{};
};

static_assert(sizeof(Params) == 464);
static_assert(offsetof(Params, n_pixels) == 0);
static_assert(offsetof(Params, flags) == 4);
static_assert(offsetof(Params, width) == 8);
static_assert(offsetof(Params, pixel_offset) == 12);
static_assert(offsetof(Params, gain) == 16);
static_assert(offsetof(Params, wb_r) == 20);
static_assert(offsetof(Params, wb_b) == 24);
static_assert(offsetof(Params, c_exp) == 28);
static_assert(offsetof(Params, hl_ev) == 32);
static_assert(offsetof(Params, sh_ev) == 36);
static_assert(offsetof(Params, sat) == 40);
static_assert(offsetof(Params, vib) == 44);
static_assert(offsetof(Params, height) == 48);
static_assert(offsetof(Params, n_ranges) == 52);
static_assert(offsetof(Params, vig_ev) == 56);
static_assert(offsetof(Params, vig_inner) == 60);
static_assert(offsetof(Params, vig_outer) == 64);
static_assert(offsetof(Params, _pad0) == 68);
static_assert(offsetof(Params, ranges) == 80);

// The flags of an edit whose operator values are `values`.
std::uint32_t flags_of(const lx_core::model::EditParams& edit, const engine::OpValues& values);

// The record of chunk `chunk` (from 0) of a width x height frame; the chunk
// holds n_pixels pixels. White balance and vignette values are copied only
// when their operators run, neutral values otherwise.
Params params_for(const engine::OpValues& values, std::uint32_t flags, std::uint32_t width, std::uint32_t height,
                  std::uint32_t chunk, std::uint32_t n_pixels);

// One little-endian word per pixel: red in bits 0-7, green 8-15, blue
// 16-23, 255 in bits 24-31. `first` is the frame's pixel index of out[0].
void pack_pixels(const RgbImage& frame, std::size_t first, std::span<std::uint32_t> out);
// The reverse: bytes 0, 1 and 2 of each word into the frame from pixel `first` on.
void unpack_pixels(std::span<const std::uint32_t> words, std::size_t first, RgbImage& frame);

// The three output tables end to end (red 0-255, green 256-511, blue 512-767).
std::array<float, 768> packed_luts(const engine::OutputLuts& luts);

}  // namespace lx_image::gpu
