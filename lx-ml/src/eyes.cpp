/*
 * Measures how open the eyes of a detected face are, using a face mesh network and a blendshape
 * network. A face box becomes a rotated square region, crop samples it for the mesh, and the
 * landmarks come back in image pixels; those landmarks give the region for a second mesh pass. The
 * refined points then feed the blendshape network for the blink score and the lid geometry for the
 * opening ratio. Crop and mesh_from_outputs must use the same Roi, since one undoes the mapping of
 * the other.
 */
#include "lx_ml/eyes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"

namespace lx_ml::eyes {

// Mesh points passed to the blendshape network, in the order of its input tensor. The highest
// index is 477, so a point list needs at least 478 entries.
const std::array<std::uint16_t, 146> SUBSET = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,  54,  55,
    58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,  103, 105, 107, 109,
    127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251, 263, 267, 269, 270, 276, 282, 283,
    284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318, 321, 323, 324, 332, 334,
    336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389,
    390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477};

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// Landmarks of the eye geometry: outer corners, lids and inner corners.
constexpr std::size_t kEye1Outer = 33, kEye1Inner = 133, kEye1Upper = 159, kEye1Lower = 145;
constexpr std::size_t kEye2Outer = 263, kEye2Inner = 362, kEye2Upper = 386, kEye2Lower = 374;
constexpr std::size_t kFitPoints = 468;  // the iris points do not enter the region fit

