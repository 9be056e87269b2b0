/*
 * Denoises four equally sized planes with a network that takes an image and one noise level.
 * denoise_tiles maps the samples to 0 ... 1, runs overlapping tiles through a TileRunner, sums the
 * weighted answers, then divides by the summed weights and maps back. SnrNet owns the ONNX session
 * and lends it to a SessionRunner for each call. open identifies the graph's inputs by shape and
 * proves the network with a trial run, and load wraps that for the built-in model, where a missing
 * or unusable network is merely logged.
 */
#include "lx_ml/yond_net.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_ml/session.hpp"
#include "tiles.hpp"

namespace lx_ml::yond_net {

namespace {

constexpr std::string_view kTarget = "lx_ml::yond_net";
constexpr std::string_view kEntry = "yond-snrnet";
constexpr std::uint32_t kPlanes = 4;
// Longest tile side; a shorter frame side becomes the tile side itself.
constexpr std::uint32_t kTile = 512;
constexpr std::uint32_t kOverlap = 32;
// Tile sides are padded up to a multiple of this before they reach the network: 500 becomes 512.
constexpr std::uint32_t kMultiple = 32;

}  // namespace

// black maps to 0 and white to 1 for the network, and the result returns in the caller's units.
// Each plane holds W x H samples row by row. The first failing tile ends the walk, and its error
// is returned without a partial result.
Result<std::vector<std::vector<float>>> denoise_tiles(std::span<const std::span<const float>> planes,
                                                      std::uint32_t W, std::uint32_t H, float sigma, float black,
                                                      float white, TileRunner& runner) {
  if (planes.size() != kPlanes)
    return std::unexpected(
        Error::message(fmt::format("the YOND network takes {} planes, not {}", kPlanes, planes.size())));
  const std::size_t n = std::size_t{W} * H;
  if (W == 0 || H == 0 || std::any_of(planes.begin(), planes.end(), [&](auto p) { return p.size() != n; }))
    return std::unexpected(Error::message(fmt::format("planes do not match {}x{}", W, H)));
  const float span = white - black;
  // The negated test also catches a NaN span, which would otherwise pass and spoil every sample.
  if (!(span > 0.0f) || !std::isfinite(span) || !std::isfinite(sigma))
    return std::unexpected(Error::message(fmt::format("the stabilised domain {}..{} has no usable span", black, white)));
  const float inv = 1.0f / span;
  const std::uint32_t tx = std::min(W, kTile), ty = std::min(H, kTile);
  const std::uint32_t tw = tiles::round_up(tx, kMultiple), th = tiles::round_up(ty, kMultiple);
  // Noise is a spread, so it is scaled but not shifted. With black 10, white 210 and sigma 4, the
  // network is told 0.02, while a sample of 110 becomes 0.5.
  const float noise = sigma * inv;
  const std::size_t plane = std::size_t{th} * tw;

  std::vector<std::vector<float>> acc(kPlanes, std::vector<float>(n, 0.0f));
  std::vector<float> weights(n, 0.0f);
  // One buffer serves all tiles, so they must be run one at a time. Each tile overwrites it
  // completely, padding included.
  std::vector<float> tensor(kPlanes * plane);
  const std::array<std::int64_t, 4> shape{1, kPlanes, th, tw};

  auto walked = tiles::for_each_tile(W, H, tx, ty, kOverlap, [&](const tiles::Tile& t) -> Result<void> {
    const std::uint32_t x0 = t.x0, y0 = t.y0;
    lx_image::parallel::for_rows(th, std::size_t{tw} * kPlanes, [&](std::uint32_t r0, std::uint32_t r1) {
      for (std::uint32_t r = r0; r < r1; ++r) {
        // Rows beyond ty exist only to reach the padded height and mirror the tile's content; the
        // columns below do the same. The min keeps the index inside the frame.
        const std::size_t from = std::size_t{std::min(y0 + tiles::mirrored(r, ty), H - 1)} * W;
        for (std::uint32_t k = 0; k < kPlanes; ++k) {
          const float* src = planes[k].data() + from;
          float* dst = tensor.data() + k * plane + std::size_t{r} * tw;
          for (std::uint32_t c = 0; c < tw; ++c)
            dst[c] = std::clamp((src[std::min(x0 + tiles::mirrored(c, tx), W - 1)] - black) * inv, 0.0f, 1.0f);
        }
      }
    });
    return runner.run(tensor, shape, noise, [&](const ai_denoise::TileOutput& out) -> Result<void> {
      // The answer may have other dimensions than the tile, so its own height and width set the
      // strides below. Only the top left ty x tx samples are read, which drops the padding.
      const auto size = tiles::output_size(out, kPlanes, tx, ty, "YOND");
      if (!size) return std::unexpected(size.error());
      const auto [oh, ow] = *size;
      lx_image::parallel::for_rows(ty, std::size_t{tx} * (kPlanes + 1), [&](std::uint32_t i0, std::uint32_t i1) {
        for (std::uint32_t i = i0; i < i1; ++i) {
          const std::size_t at = std::size_t{y0 + i} * W + x0;
          for (std::uint32_t k = 0; k < kPlanes; ++k) {
            const float* v = out.values.data() + k * oh * ow + std::size_t{i} * ow;
            float* a = acc[k].data() + at;
            for (std::uint32_t j = 0; j < tx; ++j) a[j] += std::clamp(v[j], 0.0f, 1.0f) * (t.wx[j] * t.wy[i]);
          }
          float* ws = weights.data() + at;
          // Summed once per pixel, since the four planes share the same weights.
          for (std::uint32_t j = 0; j < tx; ++j) ws[j] += t.wx[j] * t.wy[i];
        }
      });
      return {};
    });
  });
  if (!walked) return std::unexpected(std::move(walked.error()));

  lx_image::parallel::for_rows(H, std::size_t{W} * kPlanes, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) {
      // The floor keeps the division away from zero where hardly any weight has gathered.
      const float ws = std::max(weights[i], tiles::kSumFloor);
      // If two tiles give 0.4 at weight 0.25 and 0.6 at weight 0.75, the sum is 0.55 over a weight
      // of 1; with black 10 and span 200 that becomes 120.
      for (std::uint32_t k = 0; k < kPlanes; ++k) acc[k][i] = acc[k][i] / ws * span + black;
    }
  });
  return acc;
}

