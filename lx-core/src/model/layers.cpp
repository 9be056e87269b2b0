// Mask layers: the depth band's conversion and the identity test of a
// layer's dials.
#include "lx_core/model/layers.hpp"

namespace lx_core::model {

DepthSelect StoredDepthSelect::band() const noexcept {
  if (near && far) return DepthSelect{*near, *far};
  float split = 50.0f + shift * 0.5f;
  if (split < 0.0f) split = 0.0f;
  if (split > 100.0f) split = 100.0f;
  if (part) {
    return *part == DepthPart::Foreground ? DepthSelect{0.0f, split} : DepthSelect{split, 100.0f};
  }
  return DepthSelect{near.value_or(0.0f), far.value_or(100.0f)};
}

bool LayerParams::is_identity() const noexcept {
  const float plain[] = {ev,       wb_tint, contrast, highlights, shadows,    whites,  blacks,
                         midtones, clarity, dehaze,   denoise,    saturation, vibrance};
  for (float v : plain)
    if (v != 0.0f) return false;
  if (wb_temp) return false;
  if (!curve.empty() || !curve_r.empty() || !curve_g.empty() || !curve_b.empty() || !colors.empty() ||
      !disabled.empty())
    return false;
  for (const TonalBand* band : {&details.shadows, &details.midtones, &details.highlights})
    if (band->detail != 0.0f || band->contrast != 0.0f) return false;
  return sharpen.amount == 0.0f && sharpen.radius == 1.0f && sharpen.threshold == 0.0f && sharpen.masking == 0.0f;
}

LX_DEFAULT_SPECIAL_MEMBERS(MaskLayer);
bool MaskLayer::operator==(const MaskLayer&) const = default;

}  // namespace lx_core::model
