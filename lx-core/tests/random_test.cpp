#include "lx_core/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>

// The first outputs of SplitMix64 seeded with 1234567, the check values
// implementations of the published algorithm are tested against: the
// inpainting draws its candidates from this stream, so a changed step
// would change its results silently.
TEST(SplitMix64, GivesTheReferenceSequence) {
  constexpr std::uint64_t kReference[] = {6457827717110365317u, 3203168211198807973u, 9817491932198370423u,
                                          4593380528125082431u, 16408922859458223821u};
  lx_core::random::SplitMix64 rng(1234567);
  for (const std::uint64_t want : kReference) EXPECT_EQ(rng.next(), want);
}
