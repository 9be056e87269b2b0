/*
 * Produces image embeddings with a CLIP graph or, without one, from plain colour statistics. An
 * image becomes a whole-frame view, plus square crops when it is elongated; each view is turned
 * into a planar tensor, run through the session, scaled to unit length and summed, and the sum is
 * scaled again. Embedder makes the choice once, at loading; a CLIP error during embedding is
 * returned and does not switch to the fallback. The view, tensor and summing helpers also serve
 * the DINOv2 embedder.
 */
#include "lx_ml/embed.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <cmath>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_ml/session.hpp"
#include "lx_image/resize.hpp"
#include "census.hpp"

namespace lx_ml::embed {

namespace {

constexpr std::string_view kTarget = "lx_ml::embed";
constexpr std::string_view kClipEntry = "clip-vit-b32-image";
constexpr std::string_view kClipLabel = "CLIP";

lx_image::RgbImage to_view(const lx_image::RgbImage& frame) {
  return lx_image::resize::resample(frame, VIEW_SIDE, VIEW_SIDE, lx_image::resize::Filter::Triangle);
}

// Precondition: the square at (x0, y0) lies inside the image and its buffer is full; view_crops
// checks the buffer and takes offsets no larger than L - s.
lx_image::RgbImage cut(const lx_image::RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
  lx_image::RgbImage out(side, side);
  for (std::uint32_t y = 0; y < side; ++y)
    std::copy_n(image.at(x0, y0 + y), std::size_t{side} * 3, out.row(y));
  return out;
}

}  // namespace

lx_image::RgbImage warm_up_frame() {
  const std::array<std::uint8_t, 3> grey{128, 128, 128};
  return lx_image::RgbImage::filled(VIEW_SIDE, VIEW_SIDE, grey);
}

// Offsets along the longer side for squares as wide as the shorter one, evenly spaced from one end
// to the other. A 300x200 image has r = 1.5 and gives 0 and 100; 600x200 has r = 3 and gives 0,
// 200 and 400. Below 1.15 the list is empty and the whole-frame view stands alone.
std::vector<std::uint32_t> crop_offsets(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t s = std::max(std::min(w, h), 1u);
  const std::uint32_t L = std::max(w, h);
  const float r = static_cast<float>(L) / static_cast<float>(s);
  if (!(r >= 1.15f)) return {};
  const std::uint32_t n = r < 1.8f ? 2 : 3;
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float at = static_cast<float>(i) / static_cast<float>(n - 1) * static_cast<float>(L - s);
    // The float product can round above L - s for large sizes; the cap keeps the last crop inside
    // the image.
    offsets.push_back(std::min(lx_image::num::to_u32(at), L - s));
  }
  return offsets;
}

std::vector<lx_image::RgbImage> view_crops(const lx_image::RgbImage& image) {
  std::vector<lx_image::RgbImage> views;
  views.push_back(to_view(image));
  // An empty image or a short buffer yields just the whole-frame view, since cut would read past
  // the pixels. The result thus holds at least one view.
  if (image.empty() || image.data.size() < image.pixel_count() * 3) return views;
  const std::uint32_t w = image.width, h = image.height;
  const std::uint32_t s = std::min(w, h);
  for (std::uint32_t offset : crop_offsets(w, h))
    views.push_back(to_view(w >= h ? cut(image, offset, 0, s) : cut(image, 0, offset, s)));
  return views;
}

// Converts interleaved RGB bytes to three consecutive planes, so channel c of pixel i moves from 3
// * i + c to c * plane + i. With mean 0.5 and std 0.25, a byte of 255 would become 2.
std::vector<float> to_tensor(const lx_image::RgbImage& view, const Normalization& norm) {
  const std::size_t plane = view.pixel_count();
  std::vector<float> out(3 * plane);
  for (unsigned c = 0; c < 3; ++c) {
    float* dst = out.data() + c * plane;
    const std::uint8_t* src = view.data.data() + c;
    for (std::size_t i = 0; i < plane; ++i)
      dst[i] = (static_cast<float>(src[3 * i]) / 255.0f - norm.mean[c]) / norm.std[c];
  }
  return out;
}

void normalize(std::span<float> values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * v;
  // An all-zero vector, or one with NaN or infinite values, stays as it is; dividing would spread
  // NaN. The sum is kept in double so that squares of large floats do not overflow.
  if (!(sum > 0.0) || !std::isfinite(sum)) return;
  const float length = static_cast<float>(std::sqrt(sum));
  for (float& v : values) v /= length;
}

void add_view(std::vector<float>& sum, std::span<const float> view, bool first) {
  if (first) {
    sum.assign(view.begin(), view.end());
    return;
  }
  const std::size_t n = std::min(sum.size(), view.size());
  for (std::size_t i = 0; i < n; ++i) sum[i] += view[i];
}

std::vector<float> fallback_embedding(const lx_image::RgbImage& image) { return detail::fallback_from(detail::census(image)); }

// ---- CLIP -------------------------------------------------------------------

