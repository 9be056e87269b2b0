// Faces: the detector's box record, the letterbox the network sees, the
// decoding of its per-stride outputs and the suppression of overlapping
// boxes, pure and tested on their own; and the network itself (YuNet),
// which uses them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::faces {

// The side of the square network input. The released graph is fixed at
// 640 x 640; a graph fixed at another size is refused.
inline constexpr std::uint32_t INPUT_SIDE = 640;

struct Point {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Point&) const = default;
};

// One face, normalised to the photograph passed in: x and w are fractions
// of its width, y and h of its height; (x, y) is the top-left corner.
struct FaceBox {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float score = 0.0f;
  // The network's first two landmarks, the eye centres in its order;
  // absent when its stride has no (long enough) landmark output.
  std::optional<std::pair<Point, Point>> eyes;
  bool operator==(const FaceBox&) const = default;
};

// Where a W x H picture lands in the square input: scaled by `scale` to
// rw x rh and shifted by (padx, pady), computed from the unrounded size.
struct Letterbox {
  float scale = 1.0f;
  std::uint32_t rw = 0;
  std::uint32_t rh = 0;
  float padx = 0.0f;
  float pady = 0.0f;
};
Letterbox letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t side = INPUT_SIDE);

// The network input: a zeroed 1 x 3 x side x side tensor holding the
// picture resampled (triangle filter) into the letterbox, planes blue,
// green, red, values 0..255.
std::vector<float> input_tensor(const lx_image::RgbImage& image, const Letterbox& box,
                                std::uint32_t side = INPUT_SIDE);

// The outputs of one stride, as read from the network: class and
// objectness scores per cell, four box values per cell, ten landmark
// values per cell (absent when the graph has none).
struct StrideOutputs {
  std::uint32_t stride = 0;
  std::span<const float> cls;
  std::span<const float> obj;
  std::span<const float> bbox;
  std::optional<std::span<const float>> kps;
};

// The candidates of one stride whose score reaches 0.6, mapped back to the
// photograph, in row-major cell order; appended to `out`. Outputs shorter
// than the grid (cols = side / stride) log the stride warning and add
// nothing.
void decode_stride(const StrideOutputs& outputs, const Letterbox& box, std::uint32_t width,
                   std::uint32_t height, std::vector<FaceBox>& out, std::uint32_t side = INPUT_SIDE);

// The candidates that pass the plausibility filter (score at least 0.6,
// sides above 0.005 and at most 1.5, reaching no further than a quarter of
// the frame beyond its edges), order kept.
std::vector<FaceBox> plausible(std::vector<FaceBox> candidates);

// Intersection over union; 0 when the union is at most 1e-9.
float overlap(const FaceBox& a, const FaceBox& b) noexcept;

// Non-maximum suppression: the boxes sorted by score, highest first (a
// stable sort under the total order of floats), each kept when its overlap
// with every box kept so far is below `threshold`.
std::vector<FaceBox> nms(std::vector<FaceBox> boxes, float threshold);

namespace onnx {

// The YuNet face detector: input (1, 3, 640, 640) blue, green, red planes
// of 0..255 values; per stride 8, 16 and 32 the outputs "cls_{s}",
// "obj_{s}", "bbox_{s}" and optionally "kps_{s}". One detection at a time
// holds the session's lock from the run until its boxes are final.
class FaceDetector {
 public:
  // The detector of the manifest's "yunet-face-detection" when its file is
  // in the folders and loads; null otherwise, saying why (info when
  // absent, a warning when refused).
  static std::shared_ptr<const FaceDetector> load(const models::ModelRoots& roots);
  // The same for one graph file; the refusal as an error.
  static Result<std::shared_ptr<const FaceDetector>> open(const std::filesystem::path& path);

  // The faces, best first, or the error ("face model has no output {}",
  // "face detector mutex poisoned", the runtime's). Frames of 15 pixels or
  // less on a side have none and run nothing.
  Result<std::vector<FaceBox>> try_detect(const lx_image::RgbImage& image) const;
  // try_detect with an error logged ("face detection failed: {}") and
  // answered as no face.
  std::vector<FaceBox> detect(const lx_image::RgbImage& image) const;

  struct Held;
  explicit FaceDetector(std::unique_ptr<Held> held);
  ~FaceDetector();

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::faces
