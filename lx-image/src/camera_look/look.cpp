// Applying a look at a strength, undoing it on a picture that carries it,
// and the small pieces the fits share (Points, plainness, outcome texts).
//
// apply_inner splits each pixel into a smooth base (two rounds of integer
// box passes at a radius of 0.12 % of the long side) and its detail, and
// takes the curves' slope at the base: small details ride on the base
// through the curve at a slope limited by how busy the neighbourhood is, so
// a steep curve does not lift noise in flat areas, while edges (details
// well over 10 levels) follow the curve applied to the pixel itself. A
// dither that depends on the position alone breaks the 8-bit steps of a
// steep curve and keeps a render the same on every run and thread count.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "camera_look/box_passes.hpp"
#include "camera_look/pixels.hpp"
#include "camera_look/strips.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::camera_look {
namespace {

using pixels::Table;

// Radius of the base blur as a share of the long side; the activity map's
// radius is four times it.
constexpr float kBaseRadius = 0.0012f;
// Share of the pixels taken as the noise floor of the activity map.
constexpr double kNoiseShare = 0.05;
// The detail weight reaches 1/2 at 2.5 times the noise floor.
constexpr float kActivitySpan = 1.5f;
bool all_zero(const ColourGrid& grid) {
  return std::all_of(grid.cells.begin(), grid.cells.end(),
                     [](const auto& c) { return c[0] == 0 && c[1] == 0 && c[2] == 0; });
}

// The base planes, the activity and its counts plane by plane: every box
// pass over whole planes, a parallel wait after each.
void whole_planes(const RgbImage& frame, std::uint32_t r1, std::uint32_t r2, std::uint16_t* base,
                  std::uint8_t* activity, std::array<std::uint64_t, 256>& hist, bool plain_only) {
  const std::uint32_t W = frame.width, H = frame.height;
  const std::size_t n = frame.pixel_count();
  auto scratch16 = std::make_unique_for_overwrite<std::uint16_t[]>(n * 3);
  parallel::for_rows(H, std::size_t{W} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    const std::size_t at = std::size_t{y0} * W;
    std::uint16_t* const planes[3] = {base + at, base + n + at, base + 2 * n + at};
    pixels::split(frame.data.data() + at * 3, std::size_t{y1 - y0} * W, planes, plain_only);
  });
  box_passes::blur(base, scratch16.get(), W, H, r1, 2, 3);
  scratch16.reset();

  auto scratch8 = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  parallel::for_rows(H, W, [&](std::uint32_t y0, std::uint32_t y1) {
    const std::size_t at = std::size_t{y0} * W;
    const std::uint16_t* const planes[3] = {base + at, base + n + at, base + 2 * n + at};
    pixels::activity(frame.data.data() + at * 3, planes, std::size_t{y1 - y0} * W, activity + at, plain_only);
  });
  box_passes::blur(activity, scratch8.get(), W, H, r2, 2);
  scratch8.reset();

  // Counted in bands of rows, in parallel, and the bands' counts added.
  constexpr std::uint32_t kBand = 64;
  const std::uint32_t bands = (H + kBand - 1) / kBand;
  std::vector<std::array<std::uint32_t, 256>> band_hist(bands);
  parallel::for_rows(bands, std::size_t{W} * kBand, [&](std::uint32_t b0, std::uint32_t b1) {
    for (std::uint32_t b = b0; b < b1; ++b) {
      auto& counts = band_hist[b];
      const std::size_t end = std::size_t{std::min(H, (b + 1) * kBand)} * W;
      for (std::size_t i = std::size_t{b} * kBand * W; i < end; ++i) ++counts[activity[i]];
    }
  });
  hist.fill(0);
  for (const auto& counts : band_hist)
    for (int j = 0; j < 256; ++j) hist[j] += counts[j];
}

}  // namespace

Curves identity_curves() noexcept {
  Curves c{};
  for (auto& curve : c)
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<std::uint8_t>(i);
  return c;
}

std::optional<float> Points::at(float x) const noexcept {
  const std::size_t n = std::min(xs.size(), ys.size());
  if (n == 0 || !(x >= xs[0]) || !(x <= xs[n - 1])) return std::nullopt;
  const std::size_t at_most = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.begin() + n, x) - xs.begin());
  const std::size_t k = at_most == 0 ? 0 : at_most - 1;
  if (k + 1 >= n) return ys[n - 1];
  const float t = (x - xs[k]) / (xs[k + 1] - xs[k]);
  return ys[k] + (ys[k + 1] - ys[k]) * t;
}

bool LookLut::is_plain() const noexcept {
  if (curves != identity_curves()) return false;
  if (!grid || !grid->is_full()) return true;
  return std::all_of(grid->cells.begin(), grid->cells.end(), [](const auto& c) {
    return std::abs(c[0]) <= 3 && std::abs(c[1]) <= 3 && std::abs(c[2]) <= 3;
  });
}

Curves LookLut::undo_to(float strength) const {
  const float s = num::clamp(strength / 100.0f, 0.0f, 1.0f);
  const float sv = s == s ? s : 0.0f;
  Curves out{};
  for (int c = 0; c < 3; ++c) {
    const Curve& curve = curves[c];
    int p = 0;
    for (int v = 0; v < 256; ++v) {
      while (p <= 254 && curve[p] < v) ++p;
      const int inv = (p <= 254 && curve[p] >= v) ? p : 255;
      out[c][v] = num::to_u8(static_cast<float>(inv) + static_cast<float>(curve[inv] - inv) * sv);
    }
  }
  return out;
}

