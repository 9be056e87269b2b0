#include "lx_ml/ai_denoise.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/log.hpp"
#include "lx_core/simd_targets.hpp"
#include "lx_image/dither.hpp"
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

// One tensor row from frame row `src`: its first `direct` columns from
// pixels x0 on, the others up to `tw` from the byte offsets `offsets`;
// red planes from `red`, green and blue `plane` and twice that on.
LX_CLONES(LX_V3_TARGET)
void fill_row(const std::uint8_t* src, std::uint32_t x0, std::uint32_t direct, const std::uint32_t* offsets,
              std::uint32_t tw, float* red, std::size_t plane) {
  tiles::to_planes(src + 3 * std::size_t{x0}, direct, red, red + plane, red + 2 * plane);
  const std::array<float, 256>& unit = tiles::unit_levels();
  for (std::uint32_t c = direct; c < tw; ++c) {
    const std::uint8_t* px = src + offsets[c];
    red[c] = unit[px[0]];
    red[plane + c] = unit[px[1]];
    red[2 * plane + c] = unit[px[2]];
  }
}

// The dithered byte of a blended value v.
inline std::uint8_t dithered(float v, float d) noexcept {
  return lx_image::num::to_u8(lx_image::num::clamp(v, 0.0f, 1.0f) * 255.0f + d);
}

// n pixels of a tile row finished (r, g, b and their x weights wx from
// the run's first pixel, at x, y of the frame): this tile's values at
// weights wx[k] x wy added to the sums `before` (red, green, blue and
// weight; none for pixels of this tile only), over the summed weights,
// dithered to bytes into `px`. `alone`: pixels of this tile only, at weight
// exactly 1, whose blend is their value itself (v x 1 / max(1, floor) is
// v to the bit). In chunks, each step a loop of its own that the compiler
// keeps in vector registers.
LX_CLONES(LX_V3_TARGET)
void finish_run(const float* r, const float* g, const float* b, const float* wx, float wy, tiles::Sums before,
                bool alone, std::size_t n, std::uint32_t x, std::uint32_t y, std::uint8_t* px) {
  constexpr std::size_t kChunk = 64;
  float v[3][kChunk], d[3][kChunk], ws[kChunk];
  std::uint32_t words[kChunk];
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t count = std::min(kChunk, n - at);
    const auto x0 = static_cast<std::uint32_t>(x + at);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t seed = lx_image::dither::position_hash(x0 + static_cast<std::uint32_t>(k), y);
      d[0][k] = lx_image::dither::at_hash(seed, 0);
      d[1][k] = lx_image::dither::at_hash(seed, 1);
      d[2][k] = lx_image::dither::at_hash(seed, 2);
    }
    if (alone) {
      const float *rr = r + at, *gg = g + at, *bb = b + at;
      for (std::size_t k = 0; k < count; ++k)
        words[k] = tiles::word(dithered(rr[k], d[0][k]), dithered(gg[k], d[1][k]), dithered(bb[k], d[2][k]));
      tiles::interleave(words, count, px + 3 * at);
      continue;
    }
    tiles::weigh(r + at, g + at, b + at, wx + at, wy, count, v[0], v[1], v[2], ws);
    if (before.p) {
      tiles::add_sums(before.p + at, before.plane, count, v[0], v[1], v[2]);
      const float* a = before.p + 3 * before.plane + at;
      for (std::size_t k = 0; k < count; ++k) ws[k] = a[k] + ws[k];
    }
    for (std::size_t k = 0; k < count; ++k) ws[k] = std::max(ws[k], tiles::kSumFloor);
    for (std::size_t k = 0; k < count; ++k)
      words[k] = tiles::word(dithered(v[0][k] / ws[k], d[0][k]), dithered(v[1][k] / ws[k], d[1][k]),
                             dithered(v[2][k] / ws[k], d[2][k]));
    tiles::interleave(words, count, px + 3 * at);
  }
}

