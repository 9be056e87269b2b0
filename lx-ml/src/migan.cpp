/*
 * Fills the masked part of an RGB window by running an ONNX graph that takes and returns 8-bit
 * planar pixels, while callers work with interleaved floats in 0..1. Opening a model matches the
 * graph's inputs to image and mask by shape, stores their names beside the session and then makes
 * a trial run. Each inpaint call checks the sizes, converts window and mask, runs the session
 * through the shared holder, and converts the answer back only after its shape has been checked.
 */
#include "lx_ml/migan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::migan {

namespace {

constexpr std::string_view kTarget = "lx_ml::migan";
constexpr std::string_view kEntry = "migan";

}  // namespace

// Turns planes into interleaved pixels: channel c of pixel p is read at c * n + p and stored at 3
// * p + c. In a 2x1 window n is 2, so the first channel of pixel 1 moves from index 1 to index 3.
// There is no bounds check here; bytes must hold at least 3 * n values.
std::vector<float> unpack(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> out(3 * n);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t c = 0; c < 3; ++c) out[3 * p + c] = static_cast<float>(bytes[c * n + p]) / 255.0f;
  return out;
}

std::vector<std::uint8_t> pack(std::span<const float> window, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<std::uint8_t> out(3 * n);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding 0.5 makes the truncating cast round to nearest: 0.5 becomes 127.5, then 128. An
      // input of 1.0 gives 255.5, which the min below brings back to 255.
      const float v = std::clamp(window[3 * p + c], 0.0f, 1.0f) * 255.0f + 0.5f;  // NaN clamps to NaN: 0 below
      out[c * n + p] = static_cast<std::uint8_t>(v >= 0.0f ? std::min(255.0f, v) : 0.0f);
    }
  return out;
}

// Inverts the mask by wrapping subtraction: 0 (keep) becomes 255 and 1 (hole) becomes 0. The hole
// mask must hold only 0 and 1, since a 2 would become 1 and a 255 would become 254.
std::vector<std::uint8_t> known_mask(std::span<const std::uint8_t> hole) {
  std::vector<std::uint8_t> out(hole.size());
  std::transform(hole.begin(), hole.end(), out.begin(), [](std::uint8_t m) { return static_cast<std::uint8_t>(m - 1); });
  return out;
}

