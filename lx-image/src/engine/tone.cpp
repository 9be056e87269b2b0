// The tone operators on the CPU: operator values, curve tables, and the
// per-pixel kernels.
//
// develop_cpu is written as the plain sequence "decode the frame to linear,
// apply every linear operator to the whole frame, encode, look up" but runs
// fused: without colour ranges one pass per row does all of it from bytes to
// bytes. With colour ranges the ranges judge a blurred copy of the frame as
// it stands after saturation/vibrance: a first pass computes those rows and
// blurs them along the rows into rows of their own; a second pass, one task
// per block of columns, runs the column blur top-down and, as each row of
// the block is judged, recomputes its sharp pixels from the bytes (cheaper
// than keeping them) and applies ranges, vignette and encoding. On a large frame
// the two passes take turns over bands of rows, each block's column sums
// carrying on from band to band, so the ring stays small. Every pixel goes
// through the same arithmetic in the same order either way, so the bytes
// are those of the plain sequence, for any thread count, band and region.
// A caller may name pieces it has no use for (RegionSkip); those are not
// developed.
#include "lx_image/engine/tone.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "lx_core/color_temperature.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/tone_dial.hpp"
#include "lx_image/engine/srgb.hpp"
#include "../color/range_rows.hpp"
#include "tone_region.hpp"
#include "tone_rows.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "../scratch.hpp"

namespace lx_image::engine {
namespace {

using num::clamp;

// The dials' ranges, from their rows: each kernel holds a dial to its
// range and reads it as a fraction of the range's end.
using lx_core::model::EditParams;
using lx_core::model::slider_of;
using lx_core::model::Vignette;
constexpr auto kContrast = slider_of<EditParams>(&EditParams::contrast);
constexpr auto kHighlights = slider_of<EditParams>(&EditParams::highlights);
constexpr auto kShadows = slider_of<EditParams>(&EditParams::shadows);
constexpr auto kBlacks = slider_of<EditParams>(&EditParams::blacks);
constexpr auto kWhites = slider_of<EditParams>(&EditParams::whites);
constexpr auto kSaturation = slider_of<EditParams>(&EditParams::saturation);
constexpr auto kVibrance = slider_of<EditParams>(&EditParams::vibrance);
constexpr auto kVignetteAmount = slider_of<Vignette>(&Vignette::amount);
constexpr auto kVignetteSize = slider_of<Vignette>(&Vignette::size);
constexpr auto kVignetteFeather = slider_of<Vignette>(&Vignette::feather);

// (R / G, B / G) of a white at (u, v), through XYZ with Y = 1 and the sRGB matrix.
std::pair<float, float> white_ratios(float u, float v) noexcept {
  const float d = 2.0f * u - 8.0f * v + 4.0f;
  float x = 0.3127f, y = 0.329f;  // D65 when the chromaticity degenerates
  if (!(std::fabs(d) < 1e-6f)) {
    x = 3.0f * u / d;
    y = 2.0f * v / d;
  }
  const float yy = std::max(y, 1e-6f);
  const float X = x / yy;
  const float Z = (1.0f - x - y) / yy;
  const float R = 3.2406f * X - 1.5372f - 0.4986f * Z;
  const float G = std::max(-0.9689f * X + 1.8758f + 0.0415f * Z, 1e-4f);
  const float B = 0.0557f * X - 0.204f + 1.057f * Z;
  return {clamp(R / G, 0.05f, 20.0f), clamp(B / G, 0.05f, 20.0f)};
}

// IEEE 754 total order key: -0 before +0.
std::int32_t total_key(float f) noexcept {
  const auto i = std::bit_cast<std::int32_t>(f);
  return i ^ ((i >> 31) & 0x7FFFFFFF);
}

// A level 0 ... 255 from a table value in [0, 1]: round(255 v), saturating.
std::size_t level_of(float v) noexcept { return num::to_u8(v * 255.0f); }

// The per-pixel linear operators 1 to 5 (white balance ... vibrance).
struct LinearKernel {
  const OpValues& v;
  const std::array<float, 4097>& enc = srgb_table::table();

