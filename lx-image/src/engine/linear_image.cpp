// LinearImage: conversion from 8-bit sRGB and the preview statistics.
#include "lx_image/engine/linear_image.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::engine {

LinearImage LinearImage::from_rgb8(const RgbImage& frame) {
  LinearImage out;
  out.width = frame.width;
  out.height = frame.height;
  out.data.resize(frame.data.size());
  const auto& lut = decode_table();
  const std::size_t stride = frame.row_stride();
  parallel::for_rows(frame.height, stride, [&](std::uint32_t y0, std::uint32_t y1) {
    const std::uint8_t* src = frame.data.data() + y0 * stride;
    float* dst = out.data.data() + y0 * stride;
    const std::size_t n = (y1 - y0) * stride;
    for (std::size_t i = 0; i < n; ++i) dst[i] = lut[src[i]];
  });
  return out;
}

namespace {

// One pixel of every `step` of n is read, from the first; the statistics of
// what was read. One definition for the float image and for 8-bit frames
// read through the decoding table, whole or a row at a time: the same
// pixels give the same floats, hence the same bits.
std::uint32_t step_for(std::uint32_t n) { return std::max<std::uint32_t>(1, n / 200000); }

void take(const float* p, std::vector<float>& lumas, double* sum) {
  lumas.push_back(luma::rec709(p[0], p[1], p[2]));
  sum[0] += p[0];
  sum[1] += p[1];
  sum[2] += p[2];
}

LinearStats finished(std::vector<float>& lumas, const double* sum) {
  LinearStats s;
  if (lumas.empty()) return s;
  // IEEE total order: -0 before +0, NaNs at the ends by sign. The order is
  // total over the bits, so placing only the three ranks gives the values a
  // full sort would put there.
  const auto before = [](float a, float b) {
    auto key = [](float f) {
      const auto i = std::bit_cast<std::int32_t>(f);
      return i ^ ((i >> 31) & 0x7FFFFFFF);
    };
    return key(a) < key(b);
  };
  const std::size_t m = lumas.size();
  const float last = static_cast<float>(m - 1);
  const auto r01 = static_cast<std::size_t>(0.01f * last);
  const auto r50 = static_cast<std::size_t>(0.5f * last);
  const auto r99 = static_cast<std::size_t>(0.99f * last);
  const auto at = [&](std::size_t r) { return lumas.begin() + static_cast<std::ptrdiff_t>(r); };
  std::nth_element(lumas.begin(), at(r50), lumas.end(), before);
  std::nth_element(lumas.begin(), at(r01), at(r50), before);
  if (r99 > r50) std::nth_element(at(r50 + 1), at(r99), lumas.end(), before);
  s.p01 = lumas[r01];
  s.p50 = lumas[r50];
  s.p99 = lumas[r99];
  for (int c = 0; c < 3; ++c) s.mean_rgb[c] = static_cast<float>(sum[c] / static_cast<double>(m));
  return s;
}

// The statistics of n pixels whose linear R, G, B `read(i, rgb)` gives.
template <class Read>
LinearStats measure(std::uint32_t n, Read&& read) {
  if (n == 0) return {};
  const std::uint32_t step = step_for(n);
  std::vector<float> lumas;
  lumas.reserve(n / step + 1);
  double sum[3] = {0, 0, 0};
  float p[3];
  for (std::uint64_t i = 0; i < n; i += step) {
    read(i, p);
    take(p, lumas, sum);
  }
  return finished(lumas, sum);
}

}  // namespace

LinearStats LinearImage::stats() const {
  const auto n = static_cast<std::uint32_t>(width * height);  // unsigned 32-bit, as the statistics are defined
  if (data.size() < std::size_t{n} * 3) return {};
  return measure(n, [&](std::uint64_t i, float* p) {
    const float* q = data.data() + i * 3;
    p[0] = q[0];
    p[1] = q[1];
    p[2] = q[2];
  });
}

LinearStats LinearImage::stats_of_rgb8(const RgbImage& frame) {
  const std::uint32_t n = frame.width * frame.height;
  if (frame.data.size() < std::size_t{n} * 3) return {};
  const auto& lut = decode_table();
  return measure(n, [&](std::uint64_t i, float* p) {
    const std::uint8_t* q = frame.data.data() + i * 3;
    p[0] = lut[q[0]];
    p[1] = lut[q[1]];
    p[2] = lut[q[2]];
  });
}

Rgb8StatsRows::Rgb8StatsRows(std::uint32_t width, std::uint32_t height)
    : width_(width), n_(width * height), step_(step_for(width * height)) {  // unsigned 32-bit, as stats_of_rgb8's
  if (n_ != 0) lumas_.reserve(n_ / step_ + 1);
}

void Rgb8StatsRows::add(const std::uint8_t* row) {
  const auto& lut = decode_table();
  const std::uint64_t end = std::min<std::uint64_t>(row_start_ + width_, n_);
  float p[3];
  for (; next_ < end; next_ += step_) {
    const std::uint8_t* q = row + (next_ - row_start_) * 3;
    p[0] = lut[q[0]];
    p[1] = lut[q[1]];
    p[2] = lut[q[2]];
    take(p, lumas_, sum_);
  }
  row_start_ += width_;
}

LinearStats Rgb8StatsRows::finish() { return finished(lumas_, sum_); }

}  // namespace lx_image::engine
