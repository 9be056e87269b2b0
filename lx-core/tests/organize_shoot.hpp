// Synthetic shoots for the organiser's tests and benchmark: frames with
// 512-float embeddings around a scene's direction, capture times, and the
// measures of a well-made frame that each test then spoils as it needs.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lx_core/organize.hpp"

namespace lx_core::organize::testing {

inline constexpr std::size_t kDim = 512;

class Shoot {
 public:
  explicit Shoot(std::uint32_t seed) : rng_(seed) {}

  // A random unit direction: a subject of its own.
  std::vector<float> direction() {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = n(rng_);
    return unit(v);
  }

  // A direction whose cosine with `from` is `cosine`.
  std::vector<float> near(const std::vector<float>& from, float cosine) {
    std::vector<float> other = direction();
    float d = 0.0f;
    for (std::size_t i = 0; i < kDim; ++i) d += other[i] * from[i];
    for (std::size_t i = 0; i < kDim; ++i) other[i] -= d * from[i];
    other = unit(other);
    const float s = std::sqrt(1.0f - cosine * cosine);
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = cosine * from[i] + s * other[i];
    return unit(v);
  }

  // `dir` jittered: σ 0.002 per value keeps frames of one moment at a cosine
  // near 0.999; σ 0.011 gives the looser likeness of one scene (about 0.97).
  std::vector<float> jitter(const std::vector<float>& dir, float sigma) {
    std::normal_distribution<float> n(0.0f, sigma);
    std::vector<float> v(dir);
    for (float& x : v) x += n(rng_);
    return unit(v);
  }

  // A sharp, well-exposed, level frame.
  OrganizeInput frame(std::int64_t id, std::int64_t at, std::vector<float> embedding) const {
    OrganizeInput in;
    in.photo_id = id;
    in.pair_key = "IMG_" + std::to_string(id);
    in.captured_at = at;
    in.pixel_count = 24'000'000u;
    in.embedding = std::move(embedding);
    in.ev100 = 12.0f;
    in.quality.subject_sharpness = 400.0f;
    in.quality.resolved_detail = 600.0f;
    in.quality.focus_on_subject = 1.1f;
    in.quality.clipped_highlights = 0.002f;
    in.quality.tonal_range = 0.9f;
    in.quality.median_luma = 0.42f;
    in.quality.colorfulness = 45.0f;
    in.quality.edge_contact = 0.1f;
    in.quality.blur_direction = 0.2f;
    in.sharpness = 300.0f;
    in.aesthetic = 6.0f;
    in.aesthetic_measured = true;
    return in;
  }

  std::mt19937& rng() { return rng_; }

 private:
  static std::vector<float> unit(std::vector<float> v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    const float k = static_cast<float>(1.0 / std::sqrt(s));
    for (float& x : v) x *= k;
    return v;
  }

  std::mt19937 rng_;
};

// A day of shooting: `photos` frames in scenes of 10 to 80 frames a few
// minutes apart, a quarter of its moments bursts of 3 to 8 frames.
inline std::vector<OrganizeInput> day_of_shooting(std::size_t photos, std::uint32_t seed) {
  Shoot shoot(seed);
  std::vector<OrganizeInput> out;
  out.reserve(photos);
  std::uniform_int_distribution<int> scene_len(10, 80), burst_len(3, 8), pause(8, 90), coin(0, 3);
  std::uniform_real_distribution<float> sharp(150.0f, 600.0f), aesthetic(3.5f, 7.5f);
  std::int64_t t = 1'700'000'000;
  while (out.size() < photos) {
    const std::vector<float> scene = shoot.direction();
    const int len = scene_len(shoot.rng());
    for (int i = 0; i < len && out.size() < photos;) {
      const std::vector<float> moment = shoot.jitter(scene, 0.011f);
      const int burst = coin(shoot.rng()) == 0 ? burst_len(shoot.rng()) : 1;
      for (int b = 0; b < burst && out.size() < photos; ++b, ++i) {
        OrganizeInput in = shoot.frame(static_cast<std::int64_t>(out.size()) + 1, t, shoot.jitter(moment, 0.002f));
        in.quality.subject_sharpness = sharp(shoot.rng());
        in.sharpness = in.quality.subject_sharpness * 0.75f;
        in.aesthetic = aesthetic(shoot.rng());
        out.push_back(std::move(in));
        t += burst > 1 ? 1 : pause(shoot.rng());
      }
      t += pause(shoot.rng());
    }
    t += 1800;  // next location
  }
  return out;
}

}  // namespace lx_core::organize::testing