namespace onnx_impl {

struct ClipEmbedder::Held {
  struct Graph {
    Ort::Session session;
    std::optional<std::string> output;  // image_embeds, else pooler_output
  };
  explicit Held(Graph graph) : graph("CLIP mutex poisoned", std::move(graph)) {}
  session::Poisonable<Graph> graph;
};

ClipEmbedder::ClipEmbedder(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ClipEmbedder::~ClipEmbedder() = default;

Result<std::shared_ptr<const ClipEmbedder>> ClipEmbedder::load(const std::filesystem::path& path) {
  using Loaded = std::shared_ptr<const ClipEmbedder>;
  return session::onnx::load(
      kClipLabel, path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        Held::Graph graph{std::move(s), std::nullopt};
        // A graph with neither name is still built, with an empty output; embed then reports the
        // error, which the warm-up below brings out.
        for (const char* name : {"image_embeds", "pooler_output"}) {
          if (std::find(outputs.begin(), outputs.end(), name) != outputs.end()) {
            graph.output = name;
            break;
          }
        }
        return std::make_shared<const ClipEmbedder>(std::make_unique<Held>(std::move(graph)));
      },
      [](Loaded& clip) -> Result<void> {
        auto warm = clip->embed(warm_up_frame());
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

Result<std::vector<float>> ClipEmbedder::embed(const lx_image::RgbImage& image) const {
  std::vector<float> sum;
  bool first = true;
  for (const lx_image::RgbImage& view : view_crops(image)) {
    std::vector<float> tensor = to_tensor(view, CLIP);
    auto values = held_->graph.run([&](Held::Graph& g) -> Result<std::vector<float>> {
      if (!g.output) return std::unexpected(Error::message("no embedding output in model"));
      const std::array<std::int64_t, 4> shape{1, 3, VIEW_SIDE, VIEW_SIDE};
      const std::string names[] = {*g.output};
      auto out = session::onnx::run_float(g.session, "pixel_values", tensor, shape, names);
      auto data = session::onnx::tensor_data<float>(out[0], *g.output);
      if (!data) return std::unexpected(std::move(data.error()));
      return std::vector<float>(data->begin(), data->end());
    });
    if (!values) return std::unexpected(std::move(values.error()));
    normalize(*values);
    add_view(sum, *values, first);
    first = false;
  }
  normalize(sum);
  return sum;
}

}  // namespace onnx_impl

// ---- the choice -------------------------------------------------------------

Embedder Embedder::load_or_fallback(const models::ModelRoots& roots) {
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* entry = manifest.find(kClipEntry);
  if (!entry) return Embedder();
  const auto path = roots.find_file(entry->file);
  if (!path) {
    lx_core::log::warn(kTarget, "CLIP not found in {}; using the fallback embedder", roots.describe());
    return Embedder();
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    lx_core::log::info(kTarget, "CLIP model not downloaded yet, using fallback embedder");
    return Embedder();
  }
  auto clip = onnx_impl::ClipEmbedder::load(*path);
  if (!clip) {
    lx_core::log::warn(kTarget, "CLIP load failed, using fallback: {}", clip.error().to_string());
    return Embedder();
  }
  return Embedder(std::move(*clip));
}

Result<std::vector<float>> Embedder::embed(const lx_image::RgbImage& image) const {
  if (clip_) return clip_->embed(image);
  return fallback_embedding(image);
}

}  // namespace lx_ml::embed

namespace lx_ml::detail {

// Slots 0 to 47 hold mean colours of a 4x4 grid, row by row with three channels each: gy 1, gx 2,
// channel 1 lands in (4 + 2) * 3 + 1 = 19. Slots 48 to 63 hold the 16 bins, each as half its share
// of the pixels. An image without pixels gives zeros.
std::vector<float> fallback_from(const Census& c) {
  std::vector<float> out(embed::FALLBACK_VALUES, 0.0f);
  if (c.pixels == 0) return out;
  // The channel sums divided by 255 and by the cell's pixels: the mean of
  // the values divided by 255.
  for (std::uint32_t gy = 0; gy < 4; ++gy) {
    for (std::uint32_t gx = 0; gx < 4; ++gx) {
      // Pixels in the cell; on an image narrower or lower than the grid a cell can be empty, and
      // its slots stay 0 to avoid a division by zero.
      const std::uint64_t n = c.rows[gy] * c.columns[gx];
      if (n == 0) continue;
      for (int ch = 0; ch < 3; ++ch)
        out[(gy * 4 + gx) * 3 + ch] =
            static_cast<float>(static_cast<double>(c.cells[gy * 4 + gx][ch]) / 255.0 / static_cast<double>(n));
    }
  }
  const double pixels = static_cast<double>(c.pixels);
  for (int b = 0; b < 16; ++b) out[48 + b] = static_cast<float>(0.5 * static_cast<double>(c.bins[b]) / pixels);
  embed::normalize(out);
  return out;
}

}  // namespace lx_ml::detail