void LookLut::apply_inner(RgbImage& frame, const ColourGrid* grid, float strength) const {
  pixels::apply(*this, frame, grid, strength, false);
}

void pixels::apply(const LookLut& look, RgbImage& frame, const ColourGrid* grid, float strength, bool plain_only) {
  const Curves& curves = look.curves;
  if (grid != nullptr && (!grid->is_full() || all_zero(*grid))) grid = nullptr;
  const float s = num::clamp(strength / 100.0f, 0.0f, 1.0f);
  if (!(s > 0.0f) || frame.empty() || frame.data.size() != frame.pixel_count() * 3) return;
  if (grid == nullptr && curves == identity_curves()) return;

  const std::uint32_t W = frame.width, H = frame.height;
  const std::size_t n = frame.pixel_count();

  std::array<Table, 3> T{}, S{};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i)
      T[c][i] = num::clamp(static_cast<float>(i) + static_cast<float>(curves[c][i] - i) * s, 0.0f, 255.0f);
    S[c][0] = T[c][1] - T[c][0];
    S[c][255] = T[c][255] - T[c][254];
    for (int i = 1; i < 255; ++i) S[c][i] = (T[c][i + 1] - T[c][i - 1]) / 2.0f;
  }

  const float L = static_cast<float>(std::max(W, H)) * kBaseRadius;
  const std::uint32_t r1 = std::max<std::uint32_t>(num::to_u32(L), 1);
  const std::uint32_t r2 = std::max<std::uint32_t>(num::to_u32(4.0f * L), 1);

  // Base image: each channel as value * 256, blurred twice; activity: 16
  // times the mean signed detail, blurred twice; and the count of each
  // activity level. In strips where the processor allows (the same
  // integers), else plane by plane.
  const scratch::Floats base_lease = scratch::floats((n * 3 * sizeof(std::uint16_t) + 3) / 4);
  const scratch::Floats activity_lease = scratch::floats((n + 3) / 4);
  auto* const base = reinterpret_cast<std::uint16_t*>(base_lease.data());
  auto* const activity = reinterpret_cast<std::uint8_t*>(activity_lease.data());
  std::array<std::uint64_t, 256> hist{};
  if (!plain_only && strips::usable(r1, r2)) {
    const scratch::Floats rows_once = scratch::floats((n + 3) / 4);
    strips::base_and_activity(frame, r1, r2, strips::strip_rows(H, r1, r2, parallel::concurrency()), base, activity,
                              reinterpret_cast<std::uint8_t*>(rows_once.data()), hist);
  } else {
    whole_planes(frame, r1, r2, base, activity, hist, plain_only);
  }
  const std::uint16_t* bR = base;
  const std::uint16_t* bG = base + n;
  const std::uint16_t* bB = base + 2 * n;

  // Noise floor: the level under which 5 % of the blurred activity lies.
  const std::uint64_t need = std::max<std::uint64_t>(static_cast<std::uint64_t>(kNoiseShare * static_cast<double>(n)), 1);
  int floor_level = 2;
  std::uint64_t run = 0;
  for (int j = 0; j < 256; ++j) {
    run += hist[j];
    if (run >= need) {
      floor_level = std::max(j, 2);
      break;
    }
  }
  Table weight{};
  for (int a = 0; a < 256; ++a) {
    const float q = std::max(static_cast<float>(a) / static_cast<float>(floor_level) - 1.0f, 0.0f) / kActivitySpan;
    weight[a] = 1.0f - 1.0f / (1.0f + q * q);
  }

  // The grid's offsets as floats (exact), four to a cell so that a corner's
  // three channels are added at once; into a pooled buffer, as a fresh one
  // would be zeroed and faulted in on every render.
  const scratch::Floats cells_lease = scratch::floats(grid != nullptr ? kGridCells * 4 : 0);
  auto* const float_cells = reinterpret_cast<std::array<float, 4>*>(cells_lease.data());
  if (grid != nullptr)
    for (std::size_t k = 0; k < kGridCells; ++k)
      float_cells[k] = {static_cast<float>(grid->cells[k][0]), static_cast<float>(grid->cells[k][1]),
                        static_cast<float>(grid->cells[k][2]), 0.0f};
  std::array<Pairs, 3> pairs{};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) pairs[c][i] = {T[c][i], T[c][std::min(i, 254) + 1]};
  Inputs in{T.data(), pairs.data(), S.data(), &weight, activity, {bR, bG, bB},
            grid != nullptr ? float_cells : nullptr, s, W};
  std::unique_ptr<pixels::ByteTables> byte_tables;
  if (!plain_only && pixels::reads_byte_planes()) {
    byte_tables = std::make_unique<pixels::ByteTables>();
    pixels::fill_byte_tables(in, *byte_tables);
    in.bytes = byte_tables.get();
  }
  parallel::for_rows(H, std::size_t{W} * 16, [&in, &frame, plain_only](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) row(in, y, frame.row(y), plain_only);
  });
}

std::string_view how_text(LookHow how) noexcept {
  switch (how) {
    case LookHow::Fitted:
      return "fitted";
    case LookHow::Matched:
      return "matched";
    case LookHow::NoTarget:
      return "no-target";
    case LookHow::AlreadyRendered:
      return "already-rendered";
  }
  return "no-target";
}

}  // namespace lx_image::camera_look
