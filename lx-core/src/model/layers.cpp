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
  // Member by member against the defaults the rows declare: == on floats
  // takes -0 for 0 and never a NaN; lists compare by length first.
  static const LayerParams kDefault{};
  return *this == kDefault;
}

LX_DEFAULT_SPECIAL_MEMBERS(MaskLayer);
bool MaskLayer::operator==(const MaskLayer&) const = default;

}  // namespace lx_core::model
