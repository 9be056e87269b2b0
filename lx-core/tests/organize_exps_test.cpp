#include "organize/exps.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lx_core/simd_targets.hpp"

namespace lx_core::organize::detail {
namespace {

// Many exponentials at once give std::exp's bits for every value: the
// weights of learned offsets (-50..0) densely, every entry of the table
// behind the eight-at-a-time steps, both ends of their range, values
// beyond it, NaN and the infinities, and runs of every length to 17 so
// that the lanes left after the last eight are met too.
TEST(Exps, GiveTheLibrarysBitsForEveryValue) {
#if LX_SIMD_CLONES
  // Where AVX-512 is, the eight-at-a-time steps must be the ones tested
  // here: if the probe turned them off, the C library's exp changed.
  if (lx_core::simd::has_v4()) {
    EXPECT_TRUE(exps_in_eights());
  }
#endif
  std::vector<double> x;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> weights(-50.0, 0.0), wide(-800.0, 800.0), small(-1e-3, 1e-3);
  for (int i = 0; i < 200000; ++i) x.push_back(weights(rng));
  for (int i = 0; i < 20000; ++i) x.push_back(wide(rng));
  for (int i = 0; i < 20000; ++i) x.push_back(small(rng));
  // k / 128 ln 2 and its neighbours: every table entry, at the rounding's edges.
  for (int k = -6500; k <= 200; ++k) {
    const double at = k * 0.0054152123481245725;  // ln 2 / 128
    x.push_back(at);
    x.push_back(std::nextafter(at, 1e9));
    x.push_back(at + 0.0027076061740622863);  // half way to the next
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1p-55, 0x1.fffffffffffffp-55, 1e-300, -4.9e-324, 511.9999, 512.0,
                   -512.0, -708.39, -708.4, -745.13, -745.14, 709.78, 709.79, 1000.0, -1000.0, inf, -inf,
                   std::numeric_limits<double>::quiet_NaN(), -50.0, std::nextafter(-50.0, 0.0), -25.0})
    x.push_back(v);
  std::vector<double> out(x.size());
  exps(x, out);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(std::exp(x[i])))
        << "x = " << std::hexfloat << x[i] << " (eight at a time: " << exps_in_eights() << ")";
  for (std::size_t n = 0; n <= 17; ++n) {
    std::vector<double> some(x.end() - static_cast<std::ptrdiff_t>(n), x.end()), got(n, 1.5);
    exps(some, got);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(std::exp(some[i]))) << n << " " << i;
  }
}

}  // namespace
}  // namespace lx_core::organize::detail
