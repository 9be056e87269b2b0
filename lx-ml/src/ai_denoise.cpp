#include "lx_ml/ai_denoise.hpp"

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

namespace lx_ml::ai_denoise {

namespace {

constexpr std::string_view kTarget = "lx_ml::ai_denoise";
constexpr std::string_view kEntry = "ai-denoise";
constexpr std::uint32_t kOverlap = 32;
constexpr std::uint32_t kFreeTile = 512;
constexpr std::uint32_t kFreeMultiple = 64;
constexpr float kFullNoise = 50.0f / 255.0f;

// The two 32-bit lanes of each channel's dither constant.
constexpr std::array<std::array<std::uint32_t, 2>, 3> kLanes{{
    {0x12345678u, 0x9ABCDEF0u},
    {0xD4E704ADu, 0x5D6F8D25u},
    {0x9799B2E2u, 0x20223B5Au},
}};

inline float lane(std::uint32_t seed, std::uint32_t constant) noexcept {
  std::uint32_t h = seed + constant;
  h ^= h >> 15;
  h *= 0x2545F491u;
  h = (h >> 8) ^ (h >> 21);
  return static_cast<float>(h) * 0x1p-24f - 0.5f;
}

}  // namespace

std::vector<std::uint32_t> tile_starts(std::uint32_t length, std::uint32_t tile, std::uint32_t overlap) {
  if (length <= tile) return {0};
  const std::uint32_t step = tile > overlap ? tile - overlap : 1;
  std::vector<std::uint32_t> starts;
  for (std::uint64_t s = 0; s + tile < length; s += step) starts.push_back(static_cast<std::uint32_t>(s));
  const std::uint32_t last = length - tile;
  if (starts.empty() || starts.back() != last) starts.push_back(last);
  return starts;
}

namespace {

inline float dither_at(std::uint32_t seed, std::uint32_t channel) noexcept {
  return lane(seed, kLanes[channel][0]) + lane(seed, kLanes[channel][1]);
}

inline std::uint32_t seed_of(std::uint32_t x, std::uint32_t y) noexcept { return y * 0x85EBCA6Bu + x * 0x9E3779B9u; }

// byte / 255 for every byte.
const std::array<float, 256>& unit_levels() noexcept {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

}  // namespace

float dither(std::uint32_t x, std::uint32_t y, std::uint32_t channel) noexcept {
  return dither_at(seed_of(x, y), channel);
}

Result<void> denoise_tiles(lx_image::RgbImage& frame, float strength, const Layout& layout, TileRunner& runner) {
  const float s = lx_image::num::clamp(strength / 100.0f, 0.0f, 1.0f);
  const std::uint32_t W = frame.width, H = frame.height;
  if (!(s > 0.0f) || W == 0 || H == 0) return {};
  const std::uint32_t tx = std::min(W, layout.fixed ? layout.tile_width : kFreeTile);
  const std::uint32_t ty = std::min(H, layout.fixed ? layout.tile_height : kFreeTile);
  const std::uint32_t tw = layout.fixed ? layout.tile_width : tiles::round_up(tx, kFreeMultiple);
  const std::uint32_t th = layout.fixed ? layout.tile_height : tiles::round_up(ty, kFreeMultiple);
  const auto planes = static_cast<std::size_t>(layout.channels);
  const std::size_t plane = std::size_t{th} * tw;

  // Red, green, blue and weight sums of every pixel, side by side.
  const std::size_t n = std::size_t{W} * H;
  std::unique_ptr<float[]> sums(new float[4 * n]);
  lx_image::parallel::for_rows(H, std::size_t{W} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    std::fill(sums.get() + 4 * std::size_t{y0} * W, sums.get() + 4 * std::size_t{y1} * W, 0.0f);
  });
  std::vector<float> tensor(planes * plane);
  std::vector<std::uint32_t> offsets(tw);
  const std::array<float, 256>& unit = unit_levels();
  const std::array<std::int64_t, 4> shape{1, layout.channels, th, tw};
  const float noise = s * kFullNoise;

