// The edit fit: the global edit that makes this system's rendering of a
// source frame look like the finished picture, found by searches over short
// lists of dials on small copies of both frames.
//
// Determinism: every search is sequential over its candidates and every
// rendering is bit-identical for any thread count, so a fit is too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/image.hpp"

namespace lx_image::learn {

// Where water, earth and air are in a frame; shared by concurrent fits, so
// `find` must accept concurrent calls.
class ElementFinder {
 public:
  struct Found {
    std::optional<Mask> water, earth, air;
  };
  virtual ~ElementFinder() = default;
  virtual Found find(const RgbImage& frame) const = 0;
};

struct FitOptions {
  std::optional<float> fixed_dehaze;  // set and never fitted
  bool pair_grid = true;       // a joint grid over known pairs before each search
  bool veil = true;            // the "veil" stage
  bool swap_order = true;      // also try the tone zones before the end points
  bool polish = true;          // the "polish" stage
  bool clarity_recheck = true; // the "clarity-recheck" stage
  bool polish_pairs = true;    // polish grids only over the colour rows and (ev, dehaze)
  bool fast = false;           // fewer passes, a coarser grid, shorter line searches
};

using Cancelled = std::function<bool()>;

}  // namespace lx_image::learn

namespace lx_image::learn::fit {

using lx_core::model::EditParams;

// One fitted dial.
struct Knob {
  std::string_view name;
  float (*rest)();
  float (*get)(const EditParams&);
  void (*set)(EditParams&, float);
  float lo = 0.0f;
  float hi = 0.0f;
  float span = 1.0f;
  // How hard the tones stage pulls it toward its rest, in units of a
  // dial's pull over its span.
  float prior = 1.0f;
};

// Everything one fit compares against.
struct Problem {
  RgbImage source;                 // at the fit size
  RgbImage finished;               // resized to the source's size
  std::vector<float> target_luma;  // of `finished`, on code values
  std::optional<Mask> water, earth, air;
  const camera_look::LookLut* look = nullptr;
  std::optional<std::pair<float, float>> asshot_wb;
  FitOptions options;
  // Made once by `prepare` for the renderers: the source with the look at
  // that strength, and per pixel of the target its clamped luma and its
  // linear-light term of the luma score.
  std::optional<std::pair<float, RgbImage>> looked;
  std::vector<float> target_clamped;
  std::vector<double> target_linear;

  // The score of `edit`, lower is better: the luma score or the colour
  // residual, plus 0.4 x the pull of each listed knob toward its rest.
  float cost(const EditParams& edit, bool luma, std::span<const Knob> knobs) const;
  // Fills `looked` (with the look at `look_strength`) and the target's terms.
  void prepare(float look_strength);
};

// The problem's source developed with `edit`.
RgbImage render(const Problem& problem, const EditParams& edit);

// Renders and scores of one problem that remember each stage of the last
// rendering (the look, the linear operators, the output tables, dehaze and
// its estimate, clarity and its blur): an evaluation redoes only the
// stages from the first whose input or dials changed, and a stage that
// gives the same bytes as before leaves the later ones valid. Every result
// is byte for byte that of render and Problem::cost. One renderer serves
// one thread; the problem must outlive it and stay unchanged.
class Renderer {
 public:
  explicit Renderer(const Problem& problem);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Valid until the next call.
  const RgbImage& render(const EditParams& edit);
  float cost(const EditParams& edit, bool luma, std::span<const Knob> knobs);

 private:
  struct Stages;
  const Problem& problem_;
  std::unique_ptr<Stages> stages_;
};

// 0.8 x 255 x the linear-light RMS difference + 0.2 x the code-value RMS
// difference; infinity for different sizes, 0 for no samples.
float rmse(const RgbImage& a, const RgbImage& b);

// Improves `edit` in place over `knobs` (a pair grid when the problem asks,
// then coordinate descent with a bracketed line search per knob); the best
// score, which is the score of the edit as left.
float descend(const Problem& problem, EditParams& edit, std::span<const Knob> knobs, bool luma, std::uint8_t pair_mode,
              unsigned passes, std::uint32_t& evals, const Cancelled& cancelled);

struct FitResult {
  EditParams edit;
  float rmse = 0.0f;
  std::uint32_t evals = 0;
  std::vector<std::pair<std::string, std::uint32_t>> trace;  // stage, scores taken
};

FitResult fit_traced(const RgbImage& source, const RgbImage& finished, std::optional<std::pair<float, float>> asshot_wb,
                     const camera_look::LookLut* look, const ElementFinder* finder, const Cancelled& cancelled,
                     const FitOptions& options);

}  // namespace lx_image::learn::fit
