// Colour temperature: the Planckian locus, and the temperature and tint of
// a neutral colour. One home for the raw decoder (a camera's as-shot white),
// the tone engine (white-balance multipliers) and propagation (white balance
// carried as a shift in mired).
#pragma once

#include <utility>

namespace lx_core::cct {

// A neutral colour in CIE XYZ as (temperature in kelvin, tint); (6500, 0)
// for a colour without light.
std::pair<float, float> neutral_xyz_to_cct_tint(float x, float y, float z) noexcept;
// The Planckian locus at `kelvin` in CIE 1960 (u, v), by Krystek's rational
// approximation (good from 1000 K to 15000 K): the one locus of the
// program, for colour temperature and for white balance alike.
std::pair<float, float> planckian_uv(float kelvin) noexcept;

}  // namespace lx_core::cct