  // Steps 1 to 3 (white balance, gain, contrast) act on each channel alone.
  float channel(int c, float x) const noexcept {
    if (v.wb_on) {
      if (c == 0) x *= v.wb_r;
      if (c == 2) x *= v.wb_b;
    }
    x *= v.gain;
    if (v.contrast_on) x = std::pow(std::max(x, 0.0f) / 0.18f, v.c_exp) * 0.18f;
    return x;
  }

  void operator()(float& r, float& g, float& b) const noexcept {
    r = channel(0, r);
    g = channel(1, g);
    b = channel(2, b);
    mix(r, g, b);
  }

  // Step 4, the highlight and shadow zones.
  void zones(float& r, float& g, float& b) const noexcept {
    const float y = luma::rec709(r, g, b);
    const float l = srgb_table::encode_interpolated(enc, y);
    const float m = std::exp2((1.0f - l) * (1.0f - l) * v.sh_ev + l * l * v.hl_ev);
    r = std::max(r * m, 0.0f);
    g = std::max(g * m, 0.0f);
    b = std::max(b * m, 0.0f);
  }

  // Steps 4 and 5 (zones, saturation/vibrance) mix the channels.
  void mix(float& r, float& g, float& b) const noexcept {
    if (v.zones_on) zones(r, g, b);
    if (v.satvib_on) {
      const float mx = std::max({r, g, b});
      const float mn = std::min({r, g, b});
      const float s = mx > 1e-6f ? (mx - mn) / mx : 0.0f;
      const float k = std::max((1.0f - s) * v.vib + (v.sat + 1.0f), 0.0f);
      const float y = luma::rec709(r, g, b);
      r = std::max((r - y) * k + y, 0.0f);
      g = std::max((g - y) * k + y, 0.0f);
      b = std::max((b - y) * k + y, 0.0f);
    }
  }
};

// The vignette factor 2^(vig_ev k) of each column of one row.
struct VignetteRow {
  const OpValues& v;
  float w, h;

  void factors(std::uint32_t y, std::span<float> out) const noexcept { factors(y, 0, out); }

  // The factors of the columns x0, x0 + 1, ... (out.size() of them).
  void factors(std::uint32_t y, std::uint32_t x0, std::span<float> out) const noexcept {
    const float gy = (static_cast<float>(y) + 0.5f) / h;
    const float dy = 2.0f * gy - 1.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t x = x0 + i;
      const float fx = (static_cast<float>(x) + 0.5f) / w;
      const float dx = 2.0f * fx - 1.0f;
      const float r = std::sqrt(dy * dy + dx * dx) / 1.4142135f;
      float k;
      if (v.vig_inner < v.vig_outer) {
        const float t = clamp((r - v.vig_inner) / (v.vig_outer - v.vig_inner), 0.0f, 1.0f);
        k = t * t * (3.0f - 2.0f * t);
      } else {
        k = r >= v.vig_outer ? 1.0f : 0.0f;
      }
      out[i] = std::exp2(v.vig_ev * k);
    }
  }
};

// The output tables as bytes: clamp(round(T_c[k] * 255)).
using ByteLuts = std::array<std::array<std::uint8_t, 256>, 3>;
ByteLuts byte_luts(const OutputLuts& t) {
  ByteLuts out{};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 256; ++k) out[c][k] = num::to_u8(t[c][k] * 255.0f);
  return out;
}

// Rows of the judging blur's row passes per band (a multiple of 16, the
// rows of a group): the ring of row-blurred rows, about band + 3r of them,
// stays within 64 MB (a 24-megapixel frame's rows would take 288 MB), and a
// band has at least a group for every worker. A frame whose rows fit goes
// in one band: on 16 threads the waits between bands cost more than the
// cache a smaller ring saves. The band changes only when work is done,
// never a value.
std::atomic<std::uint32_t> forced_band{0};

std::uint32_t band_rows(std::size_t stride, std::uint32_t r) {
  if (const std::uint32_t forced = forced_band.load(std::memory_order_relaxed); forced > 0) return forced;
  constexpr std::size_t kRingBytes = std::size_t{64} << 20;
  const std::size_t fit = kRingBytes / (stride * sizeof(float));
  const std::size_t by_cache = fit > 3 * std::size_t{r} + 16 ? fit - 3 * std::size_t{r} : 16;
  const std::size_t by_workers = std::size_t{16} * parallel::concurrency();
  const std::size_t rows = std::max(by_cache, by_workers);
  return static_cast<std::uint32_t>(std::min<std::size_t>(rows / 16 * 16, std::size_t{1} << 24));
}

}  // namespace

