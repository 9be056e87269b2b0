// The YOND denoiser: noise-level-aware denoising in a variance-stabilised
// domain, on the planes of one frame (the four colour planes of a sensor
// mosaic, or the three planes of a rendered frame).
//
// A run fits the frame's noise model (noise.hpp), checks that the transform
// really reaches unit variance (and corrects the model when not), maps the
// planes into the stabilised domain, removes noise there with a pluggable
// stage, hands back structure the stage took away with the noise, and maps
// back. A pilot pass with the classical stage refits the model from what it
// removed; the final pass uses the refined model when the refit agrees with
// the first one within a factor, else the first model.
//
// The classical stage shrinks a starlet (a trous B3-spline wavelet) of each
// component with a non-negative garrote on its local energy. Before the
// stage sees them the planes are coupled: a mean-colour basis for a Bayer
// mosaic, a fixed opponent basis for RGB; the first, luminance-like
// component is shrunk at the base strength and the others 2.6 times harder.
//
// Nothing here fails: a frame too small or too clean comes back unchanged
// with no report; a network that fails is replaced by the classical stage
// with a warning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_image/noise.hpp"

namespace lx_image::yond {

// A denoise stage of the stabilised domain: a new plane of the input's size.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual noise::Plane denoise(const noise::Plane& plane, float strength) const = 0;
};

// The classical stage: starlet shrinkage over `scales` scales (at most 6
// are used) with overall gain k. A plain value; it owns nothing.
class Starlet final : public Stage {
 public:
  Starlet(std::size_t scales, float k) noexcept : scales(scales), k(k) {}
  noise::Plane denoise(const noise::Plane& plane, float strength) const override;

  std::size_t scales;
  float k;
};

// The optional learned stage. Four-plane sets arrive in row-major order of
// the 2 x 2 cell; the result must hold as many planes of the same sizes.
class Network {
 public:
  virtual ~Network() = default;
  virtual std::expected<std::vector<noise::Plane>, std::string> denoise(std::span<const noise::Plane> planes,
                                                                        float sigma, float black, float white) = 0;
};

// How the planes of a frame are combined before the stage sees them.
struct Coupling {
  enum class Form : std::uint8_t { Independent, Bayer, Rgb };
  Form form = Form::Independent;
  // Bayer: which positions of the 2 x 2 cell are green (index 2 x column
  // parity + row parity) and the orthonormal basis rows u0 ... u3.
  std::array<bool, 4> greens{};
  std::array<std::array<float, 4>, 4> basis{};

  static Coupling independent() noexcept { return {}; }
  static Coupling rgb() noexcept { return {Form::Rgb, {}, {}}; }
  // The Bayer form over these planes (u0 along their mean colour), or the
  // independent form when it cannot be built.
  static Coupling for_bayer(std::array<bool, 4> greens, std::span<const noise::Plane> planes);
};

// What runs in the stabilised domain: the classical stage alone, or a
// network (at the edit's denoise strength, percent) with the classical
// stage as its fall-back. Both are borrowed for the call.
struct Denoiser {
  const Stage* stage = nullptr;
  Network* network = nullptr;
  float strength = 0.0f;

  static Denoiser classical(const Stage& stage) noexcept { return {&stage, nullptr, 0.0f}; }
  static Denoiser with_network(float strength, Network& network, const Stage& stage) noexcept {
    return {&stage, &network, strength};
  }
};

// The models a run used: the first fit after its unit-variance check and,
// when the refit was accepted, the refined one.
struct FitReport {
  noise::Nlf first;
  std::optional<noise::Nlf> refined;
  // The model of the final pass.
  const noise::Nlf& used() const noexcept { return refined ? *refined : first; }
};

// Denoises the planes in place; no report (and the planes unchanged) when
// there is no model or the frame is clean enough. detail 0 ... 100 sets how
// much structure comes back.
std::optional<FitReport> denoise_planes(std::vector<noise::Plane>& planes, const Coupling& coupling,
                                        const Denoiser& denoiser, float detail);

// A rendered frame: width x height pixels of three linear floats,
// interleaved. Needs at least 32 x 32 and exactly that many values.
std::optional<FitReport> denoise_rgb(std::span<float> rgb, std::uint32_t width, std::uint32_t height,
                                     const Stage& stage, float detail);

// A sensor mosaic (linear, black 0, white 1), width x height values; top
// and left place it on the sensor (only parities matter) and `greens` marks
// the green positions of the 2 x 2 cell by sensor parity (2 x column parity
// + row parity). Needs at least 32 x 32. A last odd row or column stays.
std::optional<FitReport> denoise_bayer(std::span<float> mosaic, std::size_t width, std::size_t height,
                                       std::size_t top, float detail, std::size_t left, std::array<bool, 4> greens,
                                       const Denoiser& denoiser);

// ---- the pieces (shared with the tests) --------------------------------------

// The coupled shrinkage: components of the coupling, each through the stage
// at strength weight x 1.03 (1 for the first, 2.6 for the others), and back.
std::vector<noise::Plane> shrink_coupled(std::span<const noise::Plane> planes, const Coupling& coupling,
                                         const Stage& stage);
// The non-negative garrote on the 5 x 5 local energy (edges repeated): each
// value d becomes d (1 - T^2 / E) where that is positive, else 0.
void garrote(std::vector<float>& detail, std::size_t width, std::size_t height, float threshold);
// The model scaled so that its transform reaches unit variance on `planes`
// (unchanged when it already does within 1/1.35 ... 1.35).
noise::Nlf checked_against_the_frame(std::span<const noise::Plane> planes, const noise::Nlf& model);
// The correction for a measured stabilised level: none within 1/1.35 ...
// 1.35, else both terms times the level squared (the level taken within
// 0.1 ... 2).
std::optional<noise::Nlf> corrected(const noise::Nlf& model, float level) noexcept;
// Whether a refit's mid-grey noise level may replace the first fit's: both
// positive and level1 / level0 within [0.45, 2.2).
bool refit_accepted(float level0, float level1) noexcept;
// The four planes of a mosaic, each floor(w / 2) x floor(h / 2): plane
// 2 x ((left + column) & 1) + ((top + row) & 1) takes the values of that
// sensor parity; and back (a last odd row or column is left alone).
std::vector<noise::Plane> split_bayer(std::span<const float> mosaic, std::size_t width, std::size_t height,
                                      std::size_t top, std::size_t left);
void merge_bayer(std::span<const noise::Plane> planes, std::span<float> mosaic, std::size_t width,
                 std::size_t height, std::size_t top, std::size_t left);
// The gain of the detail handed back: 0 below 0, else 0.5 ... 1.5.
float detail_gain(float detail) noexcept;

}  // namespace lx_image::yond
