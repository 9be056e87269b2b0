/*
 * Checks haze removal and haze adding on synthetic frames, mostly against slow, plain versions
 * written here. The plain dehaze reduces the frame to a coarse grid of cells, picks the airlight
 * from the haziest cells, smooths a transmission map guided by luma, and reads it back at full
 * size to correct each pixel. Its window filters are tested on their own first, so a mismatch in
 * the whole can be traced to a stage. It calls the tested grid_for and airlight, which have their
 * own tests. Results are compared bit for bit, so the order of float operations in the plain
 * versions matters.
 */
#include "lx_image/dehaze.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::dehaze {
namespace {

// Spread of the luma bytes: a hazier frame has less.
double spread(const RgbImage& f) {
  // The standard deviation, as the root of mean square less squared mean. On a flat frame rounding
  // can make that difference slightly negative, hence the floor at 0 before the root.
  double s = 0, s2 = 0;
  const double n = static_cast<double>(f.pixel_count());
  for (std::size_t i = 0; i < f.data.size(); i += 3) {
    const double l = 0.2126 * f.data[i] + 0.7152 * f.data[i + 1] + 0.0722 * f.data[i + 2];
    s += l;
    s2 += l * l;
  }
  return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

// A scene under a veil: every linear value mixed 60 % towards a pale grey.
RgbImage hazy(const RgbImage& clean) {
  // Linear 0 becomes 0.48 and linear 1 becomes 0.88, so the veil leaves 0.4 of the linear range.
  const auto& lin = engine::decode_table();
  RgbImage f = clean;
  for (auto& v : f.data) v = engine::encode_level(0.4f * lin[v] + 0.6f * 0.8f);
  return f;
}

TEST(Dehaze, DeadZoneAndLowFramesLeaveTheFrameAlone) {
  struct Case {
    std::uint32_t w, h;
    float amount;
  } cases[] = {{40, 30, 0.009f}, {40, 30, -0.009f}, {40, 7, 100.0f}, {7, 40, -100.0f}};
  for (const Case& c : cases) {
    RgbImage f = hazy(test::scene(c.w, c.h));
    const RgbImage before = f;
    apply(f, c.amount);
    EXPECT_EQ(f, before) << c.w << "x" << c.h << " at " << c.amount;
  }
  // The other side of the size limit: 8 x 8 is worked on, while a side of 7 above is not.
  RgbImage smallest = hazy(test::scene(8, 8));
  const RgbImage before = smallest;
  apply(smallest, 100.0f);
  EXPECT_NE(smallest, before);
}

TEST(Dehaze, EstimatesOnAtMost768CellsAWay) {
  // The wanted grid starts with the pixels along a cell's side, then the cells across and down:
  // 769 is one too many for single pixels, so cells of 2 give 385 columns, the last one a single
  // pixel wide. The last two numbers are here about 2 % and 5 % of the longer grid side (750 gives
  // 15 and 38), and 3 for the smallest frame.
  struct Case {
    std::uint32_t w, h;
    Grid want;
  } cases[] = {
      {8, 8, {1, 8, 8, 3, 3}},
      {768, 512, {1, 768, 512, 15, 38}},
      {769, 400, {2, 385, 200, 8, 19}},
      {6000, 4000, {8, 750, 500, 15, 38}},
      {4000, 6000, {8, 500, 750, 15, 38}},
  };
  for (const Case& c : cases) EXPECT_EQ(grid_for(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Dehaze, AirlightAveragesTheBrightestQuarterOfTheHaziestCells) {
  struct Case {
    // The candidates are a thousandth of the cells but at least 32, which is why 64 cells still
    // average 32 / 4 = 8.
    std::size_t cells;
    std::uint32_t used;
  } cases[] = {{64, 8}, {32'499, 8}, {32'500, 8}, {120'000, 30}};  // 33 candidates give 8; 120 give 30
  for (const Case& c : cases) {
    std::vector<float> dark(c.cells), rgb(3 * c.cells);
    for (std::size_t i = 0; i < c.cells; ++i) {
      dark[i] = static_cast<float>(i % 977) / 977.0f;
      rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<float>(i % 13) / 13.0f;
    }
    std::uint32_t used = 0;
    airlight(dark, rgb, &used);
    EXPECT_EQ(used, c.used) << c.cells;
  }
  // The haziest cells are the right ones, the brightest of them win, and a
  // channel measured below 0.05 is raised to it.
  std::vector<float> dark(64, 0.1f), rgb(3 * 64, 0.5f);
  // 64 cells give exactly 32 candidates and 8 averaged cells, so the eight bright cells set next
  // fill the average alone and the expected values are theirs, undiluted.
  for (std::size_t i = 0; i < 32; ++i) dark[i] = 0.9f;  // candidates: cells 0 ... 31
  for (std::size_t i = 0; i < 8; ++i) rgb[3 * i] = 0.9f, rgb[3 * i + 1] = 0.8f, rgb[3 * i + 2] = 0.01f;
  rgb[3 * 40] = rgb[3 * 40 + 1] = 1.0f;  // bright but not hazy: not a candidate
  const auto a = airlight(dark, rgb);
  EXPECT_FLOAT_EQ(a[0], 0.9f);
  EXPECT_FLOAT_EQ(a[1], 0.8f);
  EXPECT_FLOAT_EQ(a[2], 0.05f);
}

// The airlight's choice as a selection of cell indices by their dark
// channel, then by luma, makes it: among equal cells (a patch minimum makes
// many) the airlight takes the same ones.
TEST(Dehaze, AirlightChoosesAmongEqualCellsAsASelectionOfIndicesDoes) {
  const auto plain = [](const std::vector<float>& dark, const std::vector<float>& rgb) {
    const std::size_t n = dark.size();
    // A thousandth of the cells, at least one; the next line raises it to 32 where there are that
    // many cells. 40 cells give 1, then 32; 120,001 give 120.
    const std::size_t k = std::clamp<std::size_t>(num::to_u32(static_cast<float>(n) * 0.001f), 1, n);
    const std::size_t m = std::max(k, std::min<std::size_t>(n, 32));
    std::vector<std::uint32_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
    // Puts the m haziest indices in front, in no promised order. Which of several equal cells at
    // the cut get in depends on the algorithm and the starting order, so the indices must start as
    // 0, 1, 2 and so on.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m - 1), idx.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return num::total_key(dark[a]) > num::total_key(dark[b]); });
    idx.resize(m);
    const auto luma = [&](std::uint32_t i) { return 0.2126f * rgb[3 * i] + 0.7152f * rgb[3 * i + 1] + 0.0722f * rgb[3 * i + 2]; };
    const std::size_t q = std::max<std::size_t>(m / 4, 1);
    // Works on the order the first selection left behind, so ties in luma depend on that step too.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(q - 1), idx.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return num::total_key(luma(a)) > num::total_key(luma(b)); });
    std::array<double, 3> sum{};
    for (std::size_t i = 0; i < q; ++i)
      for (int c = 0; c < 3; ++c) sum[c] += rgb[3 * std::size_t{idx[i]} + c];
    std::array<float, 3> a{};
    for (int c = 0; c < 3; ++c) a[c] = num::clamp(static_cast<float>(sum[c] / static_cast<double>(q)), 0.05f, 1.0f);
    return a;
  };
  for (const std::size_t cells : {std::size_t{40}, std::size_t{4'999}, std::size_t{43'776}, std::size_t{120'001}}) {
    // With 2 levels the dark values are only 0 and 0.5, so the cut falls inside a long run of
    // ties. The colours vary from cell to cell, so choosing other tied cells would generally show
    // in the mean.
    for (const std::uint32_t levels : {2u, 7u, 1000u}) {  // few levels: long runs of equal cells
      std::vector<float> dark(cells), rgb(3 * cells);
      for (std::size_t i = 0; i < cells; ++i) {
        dark[i] = static_cast<float>(lx_core::random::mix32(static_cast<std::uint32_t>(i)) % levels) /
                  static_cast<float>(levels);
        for (int c = 0; c < 3; ++c)
          rgb[3 * i + c] =
              static_cast<float>(lx_core::random::mix32(static_cast<std::uint32_t>(7 * i + c)) % 251) / 250.0f;
      }
      const auto got = airlight(dark, rgb), want = plain(dark, rgb);
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[c]), std::bit_cast<std::uint32_t>(want[c])) << cells << " cells, " << levels << " levels";
    }
  }
}

TEST(Dehaze, WindowFiltersCutOrRepeatTheirEdges) {
  const std::vector<float> p = {5, 1, 7, 3, 9, 2, 8, 4, 6};  // 9 x 1
  const auto mn = min_box(p, 9, 1, 1);
  // The minimum cuts its window at the edge: index 0 sees only 5 and 1, index 4 sees 3, 9 and 2.
  // The mean below instead counts the first value twice at index 0.
  EXPECT_EQ(mn, (std::vector<float>{1, 1, 1, 3, 2, 2, 2, 4, 4}));
  const auto mean = box_blur(p, 9, 1, 1);  // down the single row, the edge repeats: a 3 x 3 mean of it
  EXPECT_FLOAT_EQ(mean[0], (5 + 5 + 1) / 3.0f);
  EXPECT_FLOAT_EQ(mean[4], (3 + 9 + 2) / 3.0f);
}

// The plain window filters: the least of each window by brute force, and
// the box mean as its sliding sum is defined (r copies of the first value
// and the values 0 ... r to start; at each j the mean, then the value at
// j + r + 1 in and the one at j - r out, both clamped), rows then columns.
std::vector<float> plain_min(const std::vector<float>& p, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  std::vector<float> rows(p.size()), out(p.size());
  // The positions are unsigned, so j - r would wrap round near the start; the end is summed in 64
  // bits for the same reason.
  const auto lo = [&](std::uint32_t j) { return j > r ? j - r : 0u; };
  const auto hi = [&](std::uint32_t j, std::uint32_t n) { return std::min<std::uint64_t>(std::uint64_t{j} + r, n - 1); };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float m = std::numeric_limits<float>::infinity();
      for (std::uint64_t t = lo(x); t <= hi(x, w); ++t) m = std::min(m, p[y * std::size_t{w} + t]);
      rows[y * std::size_t{w} + x] = m;
    }
  // The least of a rectangle is the least of its rows' minima, so this pass reads the finished row
  // results and not p.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float m = std::numeric_limits<float>::infinity();
      for (std::uint64_t t = lo(y); t <= hi(y, h); ++t) m = std::min(m, rows[t * w + x]);
      out[y * std::size_t{w} + x] = m;
    }
  return out;
}

// Along n values read at(k) (k = 0 ... n - 1), written put(j, mean).
template <class At, class Put>
void plain_sliding_mean(std::uint32_t n, std::uint32_t r, At at, Put put) {
  // Signed, because j - rr goes below 0 near the start.
  const std::int64_t last = std::int64_t{n} - 1, rr = r;
  const float d = static_cast<float>(2 * r + 1);
  float sum = 0.0f;
  // r copies here and r + 1 values in the next loop make the 2r + 1 terms of the first window. For
  // 5, 1, 7 and r = 1 the sum starts as 5 + 5 + 1 = 11; after the first mean 7 enters and 5
  // leaves, giving 13 = 5 + 1 + 7.
  for (std::uint32_t k = 0; k < r; ++k) sum += at(0);
  for (std::int64_t k = 0; k <= rr; ++k) sum += at(std::min(k, last));
  for (std::int64_t j = 0; j <= last; ++j) {
    put(j, sum / d);
    // Adding before subtracting is part of the definition: the other order can round differently
    // and break the bit comparison.
    sum += at(std::min(last, j + rr + 1));
    sum -= at(std::max<std::int64_t>(0, j - rr));
  }
}

// In exact arithmetic rows and columns could be swapped, but in floats the order affects the last
// bits.
std::vector<float> plain_mean(const std::vector<float>& p, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  std::vector<float> rows(p.size()), out(p.size());
  for (std::size_t y = 0; y < h; ++y)
    plain_sliding_mean(w, r, [&](std::int64_t k) { return p[y * w + k]; },
                       [&](std::int64_t j, float v) { rows[y * w + j] = v; });
  for (std::size_t x = 0; x < w; ++x)
    plain_sliding_mean(h, r, [&](std::int64_t k) { return rows[k * w + x]; },
                       [&](std::int64_t j, float v) { out[j * w + x] = v; });
  return out;
}

// Comparing bits is stricter than comparing floats, for which 0 and -0 are equal.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), [](float f) { return std::bit_cast<std::uint32_t>(f); });
  return out;
}

TEST(Dehaze, WindowFiltersGiveThePlainFiltersBits) {
  struct Case {
    // Includes a single row, a single column and, with 7 x 5 at radius 5, a window of 11 that is
    // wider than both sides.
    std::uint32_t w, h, r;
  } cases[] = {{9, 1, 1}, {1, 9, 2}, {7, 5, 5}, {17, 13, 3}, {40, 35, 12}, {256, 171, 5}, {256, 171, 12}, {90, 61, 20}};
  for (const Case& c : cases) {
    std::vector<float> p(std::size_t{c.w} * c.h);
    for (std::size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<float>(lx_core::random::mix32(static_cast<std::uint32_t>(i)) % 97) / 89.0f;
    for (std::size_t i = 0; i < p.size(); i += 11) p[i] = 0.0f;  // ties at the least value
    for (const bool baseline : {false, true}) {
      // Switched back at the end of each round. The checks between are EXPECT, since a failing
      // ASSERT would return with the setting still on.
      simd::force_baseline(baseline);
      const auto where = ::testing::Message() << c.w << "x" << c.h << " r " << c.r << (baseline ? " baseline" : "");
      EXPECT_EQ(bits_of(min_box(p, c.w, c.h, c.r)), bits_of(plain_min(p, c.w, c.h, c.r))) << where;
      EXPECT_EQ(bits_of(box_blur(p, c.w, c.h, c.r)), bits_of(plain_mean(p, c.w, c.h, c.r))) << where;
      simd::force_baseline(false);
    }
  }
}

// Dehaze as plainly as it can be written, pixel by pixel.
RgbImage plain_dehaze(RgbImage f, float amount) {
  const std::uint32_t w = f.width, h = f.height;
  // Written as a negated >= so that a NaN amount also returns the frame unchanged.
  if (!(std::fabs(amount) >= 0.01f) || w < 8 || h < 8) return f;
  const auto& lin = engine::decode_table();
  const Grid g = grid_for(w, h);
  std::vector<float> luma(f.pixel_count());
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const std::uint8_t* p = f.data.data() + 3 * i;
    luma[i] = 0.2126f * lin[p[0]] + 0.7152f * lin[p[1]] + 0.0722f * lin[p[2]];
  }
  const std::size_t cells = std::size_t{g.pw} * g.ph;
  // The least channel over airlight ratio in each cell, then the least over the window around it.
  // It is used twice: with an airlight of 1 to find the haziest cells, then with the airlight
  // chosen from them.
  const auto dark = [&](const std::array<float, 3>& a) {
    std::vector<float> d(cells, std::numeric_limits<float>::infinity());
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = f.at(x, y);
        // With cells of 2 pixels in a grid 385 wide, pixel (768, 3) falls in column 384 of row 1,
        // which is index 769.
        float& c = d[(y / g.b) * std::size_t{g.pw} + x / g.b];
        c = std::min(c, std::min({lin[p[0]] / a[0], lin[p[1]] / a[1], lin[p[2]] / a[2]}));
      }
    return plain_min(d, g.pw, g.ph, g.r);
  };
  const auto mean = [&](unsigned channels, auto value) {
    std::vector<double> sum(cells * channels);
    std::vector<double> count(cells);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t cell = (y / g.b) * std::size_t{g.pw} + x / g.b;
        for (unsigned c = 0; c < channels; ++c) sum[cell * channels + c] += value(x, y, c);
        // Cells at the right and bottom edges can hold fewer pixels, so each mean divides by its
        // own count and not by b squared.
        count[cell] += 1.0;
      }
    std::vector<float> out(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(sum[i] / count[i / channels]);
    return out;
  };
  const auto mean_rgb = mean(3, [&](std::uint32_t x, std::uint32_t y, unsigned c) { return lin[f.at(x, y)[c]]; });
  const auto a = airlight(dark({1.0f, 1.0f, 1.0f}), mean_rgb);
  const auto d = dark(a);
  const auto in = mean(1, [&](std::uint32_t x, std::uint32_t y, unsigned) { return luma[std::size_t{y} * w + x]; });
  std::vector<float> p(cells), ip(cells), ii(cells), alpha(cells), beta(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    // A cell brighter than the airlight has a ratio above 1: 1.25 would give -0.25, which becomes
    // 0.
    p[i] = num::clamp(1.0f - d[i], 0.0f, 1.0f);
    ip[i] = in[i] * p[i];
    ii[i] = in[i] * in[i];
  }
  const auto blur = [&](const std::vector<float>& v) { return plain_mean(v, g.pw, g.ph, g.filter_r); };
  const auto m_i = blur(in), m_p = blur(p), m_ip = blur(ip), m_ii = blur(ii);
  for (std::size_t i = 0; i < cells; ++i) {
    // A guided filter: the covariance of luma and p over the variance of luma. The 0.001 keeps the
    // divisor from vanishing where luma is flat; there alpha is about 0 and beta is the local mean
    // of p.
    alpha[i] = (m_ip[i] - m_i[i] * m_p[i]) / (m_ii[i] - m_i[i] * m_i[i] + 0.001f);
    beta[i] = m_p[i] - alpha[i] * m_i[i];
  }
  // A cell lies in many windows, each with its own line, so the lines are averaged before use.
  const auto ma = blur(alpha), mb = blur(beta);
  const float s = num::clamp(amount / 100.0f, -1.0f, 1.0f), c95 = 0.95f * s;
  const auto& table = engine::srgb_table::table();
  const auto place = [&](std::uint32_t v, std::uint32_t last, std::uint32_t& i0, std::uint32_t& i1, float& wt) {
    // Measures from cell centres. With b = 8, pixel 4 lies at 0.0625, between cells 0 and 1. Pixel
    // 0 lies at -0.4375, where both indices clamp to 0 and the weight no longer matters. With b =
    // 1 the weight is 0 and the cell is read as it is.
    const float c = (static_cast<float>(v) + 0.5f) / static_cast<float>(g.b) - 0.5f;
    const float fl = std::floor(c);
    wt = c - fl;
    i0 = static_cast<std::uint32_t>(std::clamp(fl, 0.0f, static_cast<float>(last)));
    i1 = static_cast<std::uint32_t>(std::clamp(fl + 1.0f, 0.0f, static_cast<float>(last)));
  };
  // Pixels are overwritten in place from here on, which works because the luma, airlight and
  // coefficients are already complete.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t x0, x1, y0, y1;
      float wx, wy;
      place(x, g.pw - 1, x0, x1, wx);
      place(y, g.ph - 1, y0, y1, wy);
      const auto read = [&](const std::vector<float>& m) {
        const auto at = [&](std::uint32_t i, std::uint32_t j) { return m[std::size_t{j} * g.pw + i]; };
        return (at(x0, y0) * (1.0f - wx) + at(x1, y0) * wx) * (1.0f - wy) +
               (at(x0, y1) * (1.0f - wx) + at(x1, y1) * wx) * wy;
      };
      const float t = num::clamp(read(ma) * luma[std::size_t{y} * w + x] + read(mb), 0.0f, 1.0f);
      const float haze = 1.0f - t;
      for (int c = 0; c < 3; ++c) {
        std::uint8_t& byte = f.at(x, y)[c];
        const float v = lin[byte];
        // Taking haze out divides the distance from the airlight, with the divisor held at 0.1:
        // full strength and haze 1 would give 0.05, so the gain stops at 10. Putting haze in mixes
        // towards the airlight, at -100 and haze 1 as 0.05 v + 0.95 a.
        const float out = s > 0.0f ? (v - a[c]) / std::max(1.0f - c95 * haze, 0.1f) + a[c]
                                   : v * (1.0f - -c95 * haze) + a[c] * (-c95 * haze);
        byte = num::to_u8(engine::srgb_table::encode_interpolated(table, out) * 255.0f);
      }
    }
  return f;
}

// Frames of one, two, three and eight pixels a cell, a veiled scene, noise
// and patches with bright specks, haze taken out and put in, through the kept estimate as well: the
// bytes of the plain dehaze.
TEST(Dehaze, GivesThePlainDehazeBytes) {
  // 6001 columns at 8 pixels a cell leave a last cell one pixel wide.
  struct Case {
    std::uint32_t w, h;
  } cases[] = {{8, 8}, {37, 23}, {96, 64}, {256, 171}, {900, 240}, {1540, 150}, {6001, 48}};
  for (const Case& c : cases) {
    for (const int kind : {0, 1, 2}) {
      RgbImage src = kind == 0 ? hazy(test::scene(c.w, c.h)) : kind == 1 ? test::noise(c.w, c.h, 9) : test::patches(c.w, c.h, 4);
      // Steps of 7 and 13 bytes are not multiples of 3, so the specks fall on all three channels
      // in turn. In kinds 0 and 1 one speck in seven is black.
      for (std::size_t i = 0; i < src.data.size(); i += kind == 2 ? 7 : 13)
        src.data[i] = static_cast<std::uint8_t>(kind != 2 && i % 7 == 0 ? 0 : 255);
      // Lives for one source frame across all amounts and both instruction sets: empty for the
      // first call, then whatever the call before left in it. In the plain version the amount
      // enters only after the coefficients are done, so one estimate can serve them all.
      std::optional<Estimate> kept;
      for (const float amount : {100.0f, 37.5f, 0.01f, -40.0f, -100.0f}) {
        const RgbImage want = plain_dehaze(src, amount);
        for (const bool baseline : {false, true}) {
          simd::force_baseline(baseline);
          RgbImage f = src, g = src;
          apply(f, amount);
          apply(g, amount, kept);
          simd::force_baseline(false);
          const auto where = ::testing::Message() << c.w << "x" << c.h << " kind " << kind << " at "
                                                  << amount << (baseline ? " baseline" : "");
          EXPECT_EQ(f, want) << where;
          EXPECT_EQ(g, want) << where << " kept";
        }
      }
    }
  }
}

// A wider spread alone could come from any gain in contrast, so the result must also lie nearer
// the clean scene than the veiled one does.
TEST(Dehaze, TakesHazeOutAndPutsItBack) {
  const RgbImage clean = test::scene(160, 120);
  const RgbImage veiled = hazy(clean);
  RgbImage out = veiled, more = clean;
  apply(out, 100.0f);
  apply(more, -100.0f);
  EXPECT_GT(spread(out), 1.3 * spread(veiled));
  EXPECT_LT(test::rmse(out, clean), test::rmse(veiled, clean));
  EXPECT_LT(spread(more), 0.95 * spread(clean));
}

// On a flat frame pixel and airlight agree, so the distance being amplified is about 0 and only
// rounding can move a byte, hence the tolerance of 1.
TEST(Dehaze, FlatFramesStayAndExtremesClip) {
  RgbImage flat = test::constant(64, 48, {150, 150, 150});
  apply(flat, 100.0f);
  for (std::uint8_t v : flat.data) ASSERT_NEAR(v, 150, 1);
  // Black stays black: the haze model pushes it below 0, which encodes as 0.
  RgbImage f = hazy(test::scene(64, 48));
  for (std::uint32_t x = 0; x < 64; ++x) std::fill_n(f.at(x, 20), 3, std::uint8_t{0});
  // For v = 0 the result is a - a / d with a divisor d of at most 1, which cannot exceed 0.
  apply(f, 100.0f);
  for (std::uint32_t x = 0; x < 64; ++x) EXPECT_EQ(f.at(x, 20)[1], 0) << x;
}

// Float sums depend on how they are grouped, so sharing the work between threads must not regroup
// them, or a byte could differ.
TEST(Dehaze, SameBytesForAnyThreadCount) {
  const RgbImage src = hazy(test::scene(900, 300));  // two pixels per cell
  RgbImage many = src, one = src;
  apply(many, 70.0f);
  parallel::with_threads(1, [&] { apply(one, 70.0f); });
  EXPECT_EQ(many, one);
}

}  // namespace
}  // namespace lx_image::dehaze