void force_band_rows(std::uint32_t rows) noexcept {
  forced_band.store(rows == 0 ? 0 : std::max<std::uint32_t>(rows / 16 * 16, 16), std::memory_order_relaxed);
}

std::pair<float, float> wb_multipliers(float target_temp, float target_tint, const AsShotWb& as_shot) {
  const float as_t = as_shot ? as_shot->first : 6500.0f;
  const float as_tint = as_shot ? as_shot->second : 0.0f;
  const float tt = clamp(target_temp, 1800.0f, 15000.0f);
  const float ta = clamp(as_t, 1800.0f, 15000.0f);
  const auto [ua, va0] = lx_core::cct::planckian_uv(ta);
  const auto [ut, vt0] = lx_core::cct::planckian_uv(tt);
  const float va = va0 - as_tint / 3000.0f;
  const float vt = vt0 - (as_tint + target_tint) / 3000.0f;
  const auto [ra, ba] = white_ratios(ua, va);
  const auto [rt, bt] = white_ratios(ut, vt);
  return {ra / rt, ba / bt};
}

OpValues op_values(const ToneDials& d, const AsShotWb& as_shot) {
  OpValues o;
  if (d.wb_temp) {
    const auto [r, b] = wb_multipliers(*d.wb_temp, d.wb_tint, as_shot);
    o.wb_r = r;
    o.wb_b = b;
    o.wb_on = true;
  }
  o.gain = std::exp2(d.ev);
  o.c_exp = 1.0f + clamp(d.contrast, kContrast.min, kContrast.max) / kContrast.max * 0.75f;
  o.contrast_on = d.contrast != 0.0f;  // NaN counts as on
  o.hl_ev = clamp(d.highlights, kHighlights.min, kHighlights.max) / kHighlights.max * 1.5f * 1.6666666f;
  o.sh_ev = clamp(d.shadows, kShadows.min, kShadows.max) / kShadows.max * 1.5f * 1.6666666f;
  o.zones_on = o.hl_ev != 0.0f || o.sh_ev != 0.0f;
  o.sat = clamp(d.saturation, kSaturation.min, kSaturation.max) / kSaturation.max;
  o.vib = clamp(d.vibrance, kVibrance.min, kVibrance.max) / kVibrance.max * 2.0f;
  o.satvib_on = o.sat != 0.0f || o.vib != 0.0f;
  o.ranges = d.ranges;
  if (std::fabs(d.vignette_amount) >= 0.01f) {
    o.vig_ev = clamp(d.vignette_amount, kVignetteAmount.min, kVignetteAmount.max) / kVignetteAmount.max * 2.0f;
    const float s = clamp(d.vignette_size, kVignetteSize.min, kVignetteSize.max) / kVignetteSize.max * 0.84999996f;
    const float f = clamp(d.vignette_feather, kVignetteFeather.min, kVignetteFeather.max) / kVignetteFeather.max;
    const float c = 0.95f - s;
    const float off = f * 0.59000003f + 0.03f;
    o.vig_inner = c - off;
    o.vig_outer = c + off;
    o.vignette_on = true;
  }
  return o;
}

bool same_bits(const OpValues& a, const OpValues& b) noexcept {
  // Every field below: a field added to OpValues must join the comparison.
  static_assert(sizeof(OpValues) == sizeof(std::vector<color::RangeOps>) + 56,
                "OpValues changed: compare the new field here");
  const auto same = [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); };
  return a.ranges.empty() && b.ranges.empty() && a.vignette_on == b.vignette_on && same(a.vig_ev, b.vig_ev) &&
         same(a.vig_inner, b.vig_inner) && same(a.vig_outer, b.vig_outer) && a.wb_on == b.wb_on &&
         same(a.wb_r, b.wb_r) && same(a.wb_b, b.wb_b) && same(a.gain, b.gain) && same(a.c_exp, b.c_exp) &&
         same(a.hl_ev, b.hl_ev) && same(a.sh_ev, b.sh_ev) && same(a.sat, b.sat) && same(a.vib, b.vib) &&
         a.contrast_on == b.contrast_on && a.zones_on == b.zones_on && a.satvib_on == b.satvib_on;
}