namespace onnx {

// Keeps the session together with the input and output names found in open, so that later runs
// need not inspect the graph again.
struct SnrNet::Held {
  struct Graph {
    Ort::Session session;
    std::string image;
    std::string noise;
    std::string output;
  };
  explicit Held(Graph g) : graph("YOND network mutex poisoned", std::move(g)) {}
  session::Poisonable<Graph> graph;
};

namespace {

// Lets denoise_tiles drive the ONNX session without knowing about it. It only refers to the graph,
// so it must not outlive the SnrNet that owns it.
class SessionRunner final : public TileRunner {
 public:
  explicit SessionRunner(session::Poisonable<SnrNet::Held::Graph>& graph) : graph_(graph) {}
  Result<void> run(std::span<float> image, std::span<const std::int64_t> shape, float noise,
                   const ai_denoise::TakeTile& take) override {
    return graph_.run([&](SnrNet::Held::Graph& g) -> Result<void> {
      std::array<float, 1> level{noise};
      const std::array<std::int64_t, 4> one{1, 1, 1, 1};
      std::array<Ort::Value, 2> values{session::onnx::tensor_over(image, shape),
                                       session::onnx::tensor_over(std::span<float>(level), one)};
      // The names must stand in the same order as `values`, image first, whatever order the graph
      // declares them in.
      const std::array<std::string, 2> names{g.image, g.noise};
      const std::array<std::string, 1> wanted{g.output};
      std::vector<Ort::Value> out = session::onnx::run(g.session, names, values, wanted);
      if (out.empty() || !out[0]) return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
      auto data = session::onnx::tensor_data<float>(out[0], g.output);
      if (!data) return std::unexpected(std::move(data.error()));
      const std::vector<std::int64_t> dims = session::onnx::shape_of(out[0]);
      // Called while `out` is still alive; the values handed over must be used before take
      // returns.
      return take(ai_denoise::TileOutput{*data, dims});
    });
  }

