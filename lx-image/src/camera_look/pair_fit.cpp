// The pair fit of the tone and channel curves.
//
// Only flat areas are trusted: a pixel pair is a sample when both frames are
// locally smooth there, so small misalignment, the camera's sharpening and
// noise do not bias the curves. The shared tone curve rises with slopes
// between 0.4 and 3.0, is S-shaped (its slope first rises, then falls) and
// smooth; each channel's departure from it moves at most 0.25 per level and
// turns at most once. A camera that clips our whites gets its white point
// pinned. The colour grid follows in grid_fit.cpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include "camera_look/pair_fit.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::camera_look {
namespace pair {
namespace {

// Longest side of the working frames.
constexpr std::uint32_t kWorkingSide = 1536;
// Tested after the reduction and on both sides, so a long, narrow picture can fail on its short
// side.
constexpr std::uint32_t kLeastSide = 32;
// The two frames' aspect ratios may differ by this share.
constexpr float kAspectSlack = 0.02f;
// Flat samples each channel must offer.
constexpr std::uint64_t kLeastSamples = 2000;
// A tone bin holds at least a thousandth of the samples, and at least this.
constexpr std::uint64_t kLeastBin = 24;
// With fewer points the tone fit gives up the whole pair, while a channel merely goes without a
// departure of its own.
constexpr std::size_t kLeastPoints = 6;
constexpr double kToneLo = 0.4, kToneHi = 3.0;
// Together with kToneLo this keeps a channel's curve rising before rounding: its least slope is
// 0.4 - 0.25 = 0.15 per level.
constexpr double kDepartLo = -0.25, kDepartHi = 0.25;
// Multiplied by the sum of the weights, so the pinned level outweighs the other levels together by
// about ten thousand to one.
constexpr double kPinWeight = 10000.0;
// Levels whose target sits this close to an end are clipped and weigh less.
constexpr double kClipWeight = 0.001;
// Samples of a level always count with this share of all samples on top,
// so that empty levels still carry a little weight.
constexpr double kFloorShare = 0.0001;

struct Frames {
  RgbImage ours;
  RgbImage cam;
};

std::array<float, 256> as_float(const Levels& v) {
  std::array<float, 256> out{};
  for (int i = 0; i < 256; ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

// The first column at which the running count of `row` exceeds `limit`.
int first_past(const Paired& p, int row, std::uint64_t limit) {
  std::uint64_t run = 0;
  for (int c = 0; c < 256; ++c) {
    run += p.at(row, c);
    // Strictly above: with limit 3 this is the column of the fourth sample. A row whose total does
    // not exceed the limit, such as an empty one, falls through to 255.
    if (run > limit) return c;
  }
  return 255;
}

// The least error split of values into a rising run [0, k) and a falling
// run [k, n): the turning level and its cost, later levels winning only
// when strictly cheaper.
struct Turn {
  // Length of the rising run: 0 means falling throughout, n rising throughout.
  std::size_t k;
  double cost;
};
// Prices every split with two passes. up[k] is the cost of making the first k values rise; the
// same routine on the reversed values gives down[m], the cost of making the last m values fall. A
// split at k therefore costs up[k] + down[n - k].
Turn best_turn(std::span<const double> values, std::span<const double> weights, std::size_t n) {
  const std::vector<double> up = fit::prefix_rising_error(values, weights, n);
  std::vector<double> rv(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> rw(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(n));
  std::reverse(rv.begin(), rv.end());
  std::reverse(rw.begin(), rw.end());
  const std::vector<double> down = fit::prefix_rising_error(rv, rw, n);
  Turn best{0, up[0] + down[n]};
  for (std::size_t k = 1; k <= n; ++k)
    if (up[k] + down[n - k] < best.cost) best = {k, up[k] + down[n - k]};
  return best;
}

// values[0, k) made non-decreasing and values[k, n) non-increasing.
void rise_then_fall(std::span<double> values, std::span<const double> weights, std::size_t k) {
  // The halves are fitted apart and nothing ties them at k. Whichever side is higher there becomes
  // the peak, so the result still turns at most once. k may be 0 or n, which leaves one half
  // empty.
  const std::size_t n = values.size();
  const auto head = fit::pava(values.subspan(0, k), weights.subspan(0, k));
  std::copy(head.begin(), head.end(), values.begin());
  std::vector<double> tv(values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  std::vector<double> tw(weights.begin() + static_cast<std::ptrdiff_t>(k), weights.begin() + static_cast<std::ptrdiff_t>(n));
  // pava yields a rising run, so the falling tail is fitted backwards and turned round again. The
  // weights must be reversed with the values to stay paired.
  std::reverse(tv.begin(), tv.end());
  std::reverse(tw.begin(), tw.end());
  auto tail = fit::pava(tv, tw);
  std::reverse(tail.begin(), tail.end());
  std::copy(tail.begin(), tail.end(), values.begin() + static_cast<std::ptrdiff_t>(k));
}

double sum_of(const Levels& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

}  // namespace

// All three counts must be added together: rows holds the row sums of joint, and samples the sum
// of rows.
void Paired::add(const Paired& other) {
  for (std::size_t i = 0; i < joint.size(); ++i) joint[i] += other.joint[i];
  for (int i = 0; i < 256; ++i) rows[i] += other.rows[i];
  samples += other.samples;
}

// Mean and range of each pixel's 3 x 3 window in one channel. Pixels on the border have no full
// window and keep mean 0 and range 255; readers take range 255 as "not measured". A frame under 3
// pixels on a side stays like that throughout.
LocalStats local_stats(const RgbImage& frame, int channel) {
  const std::uint32_t W = frame.width, H = frame.height;
  LocalStats s{std::vector<std::uint8_t>(frame.pixel_count(), 0), std::vector<std::uint8_t>(frame.pixel_count(), 255)};
  if (W < 3 || H < 3) return s;
  // The loop counts the H - 2 inner rows from 0, hence the + 1 on y. Each strip writes the entries
  // of its own rows, so the strips need no locking.
  parallel::for_rows(H - 2, std::size_t{W} * 9, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::uint32_t y = r0 + 1; y < r1 + 1; ++y)
      for (std::uint32_t x = 1; x + 1 < W; ++x) {
        int sum = 0, lo = 255, hi = 0;
        for (std::uint32_t yy = y - 1; yy <= y + 1; ++yy)
          for (std::uint32_t xx = x - 1; xx <= x + 1; ++xx) {
            const int v = frame.at(xx, yy)[channel];
            sum += v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        const std::size_t i = std::size_t{y} * W + x;
        // Adding 4 rounds to nearest: a sum of 13 gives 17 / 9 = 1, a sum of 14 gives 18 / 9 = 2.
        s.mean[i] = static_cast<std::uint8_t>((sum + 4) / 9);
        s.range[i] = static_cast<std::uint8_t>(hi - lo);
      }
  });
  return s;
}

// The range within which about 45 % of the measured pixels lie, held to 4..24. Of 1000 pixels, 300
// with ranges below 3 and 200 at 3 pass the target of 450 at level 3, which is raised to 4. With
// no measured pixel the target is 0 and the answer is 4.
std::uint8_t flat_threshold(std::span<const std::uint8_t> range) {
  std::array<std::uint64_t, 256> hist{};
  for (const std::uint8_t r : range) ++hist[r];
  std::uint64_t count = 0;
  // Range 255 is left out of the count, or the unmeasured border would raise the target.
  for (int i = 0; i < 255; ++i) count += hist[i];
  const auto target = static_cast<std::uint64_t>(static_cast<float>(count) * 0.45f);
  std::uint64_t run = 0;
  for (int i = 0; i < 255; ++i) {
    run += hist[i];
    if (run >= target) return static_cast<std::uint8_t>(std::clamp(i, 4, 24));
  }
  return 24;
}

Paired paired(const ChannelStats& st) {
  Paired p;
  const LocalStats& o = st.frame[0];
  const LocalStats& c = st.frame[1];
  for (std::size_t i = 0; i < o.mean.size(); ++i) {
    // This also drops the border, as its range of 255 is above the largest threshold, 24.
    if (o.range[i] > st.flat[0] || c.range[i] > st.flat[1]) continue;
    ++p.joint[std::size_t{o.mean[i]} * 256 + c.mean[i]];
    ++p.rows[o.mean[i]];
    ++p.samples;
  }
  return p;
}

// How closely the camera's values agree at each of our levels. The spread is the distance between
// the 35 % and 65 % points of a row, averaged over five levels by sample count, so sparse rows
// lean on their neighbours.
Levels confidence(const Paired& p) {
  std::array<double, 256> spread{};
  for (int r = 0; r < 256; ++r) {
    const std::uint64_t n = p.rows[r];
    if (n == 0) continue;
    const int lo = first_past(p, r, static_cast<std::uint64_t>(0.35 * static_cast<double>(n)));
    const int hi = first_past(p, r, static_cast<std::uint64_t>(0.65 * static_cast<double>(n)));
    spread[r] = hi - lo;
  }
  Levels out{};
  for (int i = 0; i < 256; ++i) {
    double num = 0.0, den = 0.0;
    for (int j = std::max(i - 2, 0); j <= std::min(i + 2, 255); ++j) {
      num += static_cast<double>(p.rows[j]) * spread[j];
      den += static_cast<double>(p.rows[j]);
    }
    // A spread of 6 levels gives confidence 1/2, 12 levels 1/5. Where all five rows are empty the
    // spread counts as 0 and the confidence is 1; the callers' factor for the sample count keeps
    // such levels light.
    const double s = den > 0.0 ? num / den / 6.0 : 0.0;
    out[i] = 1.0 / (s * s + 1.0);
  }
  return out;
}

// Returns 1 when no level has samples, so callers can divide by it.
double median_occupied(const std::array<std::uint64_t, 256>& rows) {
  std::vector<std::uint64_t> v;
  for (const std::uint64_t n : rows)
    if (n != 0) v.push_back(n);
  if (v.empty()) return 1.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  if (v.size() % 2 == 1) return static_cast<double>(v[m]);
  return (static_cast<double>(v[m - 1]) + static_cast<double>(v[m])) / 2.0;
}

// Cuts the levels greedily into half-open bins [edges[k], edges[k + 1]). Counts 10, 20, 30 with
// least 24 give the edges 0, 2, 3. If the total stays below least, the result is the lone edge 0,
// which means no bin.
std::vector<int> bin_edges(const std::array<std::uint64_t, 256>& rows, std::uint64_t least) {
  std::vector<int> edges{0};
  std::uint64_t run = 0;
  for (int i = 0; i < 256; ++i) {
    run += rows[i];
    if (run >= least) {
      edges.push_back(i + 1);
      run = 0;
    }
  }
  // Leftover samples too few for their own bin join the last one, which is stretched to 256.
  if (run > 0 && edges.size() > 1) edges.back() = 256;
  return edges;
}

// One point per occupied bin: x is the mean of our levels, y the median of the camera's value less
// ref at the sample's own level. Bins are disjoint and in order, so successive xs lie at least 1
// apart; Points::at needs them rising for its search and its division.
Points bin_points(const Paired& p, std::span<const int> edges, const std::array<float, 256>& ref) {
  Points pts;
  std::vector<std::uint64_t> hist(511);
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    const int a = edges[k], b = edges[k + 1];
    std::uint64_t mass = 0;
    double moment = 0.0;
    for (int r = a; r < b; ++r) {
      mass += p.rows[r];
      moment += static_cast<double>(r) * static_cast<double>(p.rows[r]);
    }
    if (mass == 0) continue;
    std::fill(hist.begin(), hist.end(), 0);
    for (int r = a; r < b; ++r) {
      if (p.rows[r] == 0) continue;
      for (int c = 0; c < 256; ++c) {
        const std::uint32_t n = p.at(r, c);
        if (n == 0) continue;
        float d = num::round_half_away(static_cast<float>(c) - ref[r]);
        // A difference that is not a number counts as 0, and the clamp keeps the index d + 255
        // within the 511 entries.
        d = d == d ? num::clamp(d, -255.0f, 255.0f) : 0.0f;
        hist[static_cast<std::size_t>(static_cast<int>(d) + 255)] += n;
      }
    }
    std::uint64_t run = 0;
    int y = 255;
    for (int d = 0; d < 511; ++d) {
      run += hist[d];
      // For an even mass this picks the upper of the two middle samples: the third of 4, as of 5.
      if (run > mass / 2) {
        y = d - 255;
        break;
      }
    }
    pts.xs.push_back(static_cast<float>(moment / static_cast<double>(mass)));
    pts.ys.push_back(static_cast<float>(y));
  }
  return pts;
}

std::optional<Points> colour_points(const Paired& p, std::span<const int> edges, const Levels& ref) {
  Points pts = bin_points(p, edges, as_float(ref));
  if (pts.xs.size() < kLeastPoints) return std::nullopt;
  return pts;
}

// The points must not be empty, since levels outside their span take the nearest end value;
// colour_points ensures that. The weights are returned with the smoothed values because the
// shaping steps fit against both again.
Departure channel_departure(const Paired& p, const Points& points) {
  Levels y{}, w{};
  const Levels conf = confidence(p);
  std::uint64_t all = 0;
  for (const std::uint64_t n : p.rows) all += n;
  const double total = static_cast<double>(std::max<std::uint64_t>(all, 1));
  const double med = median_occupied(p.rows);
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i);
    if (const auto v = points.at(x))
      y[i] = *v;
    else
      y[i] = x < points.xs.front() ? points.ys.front() : points.ys.back();
    // With a million samples and a median of 4000 per occupied level, an empty level weighs 100 /
    // 4000 = 0.025 times its confidence.
    w[i] = conf[i] * (static_cast<double>(p.rows[i]) + kFloorShare * total) / med;
  }
  return {fit::whittaker(y, w), w};
}

// Works on the 255 steps between levels: the cheapest turn is chosen, steps against the shape
// become 0, and the curve is rebuilt from what remains.
Levels shaped_departure(const Levels& y, const Levels& w) {
  const Levels F = fit::band_fit(y, w, kDepartLo, kDepartHi);
  Steps s = fit::steps_of(F);
  Steps v{};
  // Step i joins levels i and i + 1, so it is trusted no more than the weaker of them.
  for (int i = 0; i < 255; ++i) v[i] = std::min(w[i], w[i + 1]);
  // Costs of each turning level for both shapes: rise-then-fall pays for
  // falls before k and rises from k on; fall-then-rise the mirror.
  std::array<double, 256> fall_before{}, rise_before{};
  // Running sums let the cost of a turn be read off at once. For steps 0.2, -0.1, -0.1 and zeros
  // after, rising first with k = 1 costs 0: no fall before the turn, no rise after it.
  for (int i = 0; i < 255; ++i) {
    const double down = std::min(s[i], 0.0), up = std::max(s[i], 0.0);
    fall_before[i + 1] = fall_before[i] + v[i] * down * down;
    rise_before[i + 1] = rise_before[i] + v[i] * up * up;
  }
  auto cost = [&](bool rise_first, int k) {
    return rise_first ? fall_before[k] + (rise_before[255] - rise_before[k])
                      : rise_before[k] + (fall_before[255] - fall_before[k]);
  };
  int best_rf = 0, best_fr = 0;
  for (int k = 1; k <= 255; ++k) {
    if (cost(true, k) < cost(true, best_rf)) best_rf = k;
    if (cost(false, k) < cost(false, best_fr)) best_fr = k;
  }
  // A tie goes to rising first, as when all steps are zero.
  const bool rise_first = !(cost(false, best_fr) < cost(true, best_rf));
  const int k = rise_first ? best_rf : best_fr;
  for (int i = 0; i < 255; ++i) {
    const bool before = i < k;
    // Steps must rise before the turn when rising comes first, and after it when falling comes
    // first.
    const bool must_rise = before == rise_first;
    if (must_rise ? s[i] < 0.0 : s[i] > 0.0) s[i] = 0.0;
  }
  s = fit::ease_steps(s);
  // Clamped again so that the slope bounds hold whatever the easing returns.
  for (double& x : s) x = std::clamp(x, kDepartLo, kDepartHi);
  Levels out = fit::rebuild(s);
  // Steps carry no height, so the level of the curve is found anew against y, the input before the
  // band fit.
  const double o = fit::weighted_offset(y, out, w);
  for (double& x : out) x += o;
  return out;
}

// Like shaped_departure, but the value at level 255 is given. The pin is a departure, so callers
// subtract tone[255] from the white they want.
Levels pinned_departure(double pin, const Levels& y, const Levels& w) {
  Levels yp = y, wp = w;
  yp[255] = pin;
  wp[255] = kPinWeight * sum_of(w);
  Levels F = fit::band_fit(yp, wp, kDepartLo, kDepartHi);
  // One turn: a peak, or a trough only when strictly cheaper.
  const Turn peak = best_turn(F, wp, 256);
  // A trough is a peak of the negated values, so one routine prices both shapes, and sgn turns the
  // values over and back around the fit.
  Levels neg{};
  for (int i = 0; i < 256; ++i) neg[i] = -F[i];
  const Turn trough = best_turn(neg, wp, 256);
  const bool is_trough = trough.cost < peak.cost;
  const double sgn = is_trough ? -1.0 : 1.0;
  Levels shaped{};
  for (int i = 0; i < 256; ++i) shaped[i] = sgn * F[i];
  rise_then_fall(shaped, wp, is_trough ? trough.k : peak.k);
  for (double& x : shaped) x *= sgn;
  Steps s = fit::ease_steps(fit::steps_of(shaped));
  for (double& x : s) x = std::clamp(x, kDepartLo, kDepartHi);
  Levels out = fit::rebuild(s);
  // The whole curve is moved until level 255 meets the pin exactly, where shaped_departure would
  // seek the best average height. The steps, and with them the slope bounds, are untouched.
  const double shift = pin - out[255];
  for (double& x : out) x += shift;
  return out;
}

}  // namespace pair

// Fits in a fixed order: the tone from all three channels pooled, each channel's departure from
// it, the white point, the rounded curves, and last the grid, which is measured against those
// curves. Returns nothing when the frames do not match in shape or offer too few samples or tone
// points.
std::optional<LookLut> fit_detail(const RgbImage& ours_in, const RgbImage& camera_in) {
  using namespace pair;
  if (ours_in.empty() || camera_in.empty()) return std::nullopt;
  if (ours_in.data.size() != ours_in.pixel_count() * 3 || camera_in.data.size() != camera_in.pixel_count() * 3)
    return std::nullopt;
  const float ours_aspect = static_cast<float>(ours_in.width) / static_cast<float>(std::max(ours_in.height, 1u));
  const float cam_aspect = static_cast<float>(camera_in.width) / static_cast<float>(std::max(camera_in.height, 1u));
  // The negated test also refuses a ratio that is not a number. Aspects 1.50 and 1.52 differ by
  // 1.3 % and pass; 1.50 and 1.33 do not.
  if (!(std::fabs(ours_aspect / cam_aspect - 1.0f) <= kAspectSlack)) return std::nullopt;

  const std::uint32_t longer = std::max(ours_in.width, ours_in.height);
  // At most 1, so our frame is not enlarged; 6000 x 4000 becomes about 1536 x 1024. The camera's
  // frame is brought to the same size, as samples are paired by pixel index.
  const float s = static_cast<float>(std::min(longer, kWorkingSide)) / static_cast<float>(std::max(longer, 1u));
  const std::uint32_t W = std::max<std::uint32_t>(num::to_u32(static_cast<float>(ours_in.width) * s), 1);
  const std::uint32_t H = std::max<std::uint32_t>(num::to_u32(static_cast<float>(ours_in.height) * s), 1);
  if (W < kLeastSide || H < kLeastSide) return std::nullopt;
  auto reduced = [&](const RgbImage& f) {
    // The triangle filter stretched over the scale averages the covered area.
    return f.width == W && f.height == H ? f : resize::resample(f, W, H, resize::Filter::Triangle);
  };
  const RgbImage ours = reduced(ours_in);
  const RgbImage cam = reduced(camera_in);

  std::array<ChannelStats, 3> stats;
  parallel::for_rows(3, parallel::kStripWork, [&](std::uint32_t c0, std::uint32_t c1) {
    for (std::uint32_t c = c0; c < c1; ++c) {
      stats[c].frame[0] = local_stats(ours, static_cast<int>(c));
      stats[c].frame[1] = local_stats(cam, static_cast<int>(c));
      stats[c].flat[0] = flat_threshold(stats[c].frame[0].range);
      stats[c].flat[1] = flat_threshold(stats[c].frame[1].range);
    }
  });
  std::array<Paired, 3> per;
  for (int c = 0; c < 3; ++c) {
    per[c] = paired(stats[c]);
    if (per[c].samples < kLeastSamples) return std::nullopt;
  }
  Paired all = per[0];
  all.add(per[1]);
  all.add(per[2]);

  // Tone bins, with level 255 on its own when the camera clips there.
  std::vector<int> edges = bin_edges(all.rows, std::max<std::uint64_t>(all.samples / 1000, kLeastBin));
  if (edges.size() < 2) return std::nullopt;
  // Clipped whites pile up at 255 and would pull the last bin's mean and median towards them. They
  // are split off when they number at least 24 and make up a quarter of that bin: 240, 256 becomes
  // 240, 255, 256.
  if (edges.back() == 256 && edges[edges.size() - 2] <= 254) {
    const int a = edges[edges.size() - 2];
    std::uint64_t mass = 0;
    for (int r = a; r < 256; ++r) mass += all.rows[r];
    if (all.rows[255] >= kLeastBin && all.rows[255] * 4 >= mass) {
      edges.back() = 255;
      edges.push_back(256);
      // With no samples in [a, 255) the edge a is dropped as well, and the bin before it takes
      // over those empty levels.
      if (mass == all.rows[255]) edges.erase(edges.end() - 3);
    }
  }
  // A reference of zeros makes the ys the camera's own levels.
  const Points tone_points = bin_points(all, edges, std::array<float, 256>{});
  if (tone_points.xs.size() < kLeastPoints) return std::nullopt;

  // End slopes and the tone target.
  const auto& xs = tone_points.xs;
  const auto& ys = tone_points.ys;
  // At least six points exist here, so each end slope spans 5 to 12 intervals.
  const std::size_t count = xs.size(), k = std::min<std::size_t>(count - 1, 12);
  auto slope = [&](std::size_t i, std::size_t j) {
    const double dx = static_cast<double>(xs[j]) - xs[i];
    return dx >= 1.0 ? std::clamp((static_cast<double>(ys[j]) - ys[i]) / dx, 0.5, 1.0) : 1.0;
  };
  const double slope_low = slope(0, k), slope_high = slope(count - 1 - k, count - 1);
  Levels target{};
  // Beyond the points the target runs on in a straight line: with the first point at (10, 20) and
  // a slope of 0.8, level 0 gets 20 - 8 = 12. It may leave 0..255.
  for (int v = 0; v < 256; ++v) {
    if (const auto at = tone_points.at(static_cast<float>(v)))
      target[v] = *at;
    else if (static_cast<float>(v) < xs.front())
      target[v] = ys.front() - (static_cast<double>(xs.front()) - v) * slope_low;
    else
      target[v] = ys.back() + (v - static_cast<double>(xs.back())) * slope_high;
  }

  const Levels conf = confidence(all);
  const double total = static_cast<double>(std::max<std::uint64_t>(all.samples, 1));
  Levels w{}, w_norm{};
  const double med = median_occupied(all.rows);
  for (int i = 0; i < 256; ++i) {
    // A clipped value says only that the true one lies at the end or past it, so it must not bend
    // the curve.
    const double clip = (target[i] <= 0.5 || target[i] >= 254.5) ? kClipWeight : 1.0;
    w[i] = (static_cast<double>(all.rows[i]) + kFloorShare * total) * clip * conf[i];
    // The smoother balances these weights against its penalty; dividing by the median keeps the
    // strength of smoothing from depending on the number of samples.
    w_norm[i] = w[i] / med;
  }
  const Levels ST = fit::whittaker(target, w_norm);

  // The tone curve: band-fitted, then S-shaped steps, eased.
  Steps steps = fit::steps_of(fit::band_fit(ST, w, kToneLo, kToneHi));
  {
    // Equal weights: each of the 255 steps counts the same in choosing the turn.
    Steps unit{};
    unit.fill(1.0);
    // The slope rises before the turn and falls after it.
    rise_then_fall(steps, unit, best_turn(steps, unit, 255).k);
    for (double& x : steps) x = std::clamp(x, kToneLo, kToneHi);
    steps = fit::ease_steps(steps);
    for (double& x : steps) x = std::clamp(x, kToneLo, kToneHi);
  }
  Levels tone = fit::rebuild(steps);
  {
    const double o = fit::weighted_offset(ST, tone, w);
    for (double& x : tone) x += o;
  }

  // Channel departures.
  std::array<std::vector<int>, 3> edges_c;
  std::array<Levels, 3> D{};
  for (int c = 0; c < 3; ++c) {
    // Bins eight times as heavy as the tone's: 800000 samples need 6400 per bin. The edges are
    // kept, as the white point repair bins the same samples again.
    edges_c[c] = bin_edges(per[c].rows, 8 * std::max<std::uint64_t>(per[c].samples / 1000, kLeastBin));
    if (const auto pts = colour_points(per[c], edges_c[c], tone)) {
      const Departure dep = channel_departure(per[c], *pts);
      D[c] = shaped_departure(dep.y, dep.w);
    }
  }

  // White point: a camera that takes our whites to its white.
  std::array<std::optional<int>, 3> white;
  for (int c = 0; c < 3; ++c) {
    // Too few samples at our white leave white[c] empty, and the channel is neither tested nor
    // pinned.
    if (per[c].rows[255] < std::max<std::uint64_t>(per[c].samples / 1000, kLeastBin)) continue;
    white[c] = first_past(per[c], 255, per[c].rows[255] / 2);
  }
  std::array<double, 3> top{};
  for (int c = 0; c < 3; ++c) top[c] = tone[255] + D[c][255];
  const double spread = *std::max_element(top.begin(), top.end()) - *std::min_element(top.begin(), top.end());
  bool repair = false;
  for (int c = 0; c < 3 && !repair; ++c) {
    if (!white[c] || *white[c] < 254) continue;
    const double short_by = std::min(*white[c], 255) - top[c];
    // Falling 15 short of white is enough by itself; falling 5 short counts only if the channels'
    // ends lie more than 4 apart, which would tint the whites. One such channel starts the repair
    // of all three.
    repair = short_by > 12.0 || (short_by > 0.5 && spread > 4.0);
  }
  if (repair) {
    Levels residual{};
    // What the shape limits made the tone curve miss. Shaped as a departure, it becomes S0, a
    // correction shared by the channels.
    for (int i = 0; i < 256; ++i) residual[i] = ST[i] - tone[i];
    Levels S0 = shaped_departure(residual, w);
    // The lowest measured white, so the shared part is not pinned above what some channel reaches.
    int pin = 255;
    for (const auto& wc : white)
      if (wc) pin = std::min(pin, *wc);
    if (tone[255] + S0[255] < pin - 0.5) S0 = pinned_departure(pin - tone[255], residual, w);
    for (int c = 0; c < 3; ++c) {
      // Measured against ST here, not the tone. Adding S0 below turns the result back into a
      // departure from the tone, the form that the final sum expects.
      const auto pts = colour_points(per[c], edges_c[c], ST);
      if (!pts) {
        D[c] = S0;
        continue;
      }
      Departure dep = channel_departure(per[c], *pts);
      for (int i = 0; i < 256; ++i) dep.y[i] += S0[i];
      D[c] = shaped_departure(dep.y, dep.w);
      if (white[c]) {
        const double wc = std::min(*white[c], 255);
        // Half a level is the rounding error of the final curve, so a smaller miss is left alone.
        if (std::fabs(tone[255] + D[c][255] - wc) > 0.5) D[c] = pinned_departure(wc - tone[255], dep.y, dep.w);
      }
    }
  }

  LookLut look;
  for (int c = 0; c < 3; ++c) {
    double run = 0.0;
    // The running maximum starts at 0, so a curve neither falls nor goes below 0. LookLut::undo_to
    // relies on this, as its search moves only forward through the curve.
    for (int i = 0; i < 256; ++i) {
      const double v = tone[i] + D[c][i];
      if (v > run) run = v;
      look.curves[c][i] = num::to_u8(static_cast<float>(num::round_half_away(run)));
    }
  }
  // Must follow the rounding, since the offsets are the camera's means less these very curve
  // values. Without enough measured cells the grid stays empty and the look has curves alone.
  look.grid = fit_grid(stats, look.curves);
  return look;
}

}  // namespace lx_image::camera_look