CurveLut build_curve_lut(std::span<const CurvePoint> points) {
  struct P {
    float x, y;
  };
  std::vector<P> all;
  all.reserve(points.size() + 2);
  all.push_back({0.0f, 0.0f});
  for (const CurvePoint& p : points) all.push_back({clamp(p[0], 0.0f, 1.0f), clamp(p[1], 0.0f, 1.0f)});
  all.push_back({1.0f, 1.0f});
  std::stable_sort(all.begin(), all.end(), [](const P& a, const P& b) { return total_key(a.x) < total_key(b.x); });
  std::vector<P> pts;
  pts.reserve(all.size());
  for (const P& p : all)
    if (pts.empty() || !(std::fabs(p.x - pts.back().x) < 1e-4f)) pts.push_back(p);
  const std::size_t n = pts.size();  // >= 2: the anchors are 1 apart
  std::vector<float> delta(n - 1), m(n);
  for (std::size_t k = 0; k + 1 < n; ++k) delta[k] = (pts[k + 1].y - pts[k].y) / std::max(pts[k + 1].x - pts[k].x, 1e-6f);
  m[0] = delta[0];
  m[n - 1] = delta[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const float a = delta[k - 1], b = delta[k];
    m[k] = a * b <= 0.0f ? 0.0f : 2.0f * a * b / (a + b);
  }
  CurveLut lut{};
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i) / 255.0f;
    std::size_t j = 0;
    for (std::size_t k = n; k-- > 0;)
      if (x >= pts[k].x) {
        j = k;
        break;
      }
    j = std::min(j, n - 2);
    const float h = std::max(pts[j + 1].x - pts[j].x, 1e-6f);
    const float t = clamp((x - pts[j].x) / h, 0.0f, 1.0f);
    const float t2 = t * t, t3 = t2 * t;
    const float y = (2.0f * t3 - 3.0f * t2 + 1.0f) * pts[j].y + (t3 - 2.0f * t2 + t) * h * m[j] +
                    (3.0f * t2 - 2.0f * t3) * pts[j + 1].y + (t3 - t2) * h * m[j + 1];
    lut[i] = clamp(y, 0.0f, 1.0f);
  }
  return lut;
}

OutputLuts build_output_luts(const CurveDials& d) {
  std::vector<CurvePoint> mid;
  lx_core::tone_dial::set_mid_on_curve(mid, d.midtones);
  const CurveLut mlut = build_curve_lut(mid);
  const CurveLut clut = build_curve_lut(d.curve);
  CurveLut master{};
  for (int i = 0; i < 256; ++i) master[i] = clut[level_of(mlut[i])];
  const std::array<CurveLut, 3> channel = {build_curve_lut(d.curve_r), build_curve_lut(d.curve_g),
                                           build_curve_lut(d.curve_b)};
  const float b = clamp(d.blacks, kBlacks.min, kBlacks.max) / kBlacks.max * 0.25f * 1.6666666f;
  const float w = clamp(d.whites, kWhites.min, kWhites.max) / kWhites.max * 0.25f * 1.6666666f;
  const float lo = std::max(-b, 0.0f);
  const float span_in = std::max(1.0f - std::max(w, 0.0f) - lo, 1e-4f);
  const float out_lo = std::max(b, 0.0f);
  const float span_out = 1.0f - std::max(-w, 0.0f) - out_lo;
  OutputLuts out{};
  for (int j = 0; j < 256; ++j) {
    const float p = clamp((static_cast<float>(j) / 255.0f - lo) / span_in, 0.0f, 1.0f) * span_out + out_lo;
    const float t = master[level_of(p)];
    for (int c = 0; c < 3; ++c) out[c][j] = channel[c][level_of(t)];
  }
  return out;
}

