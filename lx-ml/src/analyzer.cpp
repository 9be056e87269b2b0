/*
 * Turns one picture into an analysis: embedding, aesthetic score, sharpness, structure, quality
 * and faces with their eye states. Loading gathers the models found in the folders, and the
 * analysis works around those that are absent. One census pass over the full frame supplies the
 * grey image, the fallback embedding and the counts behind the quality measures. A failure to
 * decode or embed ends the analysis, while a failed structure or face model is logged and the rest
 * goes on.
 */
#include "lx_ml/analyzer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_image/decode.hpp"
#include "lx_ml/blur.hpp"
#include "lx_ml/quality.hpp"
#include "lx_ml/resize.hpp"
#include "census.hpp"

namespace lx_ml::analyzer {

namespace fs = std::filesystem;
using lx_core::Result;
using lx_core::error::fail;

namespace {

constexpr std::string_view kTarget = "lx_ml::analyzer";
constexpr std::string_view kAestheticEntry = "laion-aesthetic-vit-b32";
constexpr std::uint32_t kEyesVersion = 1;
constexpr std::uint32_t kClipEmbedVersion = 2;
// Differs from the CLIP version, so that vectors of the two kinds can be told apart.
constexpr std::uint32_t kFallbackEmbedVersion = 0;
constexpr std::uint32_t kStructureVersion = 1;

// The integer luma frame reduced to the grey working size.
lx_image::GrayImage reduced(lx_image::GrayImage grey) {
  const std::uint32_t w = grey.width, h = grey.height;
  const std::uint32_t longer = std::max(w, h);
  const float s = kGreySide / static_cast<float>(longer == 0 ? 1 : longer);
  // Frames are only ever shrunk; one already within the working size comes back as it is.
  if (!(s < 1.0f)) return grey;
  // Truncates, but keeps at least one pixel, so a very long and thin frame does not lose its short
  // side.
  const auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(v) * s), 1);
  };
  return resize::luma(grey, side(w), side(h));
}

}  // namespace

lx_image::GrayImage grey_working_frame(const lx_image::RgbImage& image) {
  lx_image::GrayImage grey;
  // Only the grey frame is wanted here. Taking it from the census gives the same pixels that
  // analyze_frame measures.
  detail::census(image, &grey);
  return reduced(std::move(grey));
}

Result<lx_image::RgbImage> decode_rgb(const fs::path& path) {
  auto decoded = lx_image::decode::decode_file(path);
  if (!decoded)
    return fail(lx_core::Error::message(
        fmt::format("decode {}: {}", lx_core::paths::display(path), decoded.error().to_string())));
  // A frame that is already 8-bit RGB is moved out; the other formats go through a conversion.
  if (auto* rgb = std::get_if<lx_image::RgbImage>(&*decoded)) return std::move(*rgb);
  return lx_image::to_rgb8(*decoded);
}

MlAnalyzer::MlAnalyzer(Models models) : models_(std::move(models)) {}

namespace {

// The learned aesthetic head, when its file is in the folders and reads.
std::optional<aesthetic::AestheticHead> load_aesthetic(const models::ModelRoots& roots) {
  const models::Manifest manifest = models::Manifest::builtin();
  const models::ModelEntry* entry = manifest.find(kAestheticEntry);
  if (!entry) return std::nullopt;
  const auto path = roots.find_file(entry->file);
  std::error_code ec;
  // An absent file is an ordinary case and stays silent; only a file that exists but does not load
  // is worth a warning.
  if (!path || !fs::exists(*path, ec)) return std::nullopt;
  auto head = aesthetic::AestheticHead::load(*path);
  if (!head) {
    lx_core::log::warn(kTarget, "aesthetic head load failed: {}", head.error().to_string());
    return std::nullopt;
  }
  return std::move(*head);
}

const char* yes_no(bool v) { return v ? "yes" : "no"; }

}  // namespace

MlAnalyzer MlAnalyzer::load(const models::ModelRoots& roots) {
  Models models;
  models.embedder = embed::Embedder::load_or_fallback(roots);
  models.aesthetic = load_aesthetic(roots);
  models.faces = faces::onnx::FaceDetector::load(roots);
  // Eyes are read inside face boxes, so without a detector the reader would have no input and is
  // not loaded.
  if (models.faces) models.eyes = eyes::onnx::EyeReader::load(roots);
  models.dino = dino::onnx::DinoEmbedder::load(roots);
  MlAnalyzer analyzer(std::move(models));
  lx_core::log::info(kTarget, "analyzer ready: embedder {}, aesthetic {}, faces {}, eyes {}, structure {} — models at {}",
                     analyzer.using_fallback() ? "FALLBACK (no CLIP)" : "CLIP", yes_no(analyzer.has_aesthetic_head()),
                     yes_no(analyzer.has_face_detector()), yes_no(analyzer.has_eye_reader()),
                     yes_no(analyzer.has_structure_model()), roots.describe());
  return analyzer;
}

