// The histogram-matching fit: for frames that cannot be read as a pair
// (cropped, shifted, framed differently), only the distributions of the two
// frames are compared. Each channel's histogram of our develop is matched to
// the camera's, then the three matched curves are regularised into one
// shared smooth rising tone curve plus three small smooth departures, so
// that a few odd levels cannot bend the look.
#include <algorithm>
#include <cmath>

#include "camera_look/fitters.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::camera_look {
namespace {

using fit::Levels;

// Statistics run on frames of at most this long side.
constexpr std::uint32_t kWorkingSide = 320;
// Steps of the shared tone curve, its bend per level, and the departures'.
constexpr double kToneLo = 0.4, kToneHi = 3.0, kToneBend = 0.02;
constexpr double kDepartLo = -0.25, kDepartHi = 0.25, kDepartBend = 0.01;
// Levels whose matched target sits this close to either end are clipped in
// the camera's frame and say little about the curve.
constexpr double kClipGuard = 0.001;
// Weight of a pinned top level, as a multiple of all other weight.
constexpr double kPinWeight = 10000.0;

RgbImage working(const RgbImage& frame) {
  const std::uint32_t side = std::max(frame.width, frame.height);
  if (side <= kWorkingSide) return frame;
  const float s = static_cast<float>(kWorkingSide) / static_cast<float>(side);
  const std::uint32_t w = std::max<std::uint32_t>(num::to_u32(static_cast<float>(frame.width) * s), 1);
  const std::uint32_t h = std::max<std::uint32_t>(num::to_u32(static_cast<float>(frame.height) * s), 1);
  return resize::resample(frame, w, h, resize::Filter::Triangle);
}

std::array<std::array<std::uint64_t, 256>, 3> histograms(const RgbImage& f) {
  std::array<std::array<std::uint64_t, 256>, 3> h{};
  for (std::size_t i = 0; i + 2 < f.data.size(); i += 3)
    for (int c = 0; c < 3; ++c) ++h[c][f.data[i + c]];
  return h;
}

// The level of the camera's histogram at the same cumulative share as each
// of ours, and the curve through those of our levels that hold pixels.
Levels matched_curve(const std::array<std::uint64_t, 256>& ours, std::size_t ours_n,
                     const std::array<std::uint64_t, 256>& cam, std::size_t cam_n) {
  const float on = static_cast<float>(std::max<std::size_t>(ours_n, 1));
  const float cn = static_cast<float>(std::max<std::size_t>(cam_n, 1));
  std::array<float, 256> fo{}, fc{};
  std::uint64_t ro = 0, rc = 0;
  for (int i = 0; i < 256; ++i) {
    ro += ours[i];
    rc += cam[i];
    fo[i] = static_cast<float>(ro) / on;
    fc[i] = static_cast<float>(rc) / cn;
  }
  std::array<int, 256> m{};
  int u = 0;
  for (int i = 0; i < 256; ++i) {
    while (u < 255 && !(fc[u] >= fo[i])) ++u;
    if (u == 0)
      m[i] = 0;
    else
      m[i] = std::fabs(fc[u] - fo[i]) > std::fabs(fo[i] - fc[u - 1]) ? u - 1 : u;
  }
  std::vector<int> nodes;
  for (int i = 0; i < 256; ++i)
    if (ours[i] != 0) nodes.push_back(i);
  Levels curve{};
  auto put = [&](int j, double v) { curve[j] = std::clamp(v, 0.0, 255.0); };
  if (nodes.empty()) {
    for (int j = 0; j < 256; ++j) curve[j] = j;
    return curve;
  }
  const int f = nodes.front(), l = nodes.back();
  for (int j = 0; j < 256; ++j) {
    if (j <= f)
      put(j, j - f + m[f]);
    else if (j >= l)
      put(j, j - l + m[l]);
  }
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    const int a = nodes[k], b = nodes[k + 1];
    for (int j = a; j < b; ++j) {
      if (j <= f) continue;
      const float t = static_cast<float>(j - a) / static_cast<float>(b - a);
      put(j, num::round_half_away(static_cast<float>(m[b]) * t + (1.0f - t) * static_cast<float>(m[a])));
    }
  }
  return curve;
}

