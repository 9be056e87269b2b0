/*
 * Finds faces with a YuNet-layout ONNX network and returns boxes as fractions of the image. An
 * image is scaled into a padded square, run once, and the outputs of three strides are decoded
 * into one candidate list; implausible boxes go first, then overlapping ones. The Letterbox made
 * for the input must also be used for decoding, because it holds the scale and padding to undo.
 * try_detect reports errors, while detect logs them and returns an empty list.
 */
#include "lx_ml/faces.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_ml/session.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"

namespace lx_ml::faces {

namespace {

constexpr std::string_view kTarget = "lx_ml::faces";
constexpr float kMinScore = 0.6f;

// The total order of floats as a signed key: negative NaN lowest, then
// -inf ... -0, +0 ... +inf, positive NaN highest.
std::int32_t total_key(float v) noexcept {
  auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative value the mask is 0x7FFFFFFF and flips all bits but the sign; for others it is
  // 0. Thus -2 (0xC0000000) becomes 0xBFFFFFFF, below -1 (0xBF800000) at 0xC07FFFFF.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

// Fits the image into the square by its tighter side. For 1280x960 and side 640 the scale is 0.5,
// the content 640x480, padx 0 and pady 80. The padding comes from the unrounded size, so it can be
// fractional.
Letterbox letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const float s = static_cast<float>(side);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  Letterbox box;
  box.scale = std::fmin(s / fw, s / fh);  // a quotient that is not a number yields the other
  const float sw = fw * box.scale, sh = fh * box.scale;
  box.rw = std::max<std::uint32_t>(lx_image::num::to_u32(sw), 1);
  box.rh = std::max<std::uint32_t>(lx_image::num::to_u32(sh), 1);
  box.padx = (s - sw) / 2.0f;
  box.pady = (s - sh) / 2.0f;
  return box;
}

// Builds three planes in blue, green, red order with byte values from 0 to 255, unscaled; the
// padding stays 0.
std::vector<float> input_tensor(const lx_image::RgbImage& image, const Letterbox& box, std::uint32_t side) {
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> tensor(3 * plane, 0.0f);
  const lx_image::RgbImage scaled =
      lx_image::resize::resample(image, box.rw, box.rh, lx_image::resize::Filter::Triangle);
  const float last = static_cast<float>(side - 1);
  for (std::uint32_t y = 0; y < scaled.height; ++y) {
    // The fractional padding is rounded per row, as is the column below; a position past the
    // square is skipped, since writing it would leave the plane.
    const float row = std::round(static_cast<float>(y) + box.pady);
    if (!(row >= 0.0f && row <= last)) continue;
    const std::size_t r = static_cast<std::size_t>(row) * side;
    const std::uint8_t* px = scaled.row(y);
    for (std::uint32_t x = 0; x < scaled.width; ++x, px += 3) {
      const float col = std::round(static_cast<float>(x) + box.padx);
      if (!(col >= 0.0f && col <= last)) continue;
      const std::size_t at = r + static_cast<std::size_t>(col);
      tensor[at] = px[2];              // blue
      tensor[plane + at] = px[1];      // green
      tensor[2 * plane + at] = px[0];  // red
    }
  }
  return tensor;
}

// Decodes one stride's square grid: side 640 with stride 8 has 80 columns and 6400 cells. Boxes
// are appended to out, so several strides share the list. Outputs that are too short cost this
// stride a warning and leave out unchanged. The cls and obj values are clamped, and the score is
// the square root of their product: 0.81 and 0.49 give 0.63.
void decode_stride(const StrideOutputs& o, const Letterbox& box, std::uint32_t width, std::uint32_t height,
                   std::vector<FaceBox>& out, std::uint32_t side) {
  const std::uint32_t cols = side / o.stride;
  const std::size_t n = std::size_t{cols} * cols;
  if (o.cls.size() < n || o.obj.size() < n || o.bbox.size() < 4 * n) {
    lx_core::log::warn(kTarget, "face model stride {}: expected {} cells, got cls {} obj {} bbox {}", o.stride, n,
                       o.cls.size(), o.obj.size(), o.bbox.size());
    return;
  }
  const bool landmarks = o.kps && o.kps->size() >= 10 * n;
  const float s = static_cast<float>(o.stride);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  for (std::size_t i = 0; i < n; ++i) {
    const float score = std::sqrt(std::clamp(o.cls[i], 0.0f, 1.0f) * std::clamp(o.obj[i], 0.0f, 1.0f));
    if (score < kMinScore) continue;  // a NaN score goes on, and the filter drops it
    const float col = static_cast<float>(i % cols), row = static_cast<float>(i / cols);
    const float* b = o.bbox.data() + 4 * i;
    // Offsets are in cells and sizes are logarithms of cells. At stride 8, column 10 with offset
    // 0.5 has centre 84, and a size value of 0 gives width 8; with padx 0, scale 0.5 and image
    // width 1280 the left edge is (84 - 4) / 0.5 / 1280 = 0.125.
    const float bw = std::exp(b[2]) * s, bh = std::exp(b[3]) * s;
    const float cx = (col + b[0]) * s, cy = (row + b[1]) * s;
    FaceBox face;
    face.x = (cx - bw / 2.0f - box.padx) / box.scale / fw;
    face.y = (cy - bh / 2.0f - box.pady) / box.scale / fh;
    face.w = bw / box.scale / fw;
    face.h = bh / box.scale / fh;
    face.score = score;
    if (landmarks) {
      const float* k = o.kps->data() + 10 * i;
      const auto point = [&](float kx, float ky) {
        return Point{((kx + col) * s - box.padx) / box.scale / fw, ((ky + row) * s - box.pady) / box.scale / fh};
      };
      // Of the ten keypoint numbers per cell, the first two points are kept as the eyes.
      face.eyes = std::pair{point(k[0], k[1]), point(k[2], k[3])};
    }
    out.push_back(face);
  }
}

// Boxes may hang over the image by up to a quarter of its size. The tests are phrased as what to
// keep, so a box with a NaN score, position or size fails them and is removed.
std::vector<FaceBox> plausible(std::vector<FaceBox> candidates) {
  std::erase_if(candidates, [](const FaceBox& f) {
    const bool keep = f.score >= kMinScore && f.w > 0.005f && f.h > 0.005f && f.w <= 1.5f && f.h <= 1.5f &&
                      f.x > -0.25f && f.y > -0.25f && f.x + f.w < 1.25f && f.y + f.h < 1.25f;
    return !keep;
  });
  return candidates;
}

// Intersection over union. Two 0.2 by 0.2 boxes shifted by 0.1 share 0.02 of a union of 0.06,
// about 0.33; boxes that do not meet clamp to 0, and a vanishing union returns 0 instead of
// dividing.
float overlap(const FaceBox& a, const FaceBox& b) noexcept {
  const float iw = std::fmax(std::fmin(a.x + a.w, b.x + b.w) - std::fmax(a.x, b.x), 0.0f);
  const float ih = std::fmax(std::fmin(a.y + a.h, b.y + b.h) - std::fmax(a.y, b.y), 0.0f);
  const float inter = iw * ih;
  const float uni = std::fmax(a.w * a.h, 0.0f) + std::fmax(b.w * b.h, 0.0f) - inter;
  if (uni <= 1e-9f) return 0.0f;
  return inter / uni;
}

// Greedy suppression: boxes are taken from the highest score down, and one is kept if it overlaps
// every kept box by less than the threshold. Dropped boxes suppress nothing. Equal scores keep
// their input order, and total_key gives the sort a valid order even with NaN.
std::vector<FaceBox> nms(std::vector<FaceBox> boxes, float threshold) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FaceBox& a, const FaceBox& b) { return total_key(a.score) > total_key(b.score); });
  std::vector<FaceBox> kept;
  for (const FaceBox& box : boxes) {
    const bool clear =
        std::all_of(kept.begin(), kept.end(), [&](const FaceBox& k) { return overlap(box, k) < threshold; });
    if (clear) kept.push_back(box);
  }
  return kept;
}

