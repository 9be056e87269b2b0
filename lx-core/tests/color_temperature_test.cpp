#include <utility>

#include <gtest/gtest.h>

#include "lx_core/color_temperature.hpp"

namespace lx_core::cct {
namespace {

TEST(NeutralToCct, BlackAndD65) {
  EXPECT_EQ(cct::neutral_xyz_to_cct_tint(0.0f, 0.0f, 0.0f), (std::pair{6500.0f, 0.0f}));
  const auto [t, tint] = cct::neutral_xyz_to_cct_tint(0.9505f, 1.0f, 1.089f);
  EXPECT_NEAR(t, 6504.0f, 2.0f);
  EXPECT_NEAR(tint, -9.8f, 0.2f);
  // A very warm neutral stays inside the decoder's range.
  EXPECT_GE(cct::neutral_xyz_to_cct_tint(1.0f, 0.4f, 0.01f).first, 1800.0f);
}

}  // namespace
}  // namespace lx_core::cct
