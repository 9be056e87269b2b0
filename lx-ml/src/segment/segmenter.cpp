// Pass-through until the masks and enhancement-models work fills it in: no
// segmentation graph can be run yet, so a present model file is reported
// unusable and the segmentation job fails with its own sentence.
#include "lx_core/log.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/segment.hpp"

namespace lx_ml::segment {

std::unique_ptr<FrameSegmenter> load_segmenter(const models::ModelRoots& roots) {
  constexpr std::string_view kTarget = "lx_ml::segment";
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* entry = manifest.find("segmentation-ade20k");
  if (!entry) return nullptr;
  if (!roots.find_file(entry->file)) {
    lx_core::log::info(kTarget, "segmentation model not present in {}; no masks will be offered", roots.describe());
    return nullptr;
  }
  lx_core::log::warn(kTarget, "segmentation model unusable ({}); no masks will be offered",
                     "this build has no segmentation decoder");
  return nullptr;
}

}  // namespace lx_ml::segment