void apply_linear_ops(LinearImage& frame, const OpValues& v) {
  const auto rows = static_cast<std::uint32_t>(frame.height);
  const std::uint32_t w = std::max(static_cast<std::uint32_t>(frame.width), 1u), h = std::max(rows, 1u);
  if (frame.data.size() < frame.pixels() * 3) return;
  const LinearKernel kernel{v};
  const std::size_t stride = frame.stride();
  parallel::for_rows(rows, stride, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      float* p = frame.data.data() + y * stride;
      for (std::size_t x = 0; x < frame.width; ++x) kernel(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
    }
  });
  if (!v.ranges.empty()) {
    const std::vector<float> judged = color::classified(frame.data, w, h);
    parallel::for_rows(rows, stride * 4, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = y0 * stride; i < y1 * stride; i += 3)
        color::apply_ranges_judged(frame.data.data() + i, judged.data() + i, v.ranges);
    });
  }
  if (v.vignette_on) {
    const VignetteRow vig{v, static_cast<float>(w), static_cast<float>(h)};
    parallel::for_rows(rows, stride, [&](std::uint32_t y0, std::uint32_t y1) {
      std::vector<float> f(frame.width);
      for (std::uint32_t y = y0; y < y1; ++y) {
        vig.factors(y, f);
        float* p = frame.data.data() + y * stride;
        for (std::size_t x = 0; x < frame.width; ++x)
          for (int c = 0; c < 3; ++c) p[3 * x + c] *= f[x];
      }
    });
  }
}

namespace {
// Where develop_cpu_into puts the region's bytes: rows of region width at
// `data` (packed), or, when `put` is set, piece by piece through it.
// Pieces for which `skip` answers true are not developed (their bytes stay
// as they were).
struct Sink {
  std::uint8_t* data = nullptr;
  RegionPieces put{};
  const RegionSkip* skip = nullptr;
};
void develop_cpu_into(const RgbImage& frame, const OpValues& v, const ByteLuts& bytes, Region rc, Sink sink);
}  // namespace

RgbImage develop_cpu(const RgbImage& frame, const OpValues& v, const OutputLuts& luts) {
  if (frame.empty() || frame.data.size() < frame.pixel_count() * 3) return RgbImage(frame.width, frame.height);
  return develop_cpu_region(frame, v, luts, Region{0, 0, frame.width, frame.height});
}

RgbImage develop_cpu_region(const RgbImage& frame, const OpValues& v, const OutputLuts& luts, Region rc) {
  if (rc.width == 0 || rc.height == 0 || frame.data.size() < frame.pixel_count() * 3) return RgbImage(rc.width, rc.height);
  RgbImage out = RgbImage::unfilled(rc.width, rc.height);  // every pixel of the region is written
  develop_cpu_into(frame, v, byte_luts(luts), rc, Sink{out.data.data()});
  return out;
}

void develop_cpu_region_pieces(const RgbImage& frame, const OpValues& v, const OutputLuts& luts, Region rc,
                               RegionPieces put, const RegionSkip* skip) {
  if (rc.width == 0 || rc.height == 0 || frame.data.size() < frame.pixel_count() * 3) return;
  develop_cpu_into(frame, v, byte_luts(luts), rc, Sink{nullptr, put, skip});
}

void develop_cpu_in_place(RgbImage& frame, const OpValues& v, const OutputLuts& luts) {
  develop_cpu_to(frame, v, luts, frame);
}

void develop_cpu_to(const RgbImage& frame, const OpValues& v, const OutputLuts& luts, RgbImage& out,
                    const RegionSkip* skip) {
  if (frame.empty() || frame.data.size() < frame.pixel_count() * 3) {
    out = RgbImage(frame.width, frame.height);
    return;
  }
  // Every pixel is written, those `skip` names as 0.
  if (&out != &frame && (out.width != frame.width || out.height != frame.height))
    out = RgbImage::unfilled(frame.width, frame.height);
  develop_cpu_into(frame, v, byte_luts(luts), Region{0, 0, frame.width, frame.height}, Sink{out.data.data(), {}, skip});
}

RgbImage develop_levels(const RgbImage& frame, const OpValues& v) {
  if (frame.empty() || frame.data.size() < frame.pixel_count() * 3) return RgbImage(frame.width, frame.height);
  RgbImage out = RgbImage::unfilled(frame.width, frame.height);  // every pixel is written
  ByteLuts identity{};
  for (auto& channel : identity)
    for (int k = 0; k < 256; ++k) channel[k] = static_cast<std::uint8_t>(k);
  develop_cpu_into(frame, v, identity, Region{0, 0, frame.width, frame.height}, Sink{out.data.data()});
  return out;
}

