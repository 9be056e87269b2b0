// apply_cached is a pass-through for now: retouch spots (removal, cloning, healing) of an 8-bit frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lx_core/model/spot.hpp"
#include "lx_image/image.hpp"
#include "lx_image/inpaint.hpp"

namespace lx_image::retouch {

// Computed spot fills kept between renders.
class Fills {};

struct SharedFills {
  std::mutex mutex;
  Fills fills;
};

struct FillsKey {
  std::shared_ptr<SharedFills> fills;
  std::uint64_t key = 0;
};

// The learned guide and the smallest spot size (fraction of the frame's
// shorter side) that asks it; absent: no guide.
using GuideSetting = std::optional<std::pair<inpaint::Guide*, float>>;

void apply_cached(RgbImage& frame, const std::vector<lx_core::model::Spot>& spots, const std::optional<FillsKey>& cache,
                  const GuideSetting& guide);

}  // namespace lx_image::retouch