// ---- the network ------------------------------------------------------------

namespace onnx {

namespace {

constexpr std::string_view kEntry = "yunet-face-detection";
constexpr std::string_view kLabel = "face detector";
constexpr std::array<std::uint32_t, 3> kStrides = {8, 16, 32};
constexpr float kOverlap = 0.3f;

std::string stride_name(std::string_view prefix, std::uint32_t stride) { return fmt::format("{}_{}", prefix, stride); }

}  // namespace

struct FaceDetector::Held {
  struct Graph {
    Ort::Session session;
    std::string input;
    std::vector<std::string> outputs;  // every output of the graph
  };
  explicit Held(Graph g) : graph("face detector mutex poisoned", std::move(g)) {}
  session::Poisonable<Graph> graph;
};

FaceDetector::FaceDetector(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FaceDetector::~FaceDetector() = default;

Result<std::shared_ptr<const FaceDetector>> FaceDetector::open(const std::filesystem::path& path) {
  using Loaded = std::shared_ptr<const FaceDetector>;
  return session::onnx::load(
      kLabel, path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("face model has no inputs"));
        const Ort::TypeInfo info = s.GetInputTypeInfo(0);
        if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
          const std::vector<std::int64_t> dims = info.GetTensorTypeAndShapeInfo().GetShape();
          const std::int64_t side = INPUT_SIDE;
          // Refuses a model whose height and width are fixed at another size; dimensions that are
          // not positive count as flexible and pass.
          if (dims.size() == 4 && dims[2] > 0 && dims[3] > 0 && !(dims[2] == side && dims[3] == side))
            return std::unexpected(Error::message(
                fmt::format("face model wants a fixed {}x{} input but this decode feeds {}x{};{}set "
                            "faces::INPUT_SIDE to match the model",
                            dims[2], dims[3], side, side, std::string(26, ' '))));
        }
        std::vector<std::string> outputs = session::onnx::output_names(s);
        std::vector<std::string> missing;
        // Missing names are gathered first so the error lists them together; kps is not required,
        // since boxes work without eye points.
        for (std::uint32_t stride : kStrides)
          for (const char* prefix : {"cls", "obj", "bbox"})
            if (std::find(outputs.begin(), outputs.end(), stride_name(prefix, stride)) == outputs.end())
              missing.push_back(stride_name(prefix, stride));
        if (!missing.empty())
          return std::unexpected(Error::message(
              fmt::format("face model outputs do not match the expected YuNet layout — missing {}; the model "
                          "provides [{}]",
                          fmt::join(missing, ", "), fmt::join(outputs, ", "))));
        return std::make_shared<const FaceDetector>(
            std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), std::move(outputs)}));
      },
      [](Loaded& detector) -> Result<void> {
        const std::array<std::uint8_t, 3> grey{128, 128, 128};
        auto warm = detector->try_detect(lx_image::RgbImage::filled(INPUT_SIDE, INPUT_SIDE, grey));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

std::shared_ptr<const FaceDetector> FaceDetector::load(const models::ModelRoots& roots) {
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* entry = manifest.find(kEntry);
  if (!entry) return nullptr;
  const auto path = roots.find_file(entry->file);
  if (!path) {
    lx_core::log::info(kTarget, "face detector not present in {}; culling will use saliency only", roots.describe());
    return nullptr;
  }
  auto detector = open(*path);
  if (!detector) {
    lx_core::log::warn(kTarget, "face detector unusable ({}); culling will use saliency only",
                       detector.error().to_string());
    return nullptr;
  }
  return std::move(*detector);
}

Result<std::vector<FaceBox>> FaceDetector::try_detect(const lx_image::RgbImage& image) const {
  const std::uint32_t W = image.width, H = image.height;
  // Images under 16 pixels on a side yield no faces, not an error.
  if (W <= 15 || H <= 15) return std::vector<FaceBox>{};
  const Letterbox box = letterbox(W, H);
  std::vector<float> tensor = input_tensor(image, box);
  return held_->graph.run([&](Held::Graph& g) -> Result<std::vector<FaceBox>> {
    const std::array<std::int64_t, 4> shape{1, 3, INPUT_SIDE, INPUT_SIDE};
    // The outputs are requested in the order of g.outputs, which lets find use the position of a
    // name as the index into out.
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, g.outputs);
    const auto find = [&](const std::string& name) -> const Ort::Value* {
      const auto at = std::find(g.outputs.begin(), g.outputs.end(), name);
      return at == g.outputs.end() ? nullptr : &out[static_cast<std::size_t>(at - g.outputs.begin())];
    };
    std::vector<FaceBox> candidates;
    for (std::uint32_t stride : kStrides) {
      std::array<std::span<const float>, 3> parts;
      std::size_t k = 0;
      for (const char* prefix : {"cls", "obj", "bbox"}) {
        const std::string name = stride_name(prefix, stride);
        const Ort::Value* value = find(name);
        if (!value) return std::unexpected(Error::message(fmt::format("face model has no output {}", name)));
        auto data = session::onnx::tensor_data<float>(*value, name);
        if (!data) return std::unexpected(std::move(data.error()));
        parts[k++] = *data;
      }
      std::optional<std::span<const float>> kps;
      if (const Ort::Value* value = find(stride_name("kps", stride))) {
        if (auto data = session::onnx::tensor_data<float>(*value, "kps")) kps = *data;
      }
      decode_stride({stride, parts[0], parts[1], parts[2], kps}, box, W, H, candidates);
    }
    // The filter comes first so that an implausible box with a high score cannot suppress a
    // plausible one.
    return nms(plausible(std::move(candidates)), kOverlap);
  });
}

std::vector<FaceBox> FaceDetector::detect(const lx_image::RgbImage& image) const {
  auto faces = try_detect(image);
  if (!faces) {
    lx_core::log::warn(kTarget, "face detection failed: {}", faces.error().to_string());
    return {};
  }
  return std::move(*faces);
}

}  // namespace onnx
}  // namespace lx_ml::faces