void apply_output_luts(RgbImage& levels, const OutputLuts& luts) {
  const ByteLuts bytes = byte_luts(luts);
  std::uint8_t* p = levels.data.data();
  const std::size_t n = levels.pixel_count();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    p[0] = bytes[0][p[0]];
    p[1] = bytes[1][p[1]];
    p[2] = bytes[2][p[2]];
  }
}

namespace {

// The region's bytes into the sink. Its `data` may be the frame's own
// storage when the region is the whole frame: every pass reads a pixel's
// bytes before it writes them, and no pass reads a pixel another task of the
// same pass writes (the rows of the judging blur are all read before any
// pixel is written).
void develop_cpu_into(const RgbImage& frame, const OpValues& v, const ByteLuts& bytes, Region rc, Sink sink) {
  std::uint8_t* const out_data = sink.data;
  const LinearKernel kernel{v};
  const std::uint32_t w = frame.width, h = frame.height;
  const std::uint32_t x_end = rc.x0 + rc.width, y_end = rc.y0 + rc.height;
  // A byte's channel after steps 1 to 3 depends on the byte alone: decode,
  // white balance, gain and contrast become one table per channel, the very
  // same arithmetic done 256 times instead of once per sample.
  float first[3][256];
  {
    const auto& dec = decode_table();
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) first[c][i] = kernel.channel(c, dec[i]);
  }
  // Encoding and output tables folded per level bucket.
  const auto encode = encode_tables(bytes);
  // Steps 1 to 5 for the pixels [xb, xe) of a source row, into row[0 ...).
  // Pieces of kLoadPiece pixels go through every step while in the
  // nearest cache.
  constexpr std::size_t kLoadPiece = 256;
  // Pixels of a row asked about at a time when pieces may be skipped.
  constexpr std::uint32_t kSkipPiece = 64;
  // Steps 4 and 5 for n decoded pixels: zones then saturation/vibrance, as
  // LinearKernel::mix does per pixel.
  auto mix = [&](float* p, std::size_t n) {
    if (v.zones_on) zones_row(p, n, v.sh_ev, v.hl_ev, srgb_table::table().data());
    if (v.satvib_on) satvib_row(p, n, v.sat, v.vib);
  };
  auto load = [&](const std::uint8_t* src, std::uint32_t xb, std::uint32_t xe, float* row) {
    src += std::size_t{xb} * 3;
    for (std::size_t i = 0, n = xe - xb; i < n; i += kLoadPiece) {
      const std::size_t k = std::min(kLoadPiece, n - i);
      float* piece = row + 3 * i;
      decode_row(src + 3 * i, piece, k, first);
      mix(piece, k);
    }
  };
  const VignetteRow vig{v, static_cast<float>(w), static_cast<float>(h)};

  // Vignette and encoding of the pixels [xb, xe) of row y into bytes at
  // dst, which, for a sink with `put`, is the caller's scratch the bytes go
  // through.
  auto finish = [&](std::uint32_t y, std::uint32_t xb, std::uint32_t xe, float* p, std::uint8_t* dst,
                    std::vector<float>& factors) {
    const std::size_t n = xe - xb;
    if (v.vignette_on) {
      // Only the columns of this piece: a block of a wide frame must not
      // pay for every column left of it.
      factors.resize(n);
      vig.factors(y, xb, factors);
      const float* f = factors.data();
      for (std::size_t x = 0; x < n; ++x)
        for (int c = 0; c < 3; ++c) p[3 * x + c] *= f[x];
    }
    encode_row(p, dst, n, *encode);
    if (sink.put.call != nullptr) sink.put.call(sink.put.context, y, xb, xe, dst);
  };

