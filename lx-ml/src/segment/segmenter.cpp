// The ADE20K segmenter: the picture resized into a fixed 512-pixel square,
// one run, and the output sampled back onto the picture's own area.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/segment.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::segment {

namespace {

constexpr std::string_view kTarget = "lx_ml::segment";
constexpr std::string_view kEntry = "segmentation-ade20k";

// The lower limit of 1 keeps a very long, thin picture from losing its short side; the upper one
// absorbs float error above the square.
std::uint32_t working_side(std::uint32_t side, float s) noexcept {
  return std::clamp<std::uint32_t>(lx_image::num::to_u32(static_cast<float>(side) * s), 1, kInputSide);
}

}  // namespace

// Fits the picture into the square with its proportions kept and centres it. 1024x768 gives a
// scale of 0.5, an area of 512x384 and an offset of (0, 64). Smaller pictures are scaled up, and a
// zero side is treated as 1 to avoid dividing by zero.
Placement placement(std::uint32_t width, std::uint32_t height) noexcept {
  const float side = static_cast<float>(kInputSide);
  const float s = std::min(side / static_cast<float>(std::max<std::uint32_t>(width, 1)),
                           side / static_cast<float>(std::max<std::uint32_t>(height, 1)));
  Placement at;
  at.w = working_side(width, s);
  at.h = working_side(height, s);
  // An odd remainder leaves the extra column or row on the right or bottom.
  at.x0 = (kInputSide - at.w) / 2;
  at.y0 = (kInputSide - at.h) / 2;
  return at;
}

// Builds the planar input, all of one channel before the next, from interleaved pixels.
std::vector<float> input_tensor(const lx_image::RgbImage& frame, const Placement& at) {
  const std::size_t plane = std::size_t{kInputSide} * kInputSide;
  // The border around the picture stays at 0, which after the normalisation below stands for the
  // mean colour.
  std::vector<float> tensor(3 * plane, 0.0f);
  const lx_image::RgbImage scaled = lx_image::resize::resample(frame, at.w, at.h, lx_image::resize::Filter::Triangle);
  for (std::uint32_t y = 0; y < at.h; ++y) {
    const std::uint8_t* px = scaled.row(y);
    // Offset of the row's first picture pixel within one plane; adding c * plane selects the
    // channel.
    const std::size_t r = std::size_t{at.y0 + y} * kInputSide + at.x0;
    for (std::uint32_t x = 0; x < at.w; ++x, px += 3)
      for (std::size_t c = 0; c < 3; ++c)
        tensor[c * plane + r + x] =
            (static_cast<float>(px[c]) / 255.0f - embed::IMAGENET.mean[c]) / embed::IMAGENET.std[c];
  }
  return tensor;
}

// Works in three steps: read the shape, settle one label for each grid cell, then sample the cells
// under the picture's own area. The border added by placement() never reaches the map.
Result<LabelMap> labels_from(std::span<const float> values, std::span<const std::int64_t> dims, const Placement& at) {
  std::vector<std::int64_t> shape(dims.begin(), dims.end());
  // Negative sizes become 0 here, because cast to unsigned they would turn into huge counts.
  for (std::int64_t& d : shape) d = std::max<std::int64_t>(d, 0);
  std::uint64_t classes = 0, gh = 0, gw = 0;
  bool ids = false;
  if (shape.size() == 4 && shape[0] == 1) {
    classes = static_cast<std::uint64_t>(shape[1]);
    gh = static_cast<std::uint64_t>(shape[2]);
    gw = static_cast<std::uint64_t>(shape[3]);
    // A single plane cannot hold competing scores, so its values are read as class ids.
    ids = classes == 1;
  } else if (shape.size() == 3 && shape[0] == 1) {
    classes = 1;
    gh = static_cast<std::uint64_t>(shape[1]);
    gw = static_cast<std::uint64_t>(shape[2]);
    ids = true;
  } else {
    return std::unexpected(Error::message(fmt::format(
        "unexpected segmentation output shape [{}]; expected (1,C,H,W) or (1,H,W)", fmt::join(shape, ", "))));
  }
  // An empty grid has no position to sample: as short an output as any.
  if (values.size() / std::max<std::uint64_t>(gh * gw, 1) < classes || gh == 0 || gw == 0)
    return std::unexpected(Error::message(
        fmt::format("segmentation output too small: {} values for {}x{}x{}", values.size(), classes, gh, gw)));

  // The row and column of the grid each map row and column reads.
  std::vector<std::uint32_t> sy(at.h), sx(at.w);
  // With an offset of 64 and a grid of 128 rows, map row 0 reads grid row 64 * 128 / 512 = 16 and
  // map row 383 reads row 111. The minimum keeps the index inside the grid.
  for (std::uint32_t y = 0; y < at.h; ++y)
    sy[y] = static_cast<std::uint32_t>(std::min<std::uint64_t>(gh - 1, std::uint64_t{at.y0 + y} * gh / kInputSide));
  for (std::uint32_t x = 0; x < at.w; ++x)
    sx[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(gw - 1, std::uint64_t{at.x0 + x} * gw / kInputSide));

  // The label of every grid position, by plane so each plane is read in order.
  const std::size_t cells = gh * gw;
  // Class 0 is the starting answer; the score loop changes a cell only when a later class beats
  // it.
  std::vector<std::uint16_t> grid(cells, 0);
  if (ids) {
    for (std::size_t i = 0; i < cells; ++i)
      grid[i] = lx_image::num::saturate_cast<std::uint16_t>(lx_image::num::round_half_away(values[i]));
  } else if (classes > 1) {
    // Running maximum, begun with the plane of class 0. The strict comparison below lets the lower
    // class id win a tie.
    std::vector<float> best(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(cells));
    for (std::uint64_t c = 1; c < classes; ++c) {
      const float* plane = values.data() + c * cells;
      for (std::size_t i = 0; i < cells; ++i)
        if (plane[i] > best[i]) {
          best[i] = plane[i];
          // Capped before the cast, so that a large class number cannot wrap round to a small,
          // valid-looking id.
          grid[i] = static_cast<std::uint16_t>(std::min<std::uint64_t>(c, kUnclassified));
        }
    }
  }

  LabelMap map;
  map.width = at.w;
  map.height = at.h;
  map.labels.resize(std::size_t{at.w} * at.h);
  for (std::uint32_t y = 0; y < at.h; ++y) {
    const std::uint16_t* row = grid.data() + std::size_t{sy[y]} * gw;
    std::uint16_t* out = map.labels.data() + std::size_t{y} * at.w;
    // Takes the value of one cell without blending, since an average of two class ids would name
    // an unrelated class.
    for (std::uint32_t x = 0; x < at.w; ++x) out[x] = row[sx[x]];
  }
  map.model_version = kModelVersion;
  map.engine = Engine::Model;
  return map;
}

