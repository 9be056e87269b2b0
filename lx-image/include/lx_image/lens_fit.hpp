// The distortion the camera corrected in its own rendering, measured
// against our develop, and how it joins an edit.
#pragma once

#include <optional>

#include "lx_core/bypass.hpp"
#include "lx_core/model/edit.hpp"

namespace lx_image::lens_fit {

struct Fit {
  float distortion = 0.0f;  // the distortion dial's units, -100 ... 100
  float peak = 0.0f;        // edge agreement at that distortion
  float margin = 0.0f;      // peak less the median agreement of the scan
  float at_zero = 0.0f;     // edge agreement with no distortion
  bool operator==(const Fit&) const = default;
};

// The edit with the measured distortion added by its lens_auto dial (up to
// the whole measurement at 100 and above; lens_auto then reads 0); the edit
// itself when there is no fit, the fit is exactly 0 or lens_auto is not
// above 0.
lx_core::bypass::Rendered<lx_core::model::EditParams> with_measured(const lx_core::model::EditParams& edit,
                                                                    const std::optional<Fit>& fit);

}  // namespace lx_image::lens_fit