 private:
  session::Poisonable<SnrNet::Held::Graph>& graph_;
};

// True when the shape can hold a single value: each dimension is 1 or free (-1). An empty shape, a
// plain scalar, passes too because all_of holds for no elements.
bool noise_like(const std::vector<std::int64_t>& dims) {
  return dims.size() <= 4 && std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d == 1 || d == -1; });
}

}  // namespace

SnrNet::SnrNet(std::unique_ptr<Held> held) : held_(std::move(held)) {}
SnrNet::~SnrNet() = default;

Result<std::vector<std::vector<float>>> SnrNet::denoise(std::span<const std::span<const float>> planes,
                                                        std::uint32_t width, std::uint32_t height, float sigma,
                                                        float black, float white) {
  SessionRunner runner(held_->graph);
  return denoise_tiles(planes, width, height, sigma, black, white, runner);
}

Result<std::unique_ptr<SnrNet>> SnrNet::open(const std::filesystem::path& path) {
  using Loaded = std::unique_ptr<SnrNet>;
  return session::onnx::load(
      "YOND network", path, true,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        std::optional<std::string> image, noise;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const auto dims = session::onnx::input_dims(s, i);
          // Told apart by shape, so input names and order do not matter: {1, 4, -1, -1} is the
          // image and {1, 1} the noise level. A second match of either kind is refused rather than
          // guessed at.
          if (dims && dims->size() == 4 && (*dims)[1] == kPlanes) {
            if (image) return std::unexpected(Error::message("YOND graph has two four-plane inputs; expected one image"));
            image = inputs[i];
          } else if (dims && noise_like(*dims)) {
            if (noise) return std::unexpected(Error::message("YOND graph has two scalar inputs; expected one noise level"));
            noise = inputs[i];
          } else {
            return std::unexpected(Error::message(fmt::format(
                "YOND graph input {} is {}; expected (1, 4, h, w) or a single noise level", inputs[i],
                session::onnx::dims_text(dims))));
          }
        }
        if (!image || !noise)
          return std::unexpected(Error::message("YOND graph must take an image (1, 4, h, w) and a noise level; "
                                                "tools/export_yond.py produces one that does"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("YOND graph has no output"));
        // With several outputs nothing says which one is the image, so the graph is refused
        // instead of taking the first.
        if (outputs.size() > 1)
          return std::unexpected(Error::message(fmt::format("YOND graph has {} outputs ({}); this decode expects one",
                                                            outputs.size(), fmt::join(outputs, ", "))));
        return std::make_unique<SnrNet>(
            std::make_unique<Held>(Held::Graph{std::move(s), *image, *noise, outputs.front()}));
      },
      [](Loaded& net) -> Result<void> {
        // The trial goes through the full denoise path, so a graph that cannot run or answers with
        // an unusable shape fails on loading, not on the first picture. All four planes view the
        // same buffer, which is only read.
        const std::vector<float> half(128 * 128, 0.5f);
        const std::array<std::span<const float>, 4> planes{half, half, half, half};
        auto warm = net->denoise(planes, 128, 128, 0.05f, 0.0f, 1.0f);
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

// The two callbacks keep the cases apart in the log: an absent network is normal and logged as
// information, one that fails to load is a warning with the reason.
std::unique_ptr<SnrNet> SnrNet::load(const models::ModelRoots& roots) {
  return models::load_builtin(
      roots, kEntry, [](const std::filesystem::path& path) { return open(path); },
      [](const std::string& where) {
        lx_core::log::info(kTarget, "YOND network not present in {}; the YOND method uses its classical stage", where);
      },
      [](const std::string& why) {
        lx_core::log::warn(kTarget, "YOND network unusable ({}); using the classical stage", why);
      });
}

}  // namespace onnx
}  // namespace lx_ml::yond_net