  const std::size_t stride = std::size_t{w} * 3;
  const std::size_t out_stride = std::size_t{rc.width} * 3;
  auto out_row = [&](std::uint32_t r) { return out_data + r * out_stride; };
  const bool to_rows = sink.put.call == nullptr;
  const bool skips = sink.skip != nullptr && !sink.skip->empty();
  auto skipped = [&](std::uint32_t y, std::uint32_t xb, std::uint32_t xe) {
    return skips && sink.skip->all(y, xb, xe);
  };
  const bool blurred = w > 2 && h > 2;  // smaller frames are judged unblurred
  if (v.ranges.empty() || !blurred) {
    const color::RangeRows ranges(v.ranges);
    parallel::for_rows(rc.height, out_stride * 4, [&](std::uint32_t r0, std::uint32_t r1) {
      std::vector<float> row(out_stride), judged, factors;
      std::vector<std::uint8_t> piece(to_rows ? 0 : out_stride);
      for (std::uint32_t r = r0; r < r1; ++r) {
        const std::uint32_t y = rc.y0 + r;
        // The row in pieces, each developed unless skipped.
        const std::uint32_t step = skips ? kSkipPiece : rc.width;
        for (std::uint32_t xb = rc.x0; xb < x_end; xb += step) {
          const std::uint32_t xe = std::min(x_end, xb + step), n = xe - xb;
          if (skipped(y, xb, xe)) {
            if (to_rows) std::memset(out_row(r) + std::size_t{xb - rc.x0} * 3, 0, std::size_t{n} * 3);
            continue;
          }
          load(frame.row(y), xb, xe, row.data());
          if (!ranges.empty()) {
            judged.assign(row.begin(), row.begin() + 3 * std::size_t{n});
            ranges.apply(row.data(), judged.data(), n);
          }
          finish(y, xb, xe, row.data(), to_rows ? out_row(r) + std::size_t{xb - rc.x0} * 3 : piece.data(), factors);
        }
      }
    });
    return;
  }

  // With colour ranges: the judging blur streams. Rows are blurred into
  // `rows_blurred` (only the rows and columns the region's judged pixels
  // depend on), then each block of columns runs the column passes top-down
  // and develops its pixels of every region row as soon as they are judged.
  // Both go in bands of rows, the column passes of each block carrying on
  // from band to band, so a large frame's row-blurred rows live in a ring
  // rather than in a frame of their own.
  const std::uint32_t r = color::judge_radius(w, h);
  const std::uint32_t y_need = static_cast<std::uint32_t>(std::min<std::size_t>(h, std::size_t{y_end} + 2 * std::size_t{r}));
  constexpr std::uint32_t kRowGroup = color::kMaxBlurRows;
  const std::uint32_t band = band_rows(stride, r);
  // The column passes read the rows from i - 1 - 2r on while they judge row
  // i: a band overwrites no row that the next one's column passes read.
  std::uint32_t ring = (band + 3 * r + 2 + kRowGroup - 1) / kRowGroup * kRowGroup;
  if (ring >= y_need) ring = 0;  // all rows at once
  // Every sample the column passes read is written first: no zeroing, and
  // the buffers come from the scratch pool (already mapped).
  const scratch::Floats row_blur = scratch::floats(std::size_t{ring > 0 ? ring : y_need} * stride);
  float* const rows_blurred = row_blur.data();
  auto blurred_row = [&](std::uint32_t y) { return rows_blurred + std::size_t{ring > 0 ? y % ring : y} * stride; };

  constexpr std::uint32_t kBlockWidth = 32;
  constexpr std::uint32_t kPrefetchRows = 4;
  const std::uint32_t blocks = (rc.width + kBlockWidth - 1) / kBlockWidth;
  const color::RangeRows ranges(v.ranges);
  struct Block {
    std::optional<color::ColumnBlur> columns;
    std::uint32_t next = 0;  // the next row to judge
  };
  std::vector<Block> state(blocks);