std::uint32_t MlAnalyzer::eyes_version() const { return has_eye_reader() ? kEyesVersion : 0; }

Result<lx_core::traits::Analysis> MlAnalyzer::analyze(const fs::path& image) const {
  auto rgb = decode_rgb(image);
  if (!rgb) return fail(std::move(rgb.error()));
  return analyze_frame(*rgb, image);
}

// The path is used only to name the picture in a log message; the pixels come from the frame
// passed in.
Result<lx_core::traits::Analysis> MlAnalyzer::analyze_frame(const lx_image::RgbImage& image,
                                                            const fs::path& path) const {
  lx_core::traits::Analysis a;
  // One pass over the whole frame for every per-pixel count.
  lx_image::GrayImage full_grey;
  const detail::Census census = detail::census(image, &full_grey);
  if (models_.embedder.is_fallback()) {
    // The fallback vector is derived from the counts already taken, with no second pass over the
    // pixels.
    a.embedding = detail::fallback_from(census);
  } else {
    auto embedding = models_.embedder.embed(image);
    if (!embedding) return fail(embedding.error());
    a.embedding = std::move(*embedding);
  }
  a.embed_version = models_.embedder.is_fallback() ? kFallbackEmbedVersion : kClipEmbedVersion;

  // The full-size grey is given up here; both blur measures below work on the reduced frame.
  const lx_image::GrayImage grey = reduced(std::move(full_grey));
  a.sharpness = blur::sharpness(grey);
  const float resolved = blur::resolved(grey);

  // The head is applied to CLIP embeddings only. The fallback vector comes from pixel counts, so
  // its numbers would mean nothing to weights learned for CLIP, and the classical score steps in,
  // flagged as not measured.
  if (!models_.embedder.is_fallback() && models_.aesthetic) {
    a.aesthetic = models_.aesthetic->score(a.embedding);
    a.aesthetic_measured = true;
  } else {
    a.aesthetic = aesthetic::classical(image);
    a.aesthetic_measured = false;
  }

  if (models_.dino) {
    auto structure = models_.dino->embed(image);
    if (!structure) {
      lx_core::log::warn(kTarget, "structural embedding failed for {}: {}", lx_core::paths::display(path),
                         structure.error().to_string());
    } else if (!structure->empty()) {
      a.structure = std::move(*structure);
      a.structure_version = kStructureVersion;
    }
  }

  std::vector<faces::FaceBox> boxes;
  // Stays true without a detector, and faces is then an empty list. It turns false only when
  // detection fails; faces is then nullopt and the eyes version 0, so the failure is not taken for
  // a picture without faces.
  bool looked = true;
  if (models_.faces) {
    auto found = models_.faces->try_detect(image);
    if (found) {
      boxes = std::move(*found);
    } else {
      lx_core::log::warn(kTarget, "face detection failed: {}", found.error().to_string());
      looked = false;
    }
  }
  a.quality = detail::measure_quality(image, boxes, census);
  // Has to follow the line above, which replaces the whole quality value.
  a.quality.resolved_detail = resolved;
  if (looked) {
    a.faces = face_rects(image, boxes);
    a.eyes_version = eyes_version();
  } else {
    a.faces = std::nullopt;
    a.eyes_version = 0;
  }
  return a;
}

Result<std::optional<std::vector<lx_core::model::FaceRect>>> MlAnalyzer::detect_faces(const fs::path& path) const {
  // Answered before the costly decode. The nullopt means that no detector is loaded, whereas an
  // empty list means that one looked and found nothing.
  if (!models_.faces) return std::nullopt;
  auto rgb = decode_rgb(path);
  if (!rgb) return fail(std::move(rgb.error()));
  auto found = models_.faces->try_detect(*rgb);
  if (!found) return fail(found.error());
  return face_rects(*rgb, *found);
}

std::vector<lx_core::model::FaceRect> MlAnalyzer::face_rects(const lx_image::RgbImage& image,
                                                             std::span<const faces::FaceBox> boxes) const {
  std::vector<lx_core::model::FaceRect> out;
  out.reserve(boxes.size());
  for (const faces::FaceBox& b : boxes) {
    std::optional<lx_core::model::EyeState> eyes;
    // Without a reader the eye state stays nullopt, and the face is still listed.
    if (has_eye_reader()) eyes = models_.eyes->read(image, b);
    out.push_back({b.x, b.y, b.w, b.h, b.score, eyes});
  }
  return out;
}

}  // namespace lx_ml::analyzer