  auto walked = tiles::for_each_tile(W, H, tx, ty, kOverlap, [&](const tiles::Tile& t) -> Result<void> {
    const std::uint32_t x0 = t.x0, y0 = t.y0;
    // The byte offset in a frame row each tensor column reads.
    for (std::uint32_t c = 0; c < tw; ++c) offsets[c] = 3 * std::min(x0 + tiles::mirrored(c, tx), W - 1);
    lx_image::parallel::for_rows(th, std::size_t{tw} * planes, [&](std::uint32_t r0, std::uint32_t r1) {
      for (std::uint32_t r = r0; r < r1; ++r) {
        const std::uint32_t fy = std::min(y0 + tiles::mirrored(r, ty), H - 1);
        const std::uint8_t* src = frame.row(fy);
        float* red = tensor.data() + std::size_t{r} * tw;
        for (std::uint32_t c = 0; c < tw; ++c) {
          const std::uint8_t* px = src + offsets[c];
          red[c] = unit[px[0]];
          red[plane + c] = unit[px[1]];
          red[2 * plane + c] = unit[px[2]];
        }
        if (planes == 4) std::fill_n(red + 3 * plane, tw, noise);
      }
    });
    return runner.run(tensor, shape, [&](const TileOutput& out) -> Result<void> {
      const auto size = tiles::output_size(out, 3, tx, ty, "denoise");
      if (!size) return std::unexpected(size.error());
      const auto [oh, ow] = *size;
      const std::size_t oplane = oh * ow;
      lx_image::parallel::for_rows(ty, std::size_t{tx} * 4, [&](std::uint32_t i0, std::uint32_t i1) {
        for (std::uint32_t i = i0; i < i1; ++i) {
          const float* r = out.values.data() + std::size_t{i} * ow;
          const float* g = r + oplane;
          const float* b = g + oplane;
          float* acc = sums.get() + 4 * (std::size_t{y0 + i} * W + x0);
          const float wyi = t.wy[i];
          for (std::uint32_t j = 0; j < tx; ++j) {
            const float w = t.wx[j] * wyi;
            acc[4 * j] += r[j] * w;
            acc[4 * j + 1] += g[j] * w;
            acc[4 * j + 2] += b[j] * w;
            acc[4 * j + 3] += w;
          }
        }
      });
      return {};
    });
  });
  if (!walked) return walked;

  lx_image::parallel::for_rows(H, std::size_t{W} * 12, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> d(3 * std::size_t{W});
    for (std::uint32_t y = y0; y < y1; ++y) {
      // The row's dither first, in a loop of its own that the compiler can
      // keep in vector registers.
      for (std::uint32_t x = 0; x < W; ++x) {
        const std::uint32_t seed = seed_of(x, y);
        d[3 * std::size_t{x}] = dither_at(seed, 0);
        d[3 * std::size_t{x} + 1] = dither_at(seed, 1);
        d[3 * std::size_t{x} + 2] = dither_at(seed, 2);
      }
      const float* acc = sums.get() + 4 * std::size_t{y} * W;
      std::uint8_t* px = frame.row(y);
      for (std::uint32_t x = 0; x < W; ++x, acc += 4, px += 3) {
        const float ws = std::max(acc[3], tiles::kSumFloor);
        for (std::uint32_t c = 0; c < 3; ++c) {
          const float v = lx_image::num::clamp(acc[c] / ws, 0.0f, 1.0f);
          px[c] = lx_image::num::to_u8(v * 255.0f + d[3 * std::size_t{x} + c]);
        }
      }
    }
  });
  return {};
}

// ---- the network ----------------------------------------------------------------