// n pixels of a tile row that later tiles cover too: their weighted values
// and the weights kept as sums (tiles::keep_run), at this file's widths.
LX_CLONES(LX_V3_TARGET)
void keep_run(const float* r, const float* g, const float* b, const float* wx, float wy, tiles::Sums sums,
              std::size_t n, bool first) {
  tiles::keep_run<true>(r, g, b, wx, wy, sums, n, first);
}

}  // namespace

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

  const tiles::Axis ax = tiles::make_axis(W, tile_starts(W, tx, kOverlap), tx, tiles::ramp);
  const tiles::Axis ay = tiles::make_axis(H, tile_starts(H, ty, kOverlap), ty, tiles::ramp);
  // Red, green, blue and weight sums of the pixels tiles share; the bytes
  // go to a frame of their own so that an error leaves `frame` as it was.
  tiles::SharedSums<4> sums(ax, ay);
  const std::size_t bytes = frame.data.size();
  lx_image::samples::Vector<std::uint8_t> written(bytes);  // every byte is written by the last tile over it

  // Tile k's tensor is tensors[k % 2]: the next one is filled while this
  // one's answer is blended.
  std::array<std::vector<float>, 2> tensors{std::vector<float>(planes * plane), std::vector<float>(planes * plane)};
  std::array<std::vector<std::uint32_t>, 2> offsets{std::vector<std::uint32_t>(tw), std::vector<std::uint32_t>(tw)};
  const std::array<std::int64_t, 4> shape{1, layout.channels, th, tw};
  const float noise = s * kFullNoise;
  const std::size_t columns = ax.starts.size(), count = columns * ay.starts.size();

  // The byte offset in a frame row each tensor column of tile k reads past
  // the columns it reads straight from the frame.
  const auto place = [&](std::size_t k) {
    const std::uint32_t x0 = ax.starts[k % columns];
    std::vector<std::uint32_t>& o = offsets[k % 2];
    for (std::uint32_t c = std::min(tx, W - x0); c < tw; ++c) o[c] = 3 * std::min(x0 + tiles::mirrored(c, tx), W - 1);
  };
  // Rows [r0, r1) of tile k's tensor.
  const auto fill = [&](std::size_t k, std::uint32_t r0, std::uint32_t r1) {
    const std::uint32_t x0 = ax.starts[k % columns], y0 = ay.starts[k / columns];
    float* tensor = tensors[k % 2].data();
    for (std::uint32_t r = r0; r < r1; ++r) {
      const std::uint32_t fy = std::min(y0 + tiles::mirrored(r, ty), H - 1);
      fill_row(frame.row(fy), x0, std::min(tx, W - x0), offsets[k % 2].data(), tw, tensor + std::size_t{r} * tw, plane);
      if (planes == 4) std::fill_n(tensor + std::size_t{r} * tw + 3 * plane, tw, noise);
    }
  };
  place(0);
  lx_image::parallel::for_rows(th, std::size_t{tw} * planes,
                               [&](std::uint32_t r0, std::uint32_t r1) { fill(0, r0, r1); });

  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t ri = k / columns, ci = k % columns;
    const std::uint32_t x0 = ax.starts[ci];
    const bool next = k + 1 < count;
    if (next) place(k + 1);
    const std::vector<float>& wx = ax.ramps[ci];
    const std::vector<float>& wy = ay.ramps[ri];
    bool filled = !next;
    auto ran = runner.run(tensors[k % 2], shape, [&](const TileOutput& out) -> Result<void> {
      const auto size = tiles::output_size(out, 3, tx, ty, "denoise");
      if (!size) return std::unexpected(size.error());
      const auto [oh, ow] = *size;
      const std::size_t oplane = oh * ow;
      filled = true;
      tiles::blend_rows(
          ax, ay, sums, ri, ci, std::size_t{tx} * 16, next ? th : 0,
          [&](std::uint32_t r0, std::uint32_t r1) { fill(k + 1, r0, r1); },
          [&](std::uint32_t i, std::uint32_t y, const tiles::Axis::Run& run, tiles::Part part, tiles::Sums acc) {
            const std::uint32_t j0 = run.j0, n = run.j1 - run.j0;
            const float* r = out.values.data() + std::size_t{i} * ow + j0;
            const float* g = r + oplane;
            const float* b = g + oplane;
            // The sums so far (none for a pixel of this tile only) plus
            // this tile's, over the weights, dithered to bytes; or kept for
            // the tiles still to come.
            if (part == tiles::Part::only || part == tiles::Part::last)
              finish_run(r, g, b, wx.data() + j0, wy[i], acc, part == tiles::Part::only && run.unit && wy[i] == 1.0f,
                         n, x0 + j0, y, written.data() + (std::size_t{y} * W + x0 + j0) * 3);
            else
              keep_run(r, g, b, wx.data() + j0, wy[i], acc, n, part == tiles::Part::first);
          });
      return {};
    });
    if (!ran) return ran;
    if (!filled)  // a runner that answered without handing over the tile
      lx_image::parallel::for_rows(th, std::size_t{tw} * planes,
                                   [&](std::uint32_t r0, std::uint32_t r1) { fill(k + 1, r0, r1); });
  }

  frame.data.swap(written);  // every tile answered: the frame takes the written bytes
  return {};
}

// ---- the network ----------------------------------------------------------------

namespace onnx {

struct AiDenoiser::Held : session::onnx::HeldGraph {
  Held(Graph g, Layout l) : HeldGraph("denoiser mutex poisoned", std::move(g)), layout(l) {}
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
