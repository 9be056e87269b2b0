#include "lx_image/lens_fit.hpp"

#include <algorithm>

namespace lx_image::lens_fit {

lx_core::bypass::Rendered<lx_core::model::EditParams> with_measured(const lx_core::model::EditParams& edit,
                                                                    const std::optional<Fit>& fit) {
  // A NaN distortion counts as not 0 and is added like any other.
  if (!fit || fit->distortion == 0.0f || !(edit.lens_auto > 0.0f))
    return lx_core::bypass::Rendered<lx_core::model::EditParams>::borrowed(edit);
  lx_core::model::EditParams adjusted = edit;
  adjusted.lens.distortion += fit->distortion * std::min(edit.lens_auto / 100.0f, 1.0f);
  adjusted.lens_auto = 0.0f;
  return lx_core::bypass::Rendered<lx_core::model::EditParams>::owned(std::move(adjusted));
}

}  // namespace lx_image::lens_fit