float distance(Point a, Point b) noexcept { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Brings an angle into [-pi, pi) by taking off whole turns: 3 pi / 2 has one turn to remove and
// becomes -pi / 2, and pi itself becomes -pi.
float wrap_angle(float angle) noexcept {
  return angle - std::floor((angle + kPi) / (2.0f * kPi)) * (2.0f * kPi);
}

// Square region from the detector's box, whose coordinates are fractions of the image. A box of
// 0.2 by 0.5 in a 1000x500 image is 200 by 250 pixels, so the side is 250 * 1.5 = 375. Without eye
// points the angle keeps Roi's default.
Roi first_region(const faces::FaceBox& face, std::uint32_t width, std::uint32_t height) {
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  const float fw = face.w * W, fh = face.h * H;
  Roi roi;
  if (face.eyes) {
    const auto& [e1, e2] = *face.eyes;
    // The eye offsets are scaled to pixels before atan2, because fractions of unequal sides would
    // distort the slope.
    roi.angle = wrap_angle(std::atan2((e2.y - e1.y) * H, (e2.x - e1.x) * W));
  }
  roi.cx = face.x * W + fw / 2.0f;
  roi.cy = face.y * H + fh / 2.0f;
  roi.w = roi.h = std::max(fw, fh) * 1.5f;
  return roi;
}

// Region around a mesh: the angle follows the line between the outer eye corners, the centre is
// the middle of the upright bounding box, and the side is 1.5 times the larger extent measured
// along the rotated axes. The points must reach at least index 263.
Roi roi_from_landmarks(std::span<const Point> p) {
  Roi roi;
  roi.angle = wrap_angle(std::atan2(p[kEye2Outer].y - p[kEye1Outer].y, p[kEye2Outer].x - p[kEye1Outer].x));
  const std::span<const Point> fit = p.first(std::min(p.size(), kFitPoints));
  float minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
  for (const Point& q : fit) {
    minx = std::fmin(minx, q.x);  // a NaN coordinate is ignored
    maxx = std::fmax(maxx, q.x);
    miny = std::fmin(miny, q.y);
    maxy = std::fmax(maxy, q.y);
  }
  roi.cx = (minx + maxx) / 2.0f;
  roi.cy = (miny + maxy) / 2.0f;
  const float c = std::cos(roi.angle), s = std::sin(roi.angle);
  float amin = INFINITY, amax = -INFINITY, cmin = INFINITY, cmax = -INFINITY;
  // Each point is projected onto the face's own axes; an upright box would overstate the size of a
  // tilted face.
  for (const Point& q : fit) {
    const float dx = q.x - roi.cx, dy = q.y - roi.cy;
    const float along = c * dx + s * dy, across = c * dy - s * dx;
    amin = std::fmin(amin, along);
    amax = std::fmax(amax, along);
    cmin = std::fmin(cmin, across);
    cmax = std::fmax(cmax, across);
  }
  roi.w = roi.h = std::max(amax - amin, cmax - cmin) * 1.5f;
  return roi;
}

// Samples the rotated region into side x side interleaved RGB values from 0 to 1. Each output
// pixel averages k * k bilinear samples, and whatever falls outside the image, or comes from a
// short buffer, counts as black.
std::vector<float> crop(const lx_image::RgbImage& image, const Roi& region, std::uint32_t side) {
  std::vector<float> out(std::size_t{side} * side * 3, 0.0f);
  if (side == 0) return out;
  const std::int64_t W = image.width, H = image.height;
  const float n = static_cast<float>(side);
  const float sx = region.w / n, sy = region.h / n;
  // Source pixels per output pixel, rounded up, set the sample grid: a region 500 wide at side 200
  // gives 2.5, so k is 3. The cap of 4 bounds the work, and a NaN ratio falls back to 1 because
  // converting it to int is undefined.
  const float kf = std::ceil(std::max(sx, sy));
  const int k = kf == kf ? static_cast<int>(std::clamp(kf, 1.0f, 4.0f)) : 1;
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const float norm = static_cast<float>(k * k) * 255.0f;
  const bool readable = image.data.size() >= image.pixel_count() * 3;
  const auto pixel = [&](std::int64_t x, std::int64_t y) -> const std::uint8_t* {
    if (!readable || x < 0 || y < 0 || x >= W || y >= H) return nullptr;
    return image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  };
  for (std::uint32_t r = 0; r < side; ++r) {
    for (std::uint32_t col = 0; col < side; ++col) {
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (int a = 0; a < k; ++a) {
        // Sub-samples spread evenly around the pixel: for k = 2 they sit at -0.25 and +0.25, for k
        // = 1 at 0. The position is relative to the region's centre, in image pixels once
        // multiplied by sy.
        const float v = (static_cast<float>(r) - n / 2.0f + (static_cast<float>(a) + 0.5f) / static_cast<float>(k) - 0.5f) * sy;
        for (int b = 0; b < k; ++b) {
          const float u =
              (static_cast<float>(col) - n / 2.0f + (static_cast<float>(b) + 0.5f) / static_cast<float>(k) - 0.5f) * sx;
          const float x = region.cx + c * u - s * v;
          const float y = region.cy + s * u + c * v;
          if (!(x == x) || !(y == y)) continue;
          const float x0f = std::floor(x), y0f = std::floor(y);
          // Drops far positions before the cast to integer, which is undefined for floats out of
          // range. Position -1 stays, because its right or lower neighbour can still lie in the
          // image.
          if (x0f < -2.0f || y0f < -2.0f || x0f > static_cast<float>(W) || y0f > static_cast<float>(H)) continue;
          const auto x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
          const float fx = x - x0f, fy = y - y0f;
          const std::uint8_t* p00 = pixel(x0, y0);
          const std::uint8_t* p10 = pixel(x0 + 1, y0);
          const std::uint8_t* p01 = pixel(x0, y0 + 1);
          const std::uint8_t* p11 = pixel(x0 + 1, y0 + 1);
          for (int ch = 0; ch < 3; ++ch) {
            float v4 = 0.0f;
            // The bilinear weights add up to 1 over the four neighbours; a missing one contributes
            // nothing, so the border fades to black.
            if (p00) v4 += (1.0f - fx) * (1.0f - fy) * p00[ch];
            if (p10) v4 += fx * (1.0f - fy) * p10[ch];
            if (p01) v4 += (1.0f - fx) * fy * p01[ch];
            if (p11) v4 += fx * fy * p11[ch];
            acc[ch] += v4;
          }
        }
      }
      float* dst = out.data() + (std::size_t{r} * side + col) * 3;
      for (int ch = 0; ch < 3; ++ch) dst[ch] = acc[ch] / norm;
    }
  }
  return out;
}

// Landmarks come as three numbers per point in crop pixels; x and y are used, the third is
// skipped. A value at half of MESH_SIDE maps to the region's centre, and the rotation is the one
// crop applied. Too few numbers, or no presence value, is an error.
Result<Mesh> mesh_from_outputs(const Roi& region, std::span<const float> landmarks, std::span<const float> presence) {
  if (landmarks.size() < MESH_POINTS * 3 || presence.empty())
    return std::unexpected(Error::message(
        fmt::format("face mesh gave {} numbers and {} presence values", landmarks.size(), presence.size())));
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const float side = static_cast<float>(MESH_SIDE);
  Mesh mesh;
  mesh.points.reserve(MESH_POINTS);
  for (std::size_t i = 0; i < MESH_POINTS; ++i) {
    const float u = (landmarks[3 * i] / side - 0.5f) * region.w;
    const float v = (landmarks[3 * i + 1] / side - 0.5f) * region.h;
    mesh.points.push_back({region.cx + c * u - s * v, region.cy + s * u + c * v});
  }
  // Sigmoid of the raw score, so 0 becomes 0.5.
  mesh.presence = 1.0f / (1.0f + std::exp(-presence[0]));
  return mesh;
}

std::vector<float> subset_input(std::span<const Point> points) {
  std::vector<float> out;
  out.reserve(SUBSET.size() * 2);
  for (std::uint16_t i : SUBSET) {
    out.push_back(points[i].x);
    out.push_back(points[i].y);
  }
  return out;
}

// Lid gap divided by eye width, averaged over both eyes, so the result does not depend on face
// size: a gap of 6 over a width of 30 gives 0.2. The floor of 1e-6 avoids a division by zero when
// both corners coincide.
float opening(std::span<const Point> p) {
  const float first = distance(p[kEye1Upper], p[kEye1Lower]) / std::max(distance(p[kEye1Outer], p[kEye1Inner]), 1e-6f);
  const float second =
      distance(p[kEye2Upper], p[kEye2Lower]) / std::max(distance(p[kEye2Outer], p[kEye2Inner]), 1e-6f);
  return (first + second) / 2.0f;
}

Result<float> blink(std::span<const float> scores) {
  if (scores.size() <= BLINK_RIGHT)
    return std::unexpected(Error::message(fmt::format("blendshape model gave {} values", scores.size())));
  return (scores[BLINK_LEFT] + scores[BLINK_RIGHT]) * 0.5f;
}

// ---- the networks -----------------------------------------------------------

namespace onnx {

namespace {

constexpr std::string_view kTarget = "lx_ml::eyes";
constexpr std::string_view kMeshEntry = "face-landmarks";
constexpr std::string_view kBlendEntry = "face-blendshapes";
constexpr std::size_t kMeshValues = std::size_t{MESH_SIDE} * MESH_SIDE * 3;

}  // namespace

// The output names sit beside the Poisonable session and not inside it, so outputs() can read them
// without going through run; nothing changes them after construction.
struct Graph::Held {
  struct Session {
    Ort::Session session;
    std::string input;
  };
  Held(Session s, std::vector<std::string> outs) : session("eye model mutex poisoned", std::move(s)), outputs(std::move(outs)) {}
  session::Poisonable<Session> session;
  std::vector<std::string> outputs;
};

Graph::Graph(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

Result<Graph> Graph::from_session(Ort::Session s) {
  const std::vector<std::string> inputs = session::onnx::input_names(s);
  if (inputs.empty()) return std::unexpected(Error::message("eye model has no input"));
  std::vector<std::string> outputs = session::onnx::output_names(s);
  return Graph(std::make_unique<Held>(Held::Session{std::move(s), inputs.front()}, std::move(outputs)));
}

const std::vector<std::string>& Graph::outputs() const noexcept { return held_->outputs; }

// Returns one vector per output, in the order of outputs(). The values are copied because the
// Ort::Value objects end with this call.
Result<std::vector<std::vector<float>>> Graph::run(std::span<const std::int64_t> shape, std::vector<float> data) const {
  return held_->session.run([&](Held::Session& g) -> Result<std::vector<std::vector<float>>> {
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, data, shape, held_->outputs);
    std::vector<std::vector<float>> values;
    values.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto v = session::onnx::tensor_data<float>(out[i], held_->outputs[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      values.emplace_back(v->begin(), v->end());
    }
    return values;
  });
}

EyeReader::EyeReader(Graph mesh, Graph blend) : mesh_(std::move(mesh)), blend_(std::move(blend)) {}

Result<std::shared_ptr<const EyeReader>> EyeReader::open(const std::filesystem::path& mesh_path,
                                                       const std::filesystem::path& blend_path) {
  auto mesh = session::onnx::load(
      "face mesh", mesh_path, false,
      [](Ort::Session&& s) -> Result<Graph> {
        auto graph = Graph::from_session(std::move(s));
        if (!graph) return graph;
        // The presence score is read from the second output, so a single-output mesh is refused
        // here rather than on every read.
        if (graph->outputs().size() <= 1)
          return std::unexpected(Error::message(fmt::format(
              "face mesh model has outputs [{}]; expected the landmarks and a presence score",
              fmt::join(graph->outputs(), ", "))));
        return graph;
      },
      [](Graph& g) -> Result<void> {
        const std::array<std::int64_t, 4> shape{1, MESH_SIDE, MESH_SIDE, 3};
        auto warm = g.run(shape, std::vector<float>(kMeshValues, 0.5f));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  auto blend = session::onnx::load(
      "face blendshapes", blend_path, false,
      [](Ort::Session&& s) -> Result<Graph> {
        auto graph = Graph::from_session(std::move(s));
        if (!graph) return graph;
        if (graph->outputs().empty()) return std::unexpected(Error::message("blendshape model has no output"));
        return graph;
      },
      [](Graph& g) -> Result<void> {
        const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(SUBSET.size()), 2};
        auto warm = g.run(shape, std::vector<float>(SUBSET.size() * 2, 100.0f));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
  if (!blend) return std::unexpected(std::move(blend.error()));
  return std::make_shared<const EyeReader>(std::move(*mesh), std::move(*blend));
}

std::shared_ptr<const EyeReader> EyeReader::load(const models::ModelRoots& roots) {
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* mesh_entry = manifest.find(kMeshEntry);
  const auto mesh = mesh_entry ? roots.find_file(mesh_entry->file) : std::nullopt;
  const models::ModelEntry* blend_entry = manifest.find(kBlendEntry);
  const auto blend = blend_entry ? roots.find_file(blend_entry->file) : std::nullopt;
  // Both networks are needed, so one missing file disables the reader as a whole; callers must
  // handle null.
  if (!mesh || !blend) {
    lx_core::log::info(kTarget, "eye models not present in {}; closed eyes will not be looked for", roots.describe());
    return nullptr;
  }
  auto reader = open(*mesh, *blend);
  if (!reader) {
    lx_core::log::warn(kTarget, "eye models unusable ({}); closed eyes will not be looked for",
                       reader.error().to_string());
    return nullptr;
  }
  return std::move(*reader);
}

Result<Mesh> EyeReader::mesh(const lx_image::RgbImage& image, const Roi& region) const {
  const std::array<std::int64_t, 4> shape{1, MESH_SIDE, MESH_SIDE, 3};
  auto out = mesh_.run(shape, crop(image, region, MESH_SIDE));
  if (!out) return std::unexpected(std::move(out.error()));
  const std::span<const float> none;
  return mesh_from_outputs(region, (*out)[0], out->size() > 1 ? std::span<const float>((*out)[1]) : none);
}

// Returns nothing both when the face is unsuitable (no eye points, too small, presence too low)
// and when a network fails; only failures are logged.
std::optional<lx_core::model::EyeState> EyeReader::read(const lx_image::RgbImage& image,
                                                        const faces::FaceBox& face) const {
  if (!face.eyes) return std::nullopt;
  const float fw = face.w * static_cast<float>(image.width), fh = face.h * static_cast<float>(image.height);
  if (!(std::min(fw, fh) >= MIN_FACE_PIXELS)) return std::nullopt;
  auto state = [&]() -> Result<std::optional<lx_core::model::EyeState>> {
    auto first = mesh(image, first_region(face, image.width, image.height));
    if (!first) return std::unexpected(std::move(first.error()));
    // The second pass runs on a region fitted to the first mesh, which follows the face more
    // closely than the detector's box; only this pass has its presence score judged.
    auto refined = mesh(image, roi_from_landmarks(first->points));
    if (!refined) return std::unexpected(std::move(refined.error()));
    if (refined->presence < MIN_PRESENCE) return std::nullopt;
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(SUBSET.size()), 2};
    auto scores = blend_.run(shape, subset_input(refined->points));
    if (!scores) return std::unexpected(std::move(scores.error()));
    auto blinked = blink(scores->front());
    if (!blinked) return std::unexpected(std::move(blinked.error()));
    return lx_core::model::EyeState{*blinked, opening(refined->points)};
  }();
  if (!state) {
    lx_core::log::warn(kTarget, "reading the eyes failed: {}", state.error().to_string());
    return std::nullopt;
  }
  return *state;
}

}  // namespace onnx
}  // namespace lx_ml::eyes
