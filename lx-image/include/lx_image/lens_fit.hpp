// The distortion the camera corrected in its own rendering, measured
// against our develop, and how it joins an edit.
//
// Many cameras straighten the lens in their own JPEG. Warping our develop by
// candidate amounts of the distortion dial and finding the one whose edges
// line up best with the camera's edges measures that correction; the edit's
// lens_auto dial ("Lens corrections") then adds it to the hand-set
// distortion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lx_core/bypass.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_image/image.hpp"

namespace lx_image::lens_fit {

struct Fit {
  float distortion = 0.0f;  // the distortion dial's units, within -60 ... 60 exclusive
  float peak = 0.0f;        // edge agreement (a correlation) at that distortion
  float margin = 0.0f;      // peak less the median agreement of the coarse scan
  float at_zero = 0.0f;     // edge agreement with no distortion
  bool operator==(const Fit&) const = default;
};

// The distortion at which `ours` best matches the camera's rendering: a
// coarse scan of -60 ... 60 in steps of 4, then steps of 0.5 around the
// best, on frames reduced to 640 px on the long side (ours stretched to the
// camera's proportions). None when it cannot be trusted: either frame under
// 64 px wide, a peak under 0.25 or within 0.02 of the scan's median, or the
// best at an end of the range.
std::optional<Fit> solve(const RgbImage& ours, const RgbImage& camera);

// The Sobel gradient magnitude of a luma plane; the one-pixel border is 0
// (all of it under 3 rows or columns).
std::vector<float> edges(std::span<const float> luma, std::uint32_t width, std::uint32_t height);

// The edit with the measured distortion added by its lens_auto dial (up to
// the whole measurement at 100 and above; lens_auto then reads 0); the edit
// itself when there is no fit, the fit is exactly 0 or lens_auto is not
// above 0.
lx_core::bypass::Rendered<lx_core::model::EditParams> with_measured(const lx_core::model::EditParams& edit,
                                                                    const std::optional<Fit>& fit);

}  // namespace lx_image::lens_fit
