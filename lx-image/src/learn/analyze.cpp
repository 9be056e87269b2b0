// Loading a pair and turning it into its learning record.
#include "lx_image/learn/analyze.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/engine/linear_image.hpp"
#include "lx_image/learn/geometry.hpp"

namespace lx_image::learn {

namespace {

// Prepares one source and finished photo pair and turns it into the record that learning keeps.
// load_pair decodes both files into upright 8-bit frames and, for developed sources, solves a
// camera look from the sibling JPEG or the embedded preview. analyze then compares the frame sizes
// to choose between full frame, crop and mismatch, fits an edit on the matching part of the
// source, and fills the record. Decoding failures come back as errors from load_pair, while a pair
// that decodes but matches badly still yields a record, marked as rejected.
constexpr std::string_view kTarget = "lx_image::learn";

// A decoded image file turned upright by its own EXIF orientation.
Result<RgbImage> upright_file(const std::filesystem::path& path) {
  auto decoded = decode::decode_file(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // A missing orientation counts as 1, the EXIF value for an image stored upright.
  return to_rgb8(decode::apply_orientation(std::move(*decoded), decode::jpeg_orientation(path).value_or(1)));
}

std::string path_text(const std::filesystem::path& p) { return lx_core::text::utf8_lossy(p.native()); }

}  // namespace

// Only a failure to decode the source or the finished file ends the load. Trouble with the sibling
// or the embedded preview is logged and costs at most the camera look.
Result<LoadedPair> load_pair(const std::filesystem::path& source, const std::filesystem::path& finished,
                             const std::optional<std::filesystem::path>& sibling) {
  const bool raw = is_raw(source);
  auto loaded = raw ? decode::load_for_render_with(source, std::nullopt, std::nullopt)
                    : decode::load_for_render_with(std::nullopt, source, std::nullopt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  LoadedPair pair;
  pair.source = source;
  pair.finished = finished;
  pair.sibling_jpeg = sibling;
  if (loaded->asshot_wb) pair.asshot_wb = std::array{loaded->asshot_wb->temperature, loaded->asshot_wb->tint};
  pair.source_frame = to_rgb8(decode::apply_orientation(std::move(loaded->image), loaded->orientation));

  if (loaded->source == decode::LoadSource::Developed) {
    std::vector<std::pair<RgbImage, std::string>> renderings;
    if (sibling) {
      if (auto frame = upright_file(*sibling)) {
        renderings.emplace_back(std::move(*frame), path_text(*sibling));
      } else {
        lx_core::log::debug(kTarget, "no camera look from {}: {}", path_text(*sibling), frame.error().to_string());
      }
    }
    // The sibling is already queued, so it is tried before the preview. A call that succeeds
    // without a rendering adds nothing and logs nothing.
    if (auto embedded = decode::camera_rendering(source); !embedded) {
      lx_core::log::debug(kTarget, "no embedded rendering in {}: {}", path_text(source), embedded.error().to_string());
    } else if (*embedded) {
      renderings.emplace_back(to_rgb8(**embedded), "the raw's own preview");
    }
    for (const auto& [frame, name] : renderings) {
      auto fitted = camera_look::with_lens(pair.source_frame, frame, name, false);
      const bool first = !pair.look;
      // The first look stands in until a fit that is not plain replaces it and ends the loop. If
      // both fits are plain, the earlier one's look stays.
      if (first || !fitted.plain) pair.look = std::move(fitted.solved.look);
      if (!fitted.plain) break;
    }
  }

  auto finished_frame = upright_file(finished);
  if (!finished_frame) return std::unexpected(std::move(finished_frame.error()));
  pair.finished_frame = std::move(*finished_frame);
  return pair;
}

// The first reason found is the one kept, and it does not stop the work: the fit and the
// statistics still run, so a rejected record is filled in as well.
PairRecord analyze(const LoadedPair& pair, float baseline, const ElementFinder* finder, const Cancelled& cancelled,
                   const FitOptions& options) {
  const std::uint32_t sw = pair.source_frame.width, sh = pair.source_frame.height;
  const std::uint32_t fw = pair.finished_frame.width, fh = pair.finished_frame.height;
  // A zero, negative or NaN baseline acts as 1 here, while the record keeps the value as passed.
  const float b = baseline > 0.0f ? baseline : 1.0f;
  auto near = [&](std::uint32_t f, std::uint32_t s) {
    const float expected = b * static_cast<float>(s);
    // The tolerance is 0.2 % with a floor of 3 pixels: an expected side of 6000 may be off by 12,
    // one of 1000 by 3.
    return std::fabs(static_cast<float>(f) - expected) <= std::max(0.002f * expected, 3.0f);
  };

  PairRecord r;
  r.source = path_text(pair.source);
  r.finished = path_text(pair.finished);
  if (pair.sibling_jpeg) r.sibling_jpeg = path_text(*pair.sibling_jpeg);
  std::optional<std::string> reason;
  RgbImage to_fit;
  if (near(fw, sw) && near(fh, sh)) {
    r.geometry.verdict = geometry::CropVerdict::FullFrame;
    r.geometry.peak_correlation = geometry::correlate(pair.source_frame, pair.finished_frame);
    if (r.geometry.peak_correlation < kLeastCorrelation)
      reason = fmt::format(
          "the finished file does not look like this frame (gradient correlation {:.2f}) — most likely paired with "
          "the wrong source",
          r.geometry.peak_correlation);
    to_fit = pair.source_frame;
  } else {
    auto back = [&](std::uint32_t f) {
      const float v = std::round(static_cast<float>(f) / b);
      return v <= 0.0f ? 0u : static_cast<std::uint32_t>(v);
    };
    const std::uint32_t cw = back(fw), ch = back(fh);
    // Sides are whole numbers, so the half pixel makes the comparison inclusive: against 4000, a
    // side of 4000 fits and 4001 does not.
    const float swf = static_cast<float>(sw) + 0.5f, shf = static_cast<float>(sh) + 0.5f;
    if (cw >= 1 && ch >= 1 && static_cast<float>(cw) <= swf && static_cast<float>(ch) <= shf) {
      const geometry::Registration found = geometry::register_crop(pair.source_frame, pair.finished_frame, cw, ch);
      const lx_core::model::Crop crop{found.x, found.y, found.w, found.h, found.angle_deg};
      r.geometry.verdict = geometry::CropVerdict::Cropped;
      r.geometry.crop = crop;
      r.geometry.peak_correlation = found.peak;
      if (found.peak < kLeastCorrelation)
        reason = fmt::format("crop position not found (gradient correlation {:.2f})", found.peak);
      to_fit = engine::crop_rotated(pair.source_frame, crop);
    } else if (cw >= 1 && ch >= 1 && static_cast<float>(cw) <= shf && static_cast<float>(ch) <= swf) {
      reason = "finished file only fits the frame transposed - orientation mismatch";
      r.geometry.verdict = geometry::CropVerdict::Cropped;
      to_fit = pair.source_frame;
    } else {
      reason = fmt::format("dimensions {}×{} do not fit inside {}×{}", fw, fh, sw, sh);
      r.geometry.verdict = geometry::CropVerdict::Unresolved;
      to_fit = pair.source_frame;
    }
  }

  std::optional<std::pair<float, float>> wb;
  if (pair.asshot_wb) wb = std::pair{(*pair.asshot_wb)[0], (*pair.asshot_wb)[1]};
  fit::FitResult fitted = fit::fit_traced(to_fit, pair.finished_frame, wb, pair.look ? &*pair.look : nullptr, finder,
                                          cancelled, options);
  float residual = fitted.rmse;
  if (!std::isfinite(residual)) {
    // A degenerate pair: the strict writer and the store refuse numbers
    // that are not finite, so the residual is kept as the largest float.
    if (!reason) reason = fmt::format("no global edit explains this pair (residual {:.1f}/255) — local adjustments, or a "
                                      "different photograph",
                                      residual);
    // Replaced only after the message is formatted, so the text shows the residual as the fit gave
    // it.
    residual = std::numeric_limits<float>::max();
  } else if (!reason && residual > kLargestResidual) {
    reason = fmt::format(
        "no global edit explains this pair (residual {:.1f}/255) — local adjustments, or a different photograph",
        residual);
  }

  r.geometry.source_dims = {sw, sh};
  r.geometry.final_dims = {fw, fh};
  // The floor of 1 prevents division by zero for an empty source frame.
  r.geometry.dim_ratio = {static_cast<float>(fw) / static_cast<float>(std::max(sw, 1u)),
                          static_cast<float>(fh) / static_cast<float>(std::max(sh, 1u))};
  r.geometry.baseline = baseline;
  r.fitted_edit = std::move(fitted.edit);
  // Measured on the pixels that were fitted, so for a registered crop they leave out the rest of
  // the frame.
  r.source_stats = engine::LinearImage::stats_of_rgb8(to_fit);
  r.asshot_wb = pair.asshot_wb;
  r.fit.rmse = residual;
  r.fit.evals = fitted.evals;
  r.fit.rejected = std::move(reason);
  // Read from the record because reason has just been moved from.
  r.fit.reliable = !r.fit.rejected;
  r.fit.fitter_version = kFitterVersion;
  return r;
}

}  // namespace lx_image::learn
