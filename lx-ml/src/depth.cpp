/*
 * Turns a photo into a 16-bit depth map with an ONNX network. DepthModel::estimate scales the
 * photo to input_size, runs the graph and gives the raw output to map_from, which checks the shape
 * before normalise spreads the values. The map has the size of the network's output, and its
 * values are relative to that one picture.
 */
#include "lx_ml/depth.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::depth {

namespace {

constexpr std::uint32_t kWarmUpSide = 56;

// Gives a whole number of patches, at least one, unless the cap at kLongestSide cuts it. The inner
// min bounds `patches` first, so the product does not wrap for an extremely long side.
std::uint32_t side_for(std::uint32_t side, float s) noexcept {
  const std::uint32_t patches = std::max<std::uint32_t>(1, lx_image::num::to_u32(static_cast<float>(side) * s / kPatch));
  return std::min<std::uint32_t>(kLongestSide, kPatch * std::min<std::uint32_t>(patches, kLongestSide));
}

}  // namespace

// The shorter side aims at kShortSide: at 3000 x 2000 the longer one aims at 1.5 times that. Each
// is fitted to patches on its own, so the proportions can shift a little.
std::pair<std::uint32_t, std::uint32_t> input_size(std::uint32_t width, std::uint32_t height) noexcept {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const float s = static_cast<float>(kShortSide) / static_cast<float>(std::min(width, height));
  return {side_for(width, s), side_for(height, s)};
}

// Stretches the range between the two percentiles, so a few stray values cannot squash the rest.
// For 101 values from 0 to 100, lo is 1 and hi is 99, and 50 lands at 49 / 98, half the range.
// Once any value is finite, pixels with a missing or non-finite one get kFlat.
lx_image::Gray16Image normalise(std::span<const float> values, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height;
  lx_image::Gray16Image map(width, height);
  std::vector<float> finite;
  finite.reserve(n);
  for (std::size_t i = 0; i < n && i < values.size(); ++i)
    if (std::isfinite(values[i])) finite.push_back(values[i]);
  if (finite.empty()) return map;  // all 0
  // The 1st and 99th percentiles by index into the sorted values.
  const auto at = [&](double share) {
    // Up to 50 values, lo and hi are simply the least and the greatest: 0.01 x 49 rounds to 0 and
    // 0.99 x 49 to 49.
    const auto k = static_cast<std::size_t>(std::round(share * static_cast<double>(finite.size() - 1)));
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
    return finite[k];
  };
  const float lo = at(0.01), hi = at(0.99);
  // Dividing by so small a span would blow up noise, or divide by zero when all values are equal.
  if (hi - lo <= 0.000001f) {
    std::fill(map.data.begin(), map.data.end(), kFlat);
    return map;
  }
  const float span = hi - lo;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = i < values.size() ? values[i] : std::nanf("");
    map.data[i] = std::isfinite(v) ? lx_image::num::to_u16(lx_image::num::clamp((v - lo) / span, 0.0f, 1.0f) * 65535.0f)
                                   : kFlat;
  }
  return map;
}

// Takes (1, H, W) or (1, 1, H, W). A negative height or width counts as 0 and leads to an empty
// map.
Result<lx_image::Gray16Image> map_from(std::span<const float> values, std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> dims(shape.begin(), shape.end());
  for (std::int64_t& d : dims) d = std::max<std::int64_t>(d, 0);
  const bool four = dims.size() == 4 && dims[0] == 1 && dims[1] == 1;
  const bool three = dims.size() == 3 && dims[0] == 1;
  if (!four && !three)
    return std::unexpected(Error::message(
        fmt::format("unexpected depth output shape {}; expected (1, H, W)", session::onnx::dims_text(dims))));
  const auto h = static_cast<std::uint64_t>(dims[dims.size() - 2]), w = static_cast<std::uint64_t>(dims.back());
  // The limits on h and w come first, so that h * w fits into 64 bits.
  if (h > UINT32_MAX || w > UINT32_MAX || values.size() < h * w)
    return std::unexpected(Error::message("depth output shorter than its shape"));
  return normalise(values, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

namespace onnx {

struct DepthModel::Held : session::onnx::HeldGraph {
  explicit Held(Graph g) : HeldGraph("depth model mutex poisoned", std::move(g)) {}
};

DepthModel::DepthModel(std::unique_ptr<Held> held) : held_(std::move(held)) {}
DepthModel::~DepthModel() = default;

// Uses the graph's first input and first output, whatever their names. The grey picture makes an
// unusable output shape show at opening.
Result<std::shared_ptr<const DepthModel>> DepthModel::open(const std::filesystem::path& path) {
  using Loaded = std::shared_ptr<const DepthModel>;
  return session::onnx::load(
      "depth", path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("depth graph has no input"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("depth graph has no output"));
        return std::make_shared<const DepthModel>(
            std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), outputs.front()}));
      },
      [](Loaded& model) -> Result<void> {
        const std::array<std::uint8_t, 3> grey{128, 128, 128};
        auto warm = model->estimate(lx_image::RgbImage::filled(kWarmUpSide, kWarmUpSide, grey));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

Result<lx_image::Gray16Image> DepthModel::estimate(const lx_image::RgbImage& image) const {
  const auto [iw, ih] = input_size(image.width, image.height);
  const lx_image::RgbImage scaled = lx_image::resize::resample(image, iw, ih, lx_image::resize::Filter::CatmullRom);
  std::vector<float> tensor = embed::to_tensor(scaled, embed::IMAGENET);
  return held_->graph.run([&](Held::Graph& g) -> Result<lx_image::Gray16Image> {
    // Height comes before width here, the reverse of input_size and resample.
    const std::array<std::int64_t, 4> shape{1, 3, ih, iw};
    const std::array<std::string, 1> wanted{g.output};
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, wanted);
    if (out.empty() || !out[0]) return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
    auto values = session::onnx::tensor_data<float>(out[0], g.output);
    if (!values) return std::unexpected(std::move(values.error()));
    return map_from(*values, session::onnx::shape_of(out[0]));
  });
}

}  // namespace onnx
}  // namespace lx_ml::depth