  // The row passes of the rows [p0, p1), p0 a multiple of the group.
  auto blur_band = [&](std::uint32_t p0, std::uint32_t p1) {
    const std::uint32_t groups = (p1 - p0 + kRowGroup - 1) / kRowGroup;
    parallel::for_rows(groups, stride * kRowGroup * 4, [&](std::uint32_t g0, std::uint32_t g1) {
      const scratch::Floats buffer = scratch::floats(color::blur_scratch(w, kRowGroup));
      for (std::uint32_t g = g0; g < g1; ++g) {
        const std::uint32_t y0 = p0 + g * kRowGroup, rows = std::min(kRowGroup, p1 - y0);
        // The group's rows are loaded piece by piece as the blur reaches
        // them (never beyond x_end + 2r).
        auto from_frame = [&](std::uint32_t k, std::uint32_t x0, std::uint32_t x1, float* dst) {
          load(frame.row(y0 + k), x0, x1, dst);
        };
        using FromFrame = decltype(from_frame);
        const color::RowSource source{&from_frame,
                                      [](void* c, std::uint32_t k, std::uint32_t x0, std::uint32_t x1, float* dst) {
                                        (*static_cast<FromFrame*>(c))(k, x0, x1, dst);
                                      }};
        color::blur_rows(source, blurred_row(y0), stride, w, x_end, rows, r, buffer.data());
      }
    });
  };

  // Every block judges and develops its rows up to `limit`.
  auto develop_to = [&](std::uint32_t limit) {
    parallel::for_rows(blocks, parallel::kStripWork, [&](std::uint32_t b0, std::uint32_t b1) {
      // A block's rows go through the per-pixel steps kBatch at a time, as
      // one run of pixels: a block is narrow, and the steps' set-up would
      // otherwise cost as much as their work.
      constexpr std::uint32_t kBatch = 4;
      std::vector<float> rows(kBatch * kBlockWidth * 3), judged_rows(kBatch * kBlockWidth * 3), factors;
      std::uint8_t piece[kBlockWidth * 3];
      std::uint32_t batch[kBatch];
      for (std::uint32_t blk = b0; blk < b1; ++blk) {
        const std::uint32_t xb = rc.x0 + blk * kBlockWidth, xe = std::min(xb + kBlockWidth, x_end);
        const std::size_t n = xe - xb;
        Block& b = state[blk];
        if (b.next >= limit) continue;
        if (!b.columns) b.columns.emplace(rows_blurred + std::size_t{xb} * 3, stride, n * 3, h, r, ring);
        std::uint32_t held = 0;
        auto develop_batch = [&] {
          mix(rows.data(), held * n);
          ranges.apply(rows.data(), judged_rows.data(), held * n);
          for (std::uint32_t k = 0; k < held; ++k) {
            const std::uint32_t y = batch[k];
            finish(y, xb, xe, rows.data() + k * n * 3,
                   to_rows ? out_row(y - rc.y0) + std::size_t{xb - rc.x0} * 3 : piece, factors);
          }
          held = 0;
        };
        for (std::uint32_t y = b.next; y < limit; ++y) {
          const float* judged = b.columns->next();
          if (y < rc.y0) continue;
          if (skipped(y, xb, xe)) {
            if (to_rows) std::memset(out_row(y - rc.y0) + std::size_t{xb - rc.x0} * 3, 0, n * 3);
            continue;
          }
          // This block's bytes of each row lie a row apart: fetch those of
          // a later row while this one is developed.
          if (y + kPrefetchRows < y_end) {
            const std::uint8_t* next = frame.row(y + kPrefetchRows) + std::size_t{xb} * 3;
            for (std::size_t k = 0; k < n * 3; k += 64) __builtin_prefetch(next + k);
            if (to_rows) {
              std::uint8_t* next_out = out_row(y + kPrefetchRows - rc.y0) + std::size_t{xb - rc.x0} * 3;
              for (std::size_t k = 0; k < n * 3; k += 64) __builtin_prefetch(next_out + k, 1);
            }
          }
          std::copy_n(judged, n * 3, judged_rows.data() + held * n * 3);
          decode_row(frame.row(y) + std::size_t{xb} * 3, rows.data() + held * n * 3, n, first);
          batch[held] = y;
          if (++held == kBatch) develop_batch();
        }
        if (held > 0) develop_batch();
        b.next = limit;
      }
    });
  };

  // Row i is judged once the rows up to i + 2r (or the last) are blurred.
  for (std::uint32_t p0 = 0; p0 < y_need;) {
    const std::uint32_t p1 = ring > 0 ? std::min(y_need, p0 + band) : y_need;
    blur_band(p0, p1);
    develop_to(p1 >= y_need ? y_end : (p1 > 2 * r ? std::min(y_end, p1 - 2 * r) : 0u));
    p0 = p1;
  }
}

}  // namespace

}  // namespace lx_image::engine