namespace onnx {

struct Segmenter::Held : session::onnx::HeldGraph {
  explicit Held(Graph g) : HeldGraph("segmenter mutex poisoned", std::move(g)) {}
};

Segmenter::Segmenter(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defined here, where Held is complete, because destroying the unique_ptr needs the full type.
Segmenter::~Segmenter() = default;

// The first callback checks the graph's names and wraps the session; the second tries the result
// on a real run, so a graph whose output cannot be decoded gives an error at that point rather
// than on a photograph.
Result<std::unique_ptr<Segmenter>> Segmenter::open(const std::filesystem::path& path) {
  using Loaded = std::unique_ptr<Segmenter>;
  return session::onnx::load(
      "segmentation", path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("segmentation graph has no input"));
        std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("segmentation graph has no output"));
        // segment() asks for a single output by name and could not tell which of several holds the
        // map.
        if (outputs.size() > 1)
          return std::unexpected(Error::message(
              fmt::format("segmentation graph has {} outputs ({}); this decode expects one segmentation map",
                          outputs.size(), fmt::join(outputs, ", "))));
        return std::make_unique<Segmenter>(
            std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), outputs.front()}));
      },
      [](Loaded& segmenter) -> Result<void> {
        const std::array<std::uint8_t, 3> grey{128, 128, 128};
        // A frame of exactly the input size fills the square without a border and takes the same
        // path as any picture.
        auto warm = segmenter->segment(lx_image::RgbImage::filled(kInputSide, kInputSide, grey));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

// A model that is absent is logged as information, one that is present but fails as a warning.
std::unique_ptr<Segmenter> Segmenter::load(const models::ModelRoots& roots) {
  return models::load_builtin(
      roots, kEntry, [](const std::filesystem::path& path) { return open(path); },
      [](const std::string& where) {
        lx_core::log::info(kTarget, "segmentation model not present in {}; no masks will be offered", where);
      },
      [](const std::string& why) {
        lx_core::log::warn(kTarget, "segmentation model unusable ({}); no masks will be offered", why);
      });
}

// One placement serves both the input and the decoding; if the two differed, labels would be
// sampled from the wrong part of the square.
Result<LabelMap> Segmenter::segment(const lx_image::RgbImage& frame) {
  const Placement at = placement(frame.width, frame.height);
  // Must outlive the run, because run_float() wraps this memory without copying it.
  std::vector<float> tensor = input_tensor(frame, at);
  return held_->graph.run([&](Held::Graph& g) -> Result<LabelMap> {
    const std::array<std::int64_t, 4> shape{1, 3, kInputSide, kInputSide};
    const std::array<std::string, 1> wanted{g.output};
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, wanted);
    if (out.empty() || !out[0])
      return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
    auto values = session::onnx::tensor_data<float>(out[0], g.output);
    if (!values) return std::unexpected(std::move(values.error()));
    // The labels are written into a map of their own, so the result does not depend on the output
    // tensor, which goes away on return.
    return labels_from(*values, session::onnx::shape_of(out[0]), at);
  });
}

}  // namespace onnx

std::unique_ptr<FrameSegmenter> load_segmenter(const models::ModelRoots& roots) { return onnx::Segmenter::load(roots); }

}  // namespace lx_ml::segment
