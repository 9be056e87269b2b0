/*
 * Enlarges an RGB frame by running overlapping square tiles through a network and blending the
 * answers with weights that ramp across the overlaps. tiled goes through one row of tiles after
 * another and fills the next tile's input while it blends the current answer. At the model's own
 * scale, blended pixels go straight to bytes; for another target size, whole rows pass in order
 * through Shrink, which resamples them with the weights Taps has worked out. Upscaler supplies the
 * network, and its scale is known only after the trial run in open, which measures it.
 */
#include "lx_ml/upscale.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "lx_core/simd_targets.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/session.hpp"
#include "tiles.hpp"

namespace lx_ml::upscale {

namespace {

// Slack for a factor that rounding has pushed just above the model's scale: 4.00005 still passes
// for a 4x model.
constexpr float kFactorTolerance = 0.0001f;
// Mid-grey for the trial run, where the number of values returned matters and not what they are.
constexpr float kWarmUpValue = 0.5f;

// Catmull-Rom (Keys, a = -0.5).
float cubic(float x) noexcept {
  // Falls from 1 at x = 0 to 0 at 1 and is slightly negative between 1 and 2. A point midway
  // between samples weighs its four neighbours -0.0625, 0.5625, 0.5625 and -0.0625, which sum to
  // 1. The negative part means a resampled value can leave 0 ... 1.
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// round(clamp(v, 0, 1) x 255) as a byte. to_u8 clamps to 0 ... 255 and
// turns NaN into 0 itself, and v x 255 lies beyond 0 ... 255 exactly when v
// lies beyond 0 ... 1, so the clamp before it is left out: the same bytes.
std::uint8_t to_byte(float v) noexcept { return lx_image::num::to_u8(v * 255.0f); }

// n pixels of an enlarged tile row finished (r, g, b, their x weights wx
// and x normalisers norm_x, all from the run's first pixel): this tile's
// values at weights wx[k] x wy added to the sums `before` (none for pixels
// of this tile only), times norm_x[k] x ny, to bytes into `px`. `alone`:
// pixels of this tile only, at weight exactly 1 and so normalised by
// exactly 1, whose blend is their value itself. In chunks, each step a
// loop of its own that the compiler keeps in vector registers.
LX_CLONES(LX_V3_TARGET)
void finish_run(const float* r, const float* g, const float* b, const float* wx, float wy, const float* norm_x,
                float ny, tiles::Sums before, bool alone, std::size_t n, std::uint8_t* px) {
  // Fixes the size of the stack buffers below, so a run of any length needs no allocation; the
  // last chunk may be shorter.
  constexpr std::size_t kChunk = 64;
  float v[3][kChunk], w[kChunk], nn[kChunk];
  std::uint32_t words[kChunk];
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t count = std::min(kChunk, n - at);
    if (alone) {
      const float *rr = r + at, *gg = g + at, *bb = b + at;
      for (std::size_t k = 0; k < count; ++k) words[k] = tiles::word(to_byte(rr[k]), to_byte(gg[k]), to_byte(bb[k]));
      tiles::interleave(words, count, px + 3 * at);
      continue;
    }
    tiles::weigh(r + at, g + at, b + at, wx + at, wy, count, v[0], v[1], v[2], w);
    const float* nx = norm_x + at;
    for (std::size_t k = 0; k < count; ++k) nn[k] = nx[k] * ny;
    // The earlier tiles' sums must go in before the normaliser is applied, because it accounts for
    // the weights of all tiles on the pixel, not just this one's.
    if (before.p) tiles::add_sums(before.p + at, before.plane, count, v[0], v[1], v[2]);
    for (std::size_t k = 0; k < count; ++k)
      words[k] = tiles::word(to_byte(v[0][k] * nn[k]), to_byte(v[1][k] * nn[k]), to_byte(v[2][k] * nn[k]));
    tiles::interleave(words, count, px + 3 * at);
  }
}

// One row of a T-pixel input tile from frame row `src` (W pixels) from
// pixel x0 on, the edge pixel repeated past the frame; red planes from
// `red`, green and blue `plane` and twice that on.
LX_CLONES(LX_V3_TARGET)
void fill_row(const std::uint8_t* src, std::uint32_t x0, std::uint32_t W, std::uint32_t T, float* red,
              std::size_t plane) {
  // Needs x0 < W, or the unsigned difference wraps. With W = 100, T = 128 and x0 = 0, 100 pixels
  // are copied and columns 100 ... 127 repeat pixel 99.
  const std::uint32_t direct = std::min(T, W - x0);
  tiles::to_planes(src + 3 * std::size_t{x0}, direct, red, red + plane, red + 2 * plane);
  const std::array<float, 256>& unit = tiles::unit_levels();
  const std::uint8_t* px = src + 3 * std::size_t{W - 1};
  for (std::uint32_t c = direct; c < T; ++c) {
    red[c] = unit[px[0]];
    red[plane + c] = unit[px[1]];
    red[2 * plane + c] = unit[px[2]];
  }
}

// n pixels of an enlarged tile row that later tiles cover too: their
// weighted values kept as sums (tiles::keep_run), at this file's widths.
LX_CLONES(LX_V3_TARGET)
void keep_run(const float* r, const float* g, const float* b, const float* wx, float wy, tiles::Sums sums,
              std::size_t n, bool first) {
  tiles::keep_run<false>(r, g, b, wx, wy, sums, n, first);
}

}  // namespace

// Stores the weights of all output positions end to end: those of e lie from offset_[e] up to
// offset_[e + 1] and apply to consecutive inputs from first_[e] on. The extra leading 0 in offset_
// spares position 0 a special case.
Taps::Taps(std::uint32_t input, std::uint32_t output) : first_(output), offset_(output + 1, 0) {
  input = std::max<std::uint32_t>(input, 1);
  const float c = static_cast<float>(input) / static_cast<float>(std::max<std::uint32_t>(output, 1));
  // When shrinking, the kernel is stretched by the ratio so that each input still contributes;
  // when enlarging it keeps its own width.
  const float d = std::max(c, 1.0f);
  const auto last_index = static_cast<std::int64_t>(input) - 1;
  for (std::uint32_t e = 0; e < output; ++e) {
    // Centre of output e in input coordinates, pixel centres lying at half positions. Shrinking 8
    // to 4 gives c = 2, so e = 0 has m = 0.5 and reaches from lo = -3 to hi = 4; five weights are
    // kept, for inputs 0 ... 4.
    const float m = (static_cast<float>(e) + 0.5f) * c - 0.5f;
    const auto lo = static_cast<std::int64_t>(std::ceil(m - 2.0f * d));
    const auto hi = static_cast<std::int64_t>(std::floor(m + 2.0f * d));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min(last_index, std::max<std::int64_t>(hi, 0));
    const std::size_t base = weights_.size();
    weights_.resize(base + static_cast<std::size_t>(last - first + 1), 0.0f);
    for (std::int64_t j = lo; j <= hi; ++j) {
      const std::int64_t at = std::clamp<std::int64_t>(j, 0, last_index);
      // Added, not assigned: taps beyond an edge fold onto the edge pixel. In the 8 to 4 case, j =
      // -3 ... 0 all land on input 0.
      weights_[base + static_cast<std::size_t>(at - first)] +=
          cubic(std::fabs(static_cast<float>(j) - m) / d);
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its level. A zero
    // sum is left alone to avoid dividing by it.
    float sum = 0.0f;
    for (std::size_t k = base; k < weights_.size(); ++k) sum += weights_[k];
    if (sum != 0.0f)
      for (std::size_t k = base; k < weights_.size(); ++k) weights_[k] /= sum;
    first_[e] = static_cast<std::uint32_t>(first);
    offset_[e + 1] = static_cast<std::uint32_t>(weights_.size());
  }
}

Shrink::Shrink(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width, std::uint32_t out_height)
    : x_(in_width, out_width), y_(in_height, out_height), in_width_(in_width), out_width_(out_width) {}

// Accepts the next input rows, top to bottom and any number at a time, and writes those output
// rows that have become computable. The caller may reuse its rows on return, since the queue holds
// horizontally filtered results of its own.
void Shrink::take(std::span<const float* const> rows, lx_image::RgbImage& out) {
  // Horizontally first, each row on its own.
  const std::size_t before = queue_.size();
  // The queue grows before the parallel loop starts, so the workers write to separate rows that
  // already exist and none of them changes the queue itself.
  for (std::size_t i = 0; i < rows.size(); ++i) queue_.emplace_back(3 * std::size_t{out_width_});
  lx_image::parallel::for_rows(static_cast<std::uint32_t>(rows.size()), std::size_t{out_width_} * 12,
                               [&](std::uint32_t r0, std::uint32_t r1) {
                                 for (std::uint32_t r = r0; r < r1; ++r) {
                                   const float* in = rows[r];
                                   float* o = queue_[before + r].data();
                                   for (std::uint32_t e = 0; e < out_width_; ++e) {
                                     const auto w = x_.weights(e);
                                     const float* src = in + 3 * std::size_t{x_.first(e)};
                                     float a = 0.0f, b = 0.0f, c = 0.0f;
                                     for (std::size_t k = 0; k < w.size(); ++k) {
                                       a += src[3 * k] * w[k];
                                       b += src[3 * k + 1] * w[k];
                                       c += src[3 * k + 2] * w[k];
                                     }
                                     o[3 * e] = a;
                                     o[3 * e + 1] = b;
                                     o[3 * e + 2] = c;
                                   }
                                 }
                               });
  received_ += static_cast<std::uint32_t>(rows.size());

  // Then every output row whose taps have all arrived.
  std::uint32_t ready = next_;
  while (ready < y_.size() && y_.last(ready) < received_) ++ready;
  // Output rows from ... ready - 1 depend only on queued rows and not on each other, so they can
  // be computed in parallel.
  const std::uint32_t from = next_;
  lx_image::parallel::for_rows(ready - from, std::size_t{out_width_} * 12, [&](std::uint32_t r0, std::uint32_t r1) {
    // One accumulator per strip of rows, reused within the strip and never shared between workers.
    std::vector<float> sum(3 * std::size_t{out_width_});
    for (std::uint32_t r = r0; r < r1; ++r) {
      const std::uint32_t e = from + r;
      const auto w = y_.weights(e);
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::size_t k = 0; k < w.size(); ++k) {
        // queue_first_ is the input row number of the queue's front, so input row 10 sits in slot
        // 2 when the front is row 8.
        const float* row = queue_[y_.first(e) + k - queue_first_].data();
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += row[i] * w[k];
      }
      std::uint8_t* px = out.row(e);
      for (std::size_t i = 0; i < sum.size(); ++i) px[i] = to_byte(sum[i]);
    }
  });
  next_ = ready;
  // Rows no later output row reads.
  const std::uint32_t keep_from = next_ < y_.size() ? y_.first(next_) : received_;
  // Safe to drop for good because the first tap never moves backwards as the output row grows.
  // After the last output row, everything received is dropped.
  while (queue_first_ < keep_from && !queue_.empty()) {
    queue_.pop_front();
    ++queue_first_;
  }
}

// Returns the enlarged frame, or an error if the factor is out of range, the model fails or
// returns too few values, or progress answers false. An empty frame gives an empty image without
// running the model. Tiles run one after another; only the work within a tile is spread over
// threads.
Result<lx_image::RgbImage> tiled(const lx_image::RgbImage& frame, TileModel& model, const Progress& progress,
                                 float factor) {
  const std::uint32_t T = model.tile(), S = model.scale();
  // Written as a negated range so that a NaN factor, which fails both comparisons, is refused as
  // well.
  if (!(factor >= 1.0f && factor <= static_cast<float>(S) + kFactorTolerance))
    return std::unexpected(Error::message(fmt::format("a {}x model cannot enlarge {}x", S, factor)));
  const std::uint32_t W = frame.width, H = frame.height;
  if (W == 0 || H == 0) return lx_image::RgbImage();
  if (T == 0 || S == 0) return std::unexpected(Error::message(fmt::format("a {}x model cannot enlarge {}x", S, factor)));

  const std::vector<std::uint32_t> cols = ai_denoise::tile_starts(W, T, kOverlap);
  const std::vector<std::uint32_t> rows = ai_denoise::tile_starts(H, T, kOverlap);
  // P is the side of a full answer; rx and ry are the part of it that lies on the frame. With W =
  // 100, T = 128 and S = 4, P is 512 but rx is 400, so the 112 columns computed from repeated edge
  // pixels are ignored.
  const std::uint32_t P = T * S, r = kOverlap * S;
  const std::uint32_t rx = std::min(W, T) * S, ry = std::min(H, T) * S;
  const std::uint32_t SW = W * S, SH = H * S;

  const auto scaled = [&](const std::vector<std::uint32_t>& starts) {
    std::vector<std::uint32_t> out(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) out[i] = starts[i] * S;
    return out;
  };
  const auto ramp_of = [&](std::uint32_t n, bool first, bool last) { return tiles::output_ramp(n, P, r, first, last); };
  const tiles::Axis ax = tiles::make_axis(SW, scaled(cols), rx, ramp_of);
  const tiles::Axis ay = tiles::make_axis(SH, scaled(rows), ry, ramp_of);
  // A pixel's weight is a product of an x and a y ramp, and the tiles form a grid, so the weight
  // total is a product too. Two one-dimensional lists therefore replace a normaliser per pixel.
  const std::vector<float> norm_x = tiles::normaliser(SW, cols, S, ax.ramps);
  const std::vector<float> norm_y = tiles::normaliser(SH, rows, S, ay.ramps);

  const auto tw = std::max<std::uint32_t>(1, lx_image::num::to_u32(static_cast<float>(W) * factor));
  const auto th = std::max<std::uint32_t>(1, lx_image::num::to_u32(static_cast<float>(H) * factor));
  std::optional<Shrink> shrink;
  // Compared in whole pixels rather than by factor, so a factor that rounds to the model's own
  // size skips the resampler.
  if (tw != SW || th != SH) shrink.emplace(SW, SH, tw, th);
  lx_image::RgbImage out = lx_image::RgbImage::unfilled(tw, th);  // every pixel is written below

  // At the network's own factor the blend writes bytes straight to `out`,
  // keeping sums only where tiles overlap. Below it the resampler needs
  // whole normalised rows in order: the sums of one row of tiles are then
  // kept as a ring of `ry` model-scaled rows, row a in slot a % ry, zeroed
  // once handed on.
  std::optional<tiles::SharedSums<3>> shared;
  std::vector<float> band;
  const std::size_t row_values = 3 * std::size_t{SW};
  if (shrink)
    band.assign(std::size_t{ry} * row_values, 0.0f);
  else
    shared.emplace(ax, ay);
  std::uint32_t emitted = 0;
  // Hands the band's rows from `emitted` up to `until` to the resampler. No later tile may still
  // add to them, and `until` may be at most ry rows ahead of `emitted`, or two rows would share a
  // slot.
  const auto emit = [&](std::uint32_t until) {
    if (!shrink || until <= emitted) return;
    const std::uint32_t first = emitted, count = until - first;
    // Normalises in place, which is possible because these sums are complete and are not needed
    // again.
    lx_image::parallel::for_rows(count, row_values, [&](std::uint32_t r0, std::uint32_t r1) {
      for (std::uint32_t i = r0; i < r1; ++i) {
        const std::uint32_t a = first + i;
        float* row = band.data() + std::size_t{a % ry} * row_values;
        const float ny = norm_y[a];
        for (std::uint32_t x = 0; x < SW; ++x) {
          const float n = norm_x[x] * ny;
          row[3 * x] *= n;
          row[3 * x + 1] *= n;
          row[3 * x + 2] *= n;
        }
      }
    });
    std::vector<const float*> ready(count);
    for (std::uint32_t i = 0; i < count; ++i) ready[i] = band.data() + std::size_t{(first + i) % ry} * row_values;
    shrink->take(ready, out);
    // Clearing has to wait until take has read the rows, and has to happen before the next row of
    // tiles adds into the same slots.
    lx_image::parallel::for_rows(count, row_values, [&](std::uint32_t r0, std::uint32_t r1) {
      for (std::uint32_t i = r0; i < r1; ++i) {
        float* row = band.data() + std::size_t{(first + i) % ry} * row_values;
        std::fill(row, row + row_values, 0.0f);
      }
    });
    emitted = until;
  };

  // Tile k's input is inputs[k % 2]: the next one is filled while this
  // one's answer is blended.
  const std::size_t plane = std::size_t{T} * T;
  std::array<std::vector<float>, 2> inputs{std::vector<float>(3 * plane), std::vector<float>(3 * plane)};
  const std::size_t columns = cols.size(), total = columns * rows.size();
  // Rows [r0, r1) of tile k's input.
  const auto fill = [&](std::size_t k, std::uint32_t r0, std::uint32_t r1) {
    const std::uint32_t x0 = cols[k % columns], y0 = rows[k / columns];
    // Tile rows below the frame repeat its last row, as fill_row does for columns.
    for (std::uint32_t row = r0; row < r1; ++row)
      fill_row(frame.row(std::min(y0 + row, H - 1)), x0, W, T, inputs[k % 2].data() + std::size_t{row} * T, plane);
  };
  // Tile 0 has no predecessor whose blending could cover its filling, so it is filled up front.
  lx_image::parallel::for_rows(T, std::size_t{T} * 3, [&](std::uint32_t r0, std::uint32_t r1) { fill(0, r0, r1); });

  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t ri = k / columns, ci = k % columns;
    const std::uint32_t x0 = cols[ci], y0 = rows[ri];
    // A new row of tiles leaves everything above its top edge final. With ry = 512 and a new top
    // edge at 384, rows 0 ... 383 go out, which frees their slots for rows 512 ... 895.
    if (ci == 0) emit(y0 * S);
    const std::vector<float>& wy = ay.ramps[ri];
    const std::vector<float>& wx = ax.ramps[ci];
    const bool next = k + 1 < total;
    const std::uint32_t also_rows = next ? T : 0;
    const auto fill_next = [&](std::uint32_t r0, std::uint32_t r1) { fill(k + 1, r0, r1); };
    // Tells whether the next input has been dealt with. It starts true for the last tile, which
    // has no successor, and otherwise turns true once an answer of usable size arrives, since both
    // blending paths then do the filling.
    bool filled = !next;
    auto ran = model.run(inputs[k % 2], [&](std::span<const float> values) -> Result<void> {
      const std::size_t out_plane = std::size_t{P} * P;
      // The answer is read as three P x P planes in the order red, green, blue. A shorter one
      // would be read past its end; surplus values are ignored.
      if (values.size() < 3 * out_plane)
        return std::unexpected(
            Error::message(fmt::format("the upscaler gave {} values for a {}x{} tile", values.size(), P, P)));
      filled = true;
      if (!shrink) {
        tiles::blend_rows(ax, ay, *shared, ri, ci, std::size_t{rx} * 3, also_rows, fill_next,
                          [&](std::uint32_t g, std::uint32_t a, const tiles::Axis::Run& run, tiles::Part part,
                              tiles::Sums sum) {
          const float* rp = values.data() + std::size_t{g} * P;
          const float* gp = rp + out_plane;
          const float* bp = gp + out_plane;
          const float wg = wy[g];
          const float ny = norm_y[a];
          const std::uint32_t ox = x0 * S;
          // The sums so far (none for a pixel of this tile only) plus
          // this tile's, normalised to bytes.
          const std::uint32_t j0 = run.j0, n = run.j1 - run.j0;
          if (part == tiles::Part::only || part == tiles::Part::last) {
            // The unweighted shortcut needs both weights to be 1: run.unit covers the x direction
            // and wg the y direction.
            finish_run(rp + j0, gp + j0, bp + j0, wx.data() + j0, wg, norm_x.data() + ox + j0, ny, sum,
                       part == tiles::Part::only && run.unit && wg == 1.0f, n, out.row(a) + 3 * std::size_t{ox + j0});
            return;
          }
          keep_run(rp + j0, gp + j0, bp + j0, wx.data() + j0, wg, sum, n, part == tiles::Part::first);
        });
        return {};
      }
      // One loop does two jobs over the same row numbers. With T = 128 and ry = 512, indices 0 ...
      // 127 also fill the next input; with a small frame where ry = 80, indices 80 ... 127 only
      // fill.
      lx_image::parallel::for_rows(std::max(ry, also_rows), std::size_t{rx} * 3, [&](std::uint32_t g0, std::uint32_t g1) {
        if (g0 < also_rows) fill_next(g0, std::min(g1, also_rows));
        for (std::uint32_t g = g0; g < std::min(g1, ry); ++g) {
          // Rows of one tile are less than ry apart, so each has its own slot and the workers can
          // add without locking.
          const std::uint32_t a = y0 * S + g;
          float* row = band.data() + std::size_t{a % ry} * row_values + 3 * std::size_t{x0} * S;
          const float* rp = values.data() + std::size_t{g} * P;
          const float* gp = rp + out_plane;
          const float* bp = gp + out_plane;
          const float wg = wy[g];
          for (std::uint32_t j = 0; j < rx; ++j) {
            const float w = wx[j] * wg;
            row[3 * j] += rp[j] * w;
            row[3 * j + 1] += gp[j] * w;
            row[3 * j + 2] += bp[j] * w;
          }
        }
      });
      return {};
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!filled)  // a model that answered without handing over the tile
      lx_image::parallel::for_rows(T, std::size_t{T} * 3, [&](std::uint32_t r0, std::uint32_t r1) { fill_next(r0, r1); });
    // Asked after each tile, the last included, so a refusal even at 1.0 discards the result.
    if (progress && !progress(static_cast<float>(k + 1) / static_cast<float>(total)))
      return std::unexpected(Error::message("cancelled"));
  }
  // No further row of tiles starts, so the rows still in the band are final and are flushed here.
  emit(SH);
  return out;
}

// ---- the network ----------------------------------------------------------------

namespace onnx {

struct Upscaler::Held : session::onnx::HeldGraph {
  Held(Graph g, std::uint32_t t) : HeldGraph("upscaler mutex poisoned", std::move(g)), tile(t) {}
  std::uint32_t tile;
  // Stays 0 until the trial run in open has measured it.
  std::uint32_t scale = 0;
};

Upscaler::Upscaler(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Upscaler::~Upscaler() = default;

std::uint32_t Upscaler::tile() const { return held_->tile; }
std::uint32_t Upscaler::scale() const { return held_->scale; }

// Runs one tile of 3 x t x t values, planes in a row; shorter input is padded with zeros and
// longer input is cut. consume is called while `out` still owns the result, so it must not keep
// the span after returning.
Result<void> Upscaler::raw(std::span<const float> values, const Consume& consume) {
  const std::uint32_t t = held_->tile;
  std::vector<float> tensor(values.begin(), values.end());
  tensor.resize(3 * std::size_t{t} * t, 0.0f);
  return held_->graph.run([&](Held::Graph& g) -> Result<void> {
    const std::array<std::int64_t, 4> shape{1, 3, t, t};
    const std::array<std::string, 1> wanted{g.output};
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, wanted);
    if (out.empty() || !out[0]) return std::unexpected(Error::message(fmt::format("no output named {}", g.output)));
    auto data = session::onnx::tensor_data<float>(out[0], g.output);
    if (!data) return std::unexpected(std::move(data.error()));
    return consume(*data);
  });
}

Result<std::unique_ptr<Upscaler>> Upscaler::open(const std::filesystem::path& path) {
  using Loaded = std::unique_ptr<Upscaler>;
  return session::onnx::load(
      "upscaler", path, true,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("upscaler graph has no input"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        if (outputs.empty()) return std::unexpected(Error::message("upscaler graph has no output"));
        const auto dims = session::onnx::input_dims(s, 0);
        std::uint32_t tile = kDefaultTile;
        // A fixed, square input size in the graph sets the tile size. Free dimensions, which are
        // not positive, and sizes above 65536 fall back to the default.
        if (dims && dims->size() == 4 && (*dims)[2] > 0 && (*dims)[2] == (*dims)[3] && (*dims)[2] <= 65536)
          tile = static_cast<std::uint32_t>((*dims)[2]);
        return std::make_unique<Upscaler>(std::make_unique<Held>(Held::Graph{std::move(s), inputs.front(), outputs.front()}, tile));
      },
      [](Loaded& model) -> Result<void> {
        const std::uint32_t t = model->tile();
        const std::vector<float> grey(3 * std::size_t{t} * t, kWarmUpValue);
        std::size_t n = 0;
        auto ran = model->raw(grey, [&](std::span<const float> values) -> Result<void> {
          n = values.size();
          return {};
        });
        if (!ran) return ran;
        // The scale comes from the number of values alone. For t = 128, 786432 values make 262144
        // per plane, a side of 512 and a scale of 4.
        const auto side = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n / 3))));
        // Multiplying the rounded side back out rejects counts that are not three square planes. A
        // side that is no multiple of t, or a scale below 2, is refused too.
        if (side % t != 0 || side * side * 3 != n || side / t < 2)
          return std::unexpected(Error::message(fmt::format("upscaler gave {} values for a {}x{} tile", n, t, t)));
        model->held_->scale = static_cast<std::uint32_t>(side / t);
        return {};
      });
}

}  // namespace onnx
}  // namespace lx_ml::upscale
