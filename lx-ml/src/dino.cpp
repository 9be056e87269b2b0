/*
 * Turns an image into one unit-length DINOv2 vector, or reports why it cannot. Embedding cuts the
 * image into views, runs each through the ONNX session, takes one vector per view through
 * view_vector, normalizes and sums them, and normalizes the sum. Opening a model picks the output
 * to read, so later runs need no search. The load step wraps this for callers who can do without
 * the model: they get null and a log line when the file is absent or unusable.
 */
#include "lx_ml/dino.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::dino {

namespace {

constexpr std::string_view kTarget = "lx_ml::dino";
constexpr std::string_view kEntry = "dinov2-small";
constexpr std::string_view kLabel = "DINOv2";

}  // namespace

Result<std::vector<float>> view_vector(std::span<const std::int64_t> shape, std::span<const float> values) {
  std::vector<std::int64_t> dims(shape.begin(), shape.end());
  // Negative sizes become 0 here, so they fail the >= 1 tests below and show as 0 in the error
  // text.
  for (std::int64_t& d : dims) d = std::max<std::int64_t>(d, 0);
  const auto n = static_cast<std::int64_t>(values.size());
  std::int64_t width = 0;
  // Accepts batch size 1 only. For (1, 257, 384) with 98688 values, 98688 / 257 is 384, so the
  // width 384 passes; dividing instead of multiplying the dimensions keeps huge sizes from
  // overflowing.
  if (dims.size() == 2 && dims[0] == 1 && dims[1] >= 1 && dims[1] <= n) {
    width = dims[1];
  } else if (dims.size() == 3 && dims[0] == 1 && dims[1] >= 1 && dims[2] >= 1 && dims[2] <= n / dims[1]) {
    width = dims[2];  // the first token
  } else {
    return std::unexpected(Error::message(fmt::format(
        "DINOv2 output has shape [{}]; this decode expects (1, tokens, dim) or (1, dim)", fmt::join(dims, ", "))));
  }
  // In the token layout the first token's values lead the buffer, so the same prefix copy serves
  // both shapes; the checks above keep width within it.
  return std::vector<float>(values.begin(), values.begin() + width);
}

namespace onnx {

struct DinoEmbedder::Held : session::onnx::HeldGraph {
  explicit Held(Graph g) : HeldGraph("DINOv2 mutex poisoned", std::move(g)) {}
};

DinoEmbedder::DinoEmbedder(std::unique_ptr<Held> held) : held_(std::move(held)) {}
DinoEmbedder::~DinoEmbedder() = default;

Result<std::shared_ptr<const DinoEmbedder>> DinoEmbedder::open(const std::filesystem::path& path) {
  using Loaded = std::shared_ptr<const DinoEmbedder>;
  return session::onnx::load(
      kLabel, path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("DINOv2 graph has no input"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        std::string output;
        // The order is a preference: once output is filled, later names are skipped. A lone output
        // under another name is accepted below; several unknown ones are an error.
        for (const char* name : {"last_hidden_state", "pooler_output"}) {
          if (output.empty() && std::find(outputs.begin(), outputs.end(), name) != outputs.end()) output = name;
        }
        if (output.empty() && outputs.size() == 1) output = outputs.front();
        if (output.empty())
          return std::unexpected(Error::message(
              fmt::format("DINOv2 graph has no output this decode can read; found [{}], expected last_hidden_state "
                          "or pooler_output",
                          fmt::join(outputs, ", "))));
        return std::make_shared<const DinoEmbedder>(
            std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), std::move(output)}));
      },
      [](Loaded& dino) -> Result<void> {
        // One grey frame runs the full embed path, so a graph whose output shape cannot be decoded
        // fails in this warm-up and not on the first real image.
        auto warm = dino->embed(embed::warm_up_frame());
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

std::shared_ptr<const DinoEmbedder> DinoEmbedder::load(const models::ModelRoots& roots) {
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* entry = manifest.find(kEntry);
  if (!entry) return nullptr;
  const auto path = roots.find_file(entry->file);
  if (!path) {
    lx_core::log::info(kTarget, "DINOv2 not present in {}; scene grouping uses CLIP alone", roots.describe());
    return nullptr;
  }
  auto dino = open(*path);
  if (!dino) {
    lx_core::log::warn(kTarget, "DINOv2 unusable ({}); scene grouping uses CLIP alone", dino.error().to_string());
    return nullptr;
  }
  return std::move(*dino);
}

Result<std::vector<float>> DinoEmbedder::embed(const lx_image::RgbImage& image) const {
  std::vector<float> sum;
  bool first = true;
  for (const lx_image::RgbImage& view : embed::view_crops(image)) {
    std::vector<float> tensor = embed::to_tensor(view, embed::IMAGENET);
    auto values = held_->graph.run([&](Held::Graph& g) -> Result<std::vector<float>> {
      const std::array<std::int64_t, 4> shape{1, 3, embed::VIEW_SIDE, embed::VIEW_SIDE};
      const std::string names[] = {g.output};
      auto out = session::onnx::run_float(g.session, g.input, tensor, shape, names);
      auto data = session::onnx::tensor_data<float>(out[0], g.output);
      if (!data) return std::unexpected(std::move(data.error()));
      const std::vector<std::int64_t> dims = out[0].GetTensorTypeAndShapeInfo().GetShape();
      return view_vector(dims, *data);
    });
    if (!values) return std::unexpected(std::move(values.error()));
    // Views must agree in width, because add_view would otherwise sum only the shared prefix
    // without complaint.
    if (!first && values->size() != sum.size())
      return std::unexpected(Error::message(
          fmt::format("DINOv2 changed embedding width between views ({} then {})", sum.size(), values->size())));
    // Each view is scaled to unit length before the sum, so no view outweighs the others through
    // its raw magnitude.
    embed::normalize(*values);
    embed::add_view(sum, *values, first);
    first = false;
  }
  embed::normalize(sum);
  return sum;
}

}  // namespace onnx
}  // namespace lx_ml::dino