namespace onnx {

struct Migan::Held {
  struct Graph {
    Ort::Session session;
    std::string image;
    std::string mask;
    std::string output;
  };
  explicit Held(Graph g) : graph("MI-GAN mutex poisoned", std::move(g)) {}
  // Mutable because inpaint is const yet needs a non-const Graph to run the session.
  mutable session::Poisonable<Graph> graph;
};

Migan::Migan(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defined here, where Held is complete, because the unique_ptr has to be able to delete it.
Migan::~Migan() = default;

Result<std::vector<float>> Migan::inpaint(std::span<const float> window, std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> hole) const {
  const std::size_t n = std::size_t{width} * height;
  // pack and the tensor shapes rely on these sizes: three floats and one mask byte per pixel. A
  // 64x64 window needs 12288 floats and 4096 mask bytes.
  if (width == 0 || height == 0 || window.size() != 3 * n || hole.size() != n)
    return std::unexpected(Error::message(fmt::format("window does not match {}x{}", width, height)));
  // Both buffers are built before entering the graph's run and outlive it, as the tensors are made
  // from spans over them.
  std::vector<std::uint8_t> image = pack(window, width, height);
  std::vector<std::uint8_t> mask = known_mask(hole);
  return held_->graph.run([&](Held::Graph& g) -> Result<std::vector<float>> {
    const std::array<std::int64_t, 4> image_shape{1, 3, height, width}, mask_shape{1, 1, height, width};
    std::array<Ort::Value, 2> values{session::onnx::tensor_over(std::span<std::uint8_t>(image), image_shape),
                                     session::onnx::tensor_over(std::span<std::uint8_t>(mask), mask_shape)};
    // Names and values are paired by position, so the image comes first in both arrays.
    const std::array<std::string, 2> names{g.image, g.mask};
    const std::array<std::string, 1> wanted{g.output};
    std::vector<Ort::Value> out = session::onnx::run(g.session, names, values, wanted);
    if (out.empty() || !out[0]) return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
    auto bytes = session::onnx::tensor_data<std::uint8_t>(out[0], g.output);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::vector<std::int64_t> dims = session::onnx::shape_of(out[0]);
    const std::vector<std::int64_t> want{1, 3, height, width};
    // unpack indexes up to 3 * n - 1 unchecked, so an answer of another size or layout has to be
    // turned away before it.
    if (dims != want || bytes->size() < 3 * n)
      return std::unexpected(Error::message(fmt::format("MI-GAN answered {} for a (1, 3, {}, {}) window",
                                                        session::onnx::dims_text(dims), height, width)));
    return unpack(*bytes, width, height);
  });
}

Result<std::unique_ptr<Migan>> Migan::open(const std::filesystem::path& path) {
  using Loaded = std::unique_ptr<Migan>;
  // The first callback builds the model from a session, the second tries it out; an error from
  // either describes why the model cannot be used.
  return session::onnx::load(
      "MI-GAN", path, true,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        std::optional<std::string> image, mask;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const auto type = session::onnx::input_element_type(s, i);
          // inpaint always feeds uint8 tensors, so a graph with any other input type could not be
          // run with them.
          if (!type || *type != ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8)
            return std::unexpected(Error::message(fmt::format(
                "MI-GAN input {} is {}, not uint8; this expects the pipeline export (migan_pipeline_v2.onnx), not "
                "the bare generator",
                inputs[i], type ? session::onnx::element_type_name(*type) : std::string_view("none"))));
          const auto dims = session::onnx::input_dims(s, i);
          // The second dimension alone tells the two four-dimensional inputs apart, 3 for the
          // image and 1 for the mask. Neither the names nor the order of the graph's inputs
          // matter.
          std::optional<std::string>* slot = nullptr;
          if (dims && dims->size() == 4 && (*dims)[1] == 3) slot = &image;
          else if (dims && dims->size() == 4 && (*dims)[1] == 1) slot = &mask;
          else
            return std::unexpected(Error::message(fmt::format("MI-GAN input {} is {}; expected (1, 3, h, w) or (1, 1, h, w)",
                                                              inputs[i], session::onnx::dims_text(dims))));
          // A slot filled twice would silently drop the earlier input, and the run would then lack
          // a value for it.
          if (*slot)
            return std::unexpected(
                Error::message("MI-GAN graph has two inputs of the same shape; expected one image and one mask"));
          *slot = inputs[i];
        }
        // Reached with a slot still empty when the graph has fewer than two inputs, since wrong
        // shapes and repeats have already returned.
        if (!image || !mask)
          return std::unexpected(Error::message("MI-GAN graph must take an image (1, 3, h, w) and a mask (1, 1, h, w)"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("MI-GAN graph has no output"));
        if (outputs.size() > 1)
          return std::unexpected(Error::message(fmt::format("MI-GAN graph has {} outputs ({}); this expects one",
                                                            outputs.size(), fmt::join(outputs, ", "))));
        // The session is moved last, after all names have been read from it into strings of their
        // own.
        return std::make_unique<Migan>(std::make_unique<Held>(Held::Graph{std::move(s), *image, *mask, outputs.front()}));
      },
      [](Loaded& model) -> Result<void> {
        // A small run through the real inpaint path: a 64x64 window of mid grey with a 16x16 hole
        // in the middle (24 to 39 on both axes). A graph with acceptable inputs can still fail
        // when run or answer in the wrong shape, and that shows up here instead of at the first
        // real removal.
        constexpr std::uint32_t side = 64;
        const std::vector<float> grey(3 * side * side, 0.5f);
        std::vector<std::uint8_t> hole(side * side, 0);
        for (std::uint32_t y = 24; y < 40; ++y)
          for (std::uint32_t x = 24; x < 40; ++x) hole[y * side + x] = 1;
        auto warm = model->inpaint(grey, side, side, hole);
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

// Both callbacks only log, at info level for an absent model and as a warning for one that is
// present but unusable.
std::unique_ptr<Migan> Migan::load(const models::ModelRoots& roots) {
  return models::load_builtin(
      roots, kEntry, [](const std::filesystem::path& path) { return open(path); },
      [](const std::string& where) {
        lx_core::log::info(kTarget, "MI-GAN not present in {}; large removals are laid out by the patch search", where);
      },
      [](const std::string& why) {
        lx_core::log::warn(kTarget, "MI-GAN unusable ({}); large removals use the patch search", why);
      });
}

}  // namespace onnx
}  // namespace lx_ml::migan
