// Row kernels of the CPU tone operators (private to the engine), written
// so that the compiler vectorises them; each computes exactly what the
// per-pixel operator in tone.cpp computes.
#pragma once

#include <cstddef>

namespace lx_image::engine {

// Saturation and vibrance (step 5 of the linear operators) on n
// interleaved R, G, B pixels, in place.
void satvib_row(float* rgb, std::size_t n, float sat, float vib) noexcept;

}  // namespace lx_image::engine