// band_fit, then bend_bounded on its steps, rebuilt from 0.
Levels smooth_fit(const Levels& target, const Levels& weights, double lo, double hi, double bend) {
  const Levels f = fit::band_fit(target, weights, lo, hi);
  return fit::rebuild(fit::bend_bounded(fit::steps_of(f), lo, hi, bend));
}

double sum_of(const Levels& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

}  // namespace

LookLut LookLut::solve(const RgbImage& ours_in, const RgbImage& camera_in) {
  const RgbImage ours = working(ours_in);
  const RgbImage cam = working(camera_in);
  const auto ho = histograms(ours), hc = histograms(cam);

  std::array<Levels, 3> T{}, W{};
  for (int c = 0; c < 3; ++c) {
    T[c] = matched_curve(ho[c], ours.pixel_count(), hc[c], cam.pixel_count());
    double total = 0.0;
    for (const std::uint64_t n : ho[c]) total += static_cast<double>(n);
    const double mean = total / 256.0;
    for (int i = 0; i < 256; ++i) W[c][i] = mean > 0.0 ? static_cast<double>(ho[c][i]) / mean + 0.01 : 1.01;
  }
  Levels guard{}, CT{}, CW{};
  for (int i = 0; i < 256; ++i) {
    bool clipped = false;
    for (int c = 0; c < 3; ++c) clipped = clipped || T[c][i] <= 0.5 || T[c][i] >= 254.5;
    guard[i] = clipped ? kClipGuard : 1.0;
    const double wsum = W[0][i] + W[1][i] + W[2][i];
    CT[i] = (W[0][i] * T[0][i] + W[1][i] * T[1][i] + W[2][i] * T[2][i]) / wsum;
    CW[i] = wsum * guard[i];
  }

  // The shared tone curve.
  Levels common = smooth_fit(CT, CW, kToneLo, kToneHi, kToneBend);
  {
    const double o = fit::weighted_offset(CT, common, CW);
    for (double& v : common) v += o;
  }
  const double top = std::max({T[0][255], T[1][255], T[2][255]});
  if (top > common[255]) {
    // The camera reaches further up than the fit: pin the top and refit.
    Levels ct = CT, cw = CW;
    ct[255] = top;
    cw[255] = kPinWeight * sum_of(CW);
    Levels pinned = smooth_fit(ct, cw, kToneLo, kToneHi, kToneBend);
    const double o = fit::weighted_offset(CT, pinned, CW);
    for (double& v : pinned) v += o;
    const double lift = std::max(top - pinned[255], 0.0);
    for (double& v : pinned) v += lift;
    common = pinned;
  }
  const double headroom = top - common[255];

  LookLut look;
  for (int c = 0; c < 3; ++c) {
    Levels D{}, WD{};
    for (int i = 0; i < 256; ++i) {
      D[i] = T[c][i] - CT[i];
      WD[i] = W[c][i] * guard[i];
    }
    Levels dev = smooth_fit(D, WD, kDepartLo, kDepartHi, kDepartBend);
    {
      const double o = fit::weighted_offset(D, dev, WD);
      for (double& v : dev) v += o;
    }
    if (headroom > dev[255] || (top < 254.5 && std::fabs(dev[255] - headroom) > 0.5)) {
      Levels d2 = D, w2 = WD;
      d2[255] = headroom;
      w2[255] = kPinWeight * sum_of(WD);
      dev = smooth_fit(d2, w2, kDepartLo, kDepartHi, kDepartBend);
      const double o = fit::weighted_offset(d2, dev, w2);
      for (double& v : dev) v += o;
      const double lift = headroom - dev[255];
      for (double& v : dev) v += lift;
    }
    double run = 0.0;
    for (int i = 0; i < 256; ++i) {
      const double v = common[i] + dev[i];
      if (v > run) run = v;
      look.curves[c][i] = num::to_u8(static_cast<float>(num::round_half_away(run)));
    }
  }
  return look;
}

}  // namespace lx_image::camera_look