namespace onnx {

struct AiDenoiser::Held {
  struct Graph {
    Ort::Session session;
    std::string input;
    std::string output;
  };
  Held(Graph g, Layout l) : graph("denoiser mutex poisoned", std::move(g)), layout(l) {}
  session::Poisonable<Graph> graph;
  Layout layout;
};

namespace {

// One tile through the session, under its lock.
class SessionRunner final : public TileRunner {
 public:
  explicit SessionRunner(session::Poisonable<AiDenoiser::Held::Graph>& graph) : graph_(graph) {}
  Result<void> run(std::span<float> tensor, std::span<const std::int64_t> shape, const TakeTile& take) override {
    return graph_.run([&](AiDenoiser::Held::Graph& g) -> Result<void> {
      const std::array<std::string, 1> wanted{g.output};
      std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, wanted);
      if (out.empty() || !out[0]) return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
      auto values = session::onnx::tensor_data<float>(out[0], g.output);
      if (!values) return std::unexpected(std::move(values.error()));
      const std::vector<std::int64_t> dims = session::onnx::shape_of(out[0]);
      return take(TileOutput{*values, dims});
    });
  }

 private:
  session::Poisonable<AiDenoiser::Held::Graph>& graph_;
};

}  // namespace

AiDenoiser::AiDenoiser(std::unique_ptr<Held> held) : held_(std::move(held)) {}
AiDenoiser::~AiDenoiser() = default;

const Layout& AiDenoiser::layout() const noexcept { return held_->layout; }

Result<void> AiDenoiser::denoise(lx_image::RgbImage& frame, float strength) {
  SessionRunner runner(held_->graph);
  return denoise_tiles(frame, strength, held_->layout, runner);
}

Result<std::unique_ptr<AiDenoiser>> AiDenoiser::open(const std::filesystem::path& path) {
  using Loaded = std::unique_ptr<AiDenoiser>;
  return session::onnx::load(
      "AI denoise", path, true,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("denoise graph has no input"));
        const auto dims = session::onnx::input_dims(s, 0);
        if (!dims || dims->size() != 4)
          return std::unexpected(Error::message(fmt::format("denoise graph input is {}; expected a 4-D NCHW tensor",
                                                            session::onnx::dims_text(dims))));
        const std::int64_t channels = (*dims)[1];
        if (channels != 3 && channels != 4)
          return std::unexpected(Error::message(fmt::format(
              "denoise graph takes {} input channels; this decode knows 3 (blind) and 4 (noise-conditioned)",
              channels)));
        Layout layout;
        layout.channels = channels;
        layout.fixed = (*dims)[2] > 0 && (*dims)[3] > 0;
        if (layout.fixed) {
          layout.tile_height = static_cast<std::uint32_t>(std::min<std::int64_t>((*dims)[2], UINT32_MAX));
          layout.tile_width = static_cast<std::uint32_t>(std::min<std::int64_t>((*dims)[3], UINT32_MAX));
        }
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("denoise graph has no output"));
        if (outputs.size() > 1)
          return std::unexpected(Error::message(fmt::format("denoise graph has {} outputs ({}); this decode expects "
                                                            "one image",
                                                            outputs.size(), fmt::join(outputs, ", "))));
        return std::make_unique<AiDenoiser>(
            std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), outputs.front()}, layout));
      },
      [](Loaded& model) -> Result<void> {
        const std::uint32_t side = model->layout().fixed ? model->layout().tile_height : 128;
        const std::array<std::uint8_t, 3> grey{128, 128, 128};
        lx_image::RgbImage warm = lx_image::RgbImage::filled(side, side, grey);
        return model->denoise(warm, 50.0f);
      });
}

std::unique_ptr<AiDenoiser> AiDenoiser::load(const models::ModelRoots& roots) {
  return models::load_builtin(
      roots, kEntry, [](const std::filesystem::path& path) { return open(path); },
      [](const std::string& where) {
        lx_core::log::info(kTarget, "AI denoise model not present in {}; the Denoise slider uses the wavelet pass", where);
      },
      [](const std::string& why) {
        lx_core::log::warn(kTarget, "AI denoise model unusable ({}); using the wavelet pass", why);
      });
}

}  // namespace onnx
}  // namespace lx_ml::ai_denoise
