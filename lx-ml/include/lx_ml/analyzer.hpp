// The photo analyser: what the pipeline's analysis stage measures each
// photograph with, from its proxy preview.
//
// Design note. An analyser is immutable once built: its models are chosen
// when it is loaded and never change; installing a model takes effect when
// the application builds a new analyser and swaps it in. Each model guards
// its own session; the analyser itself holds no lock and no mutable state,
// so any number of threads may analyse with one analyser at once. Every
// model is optional: without CLIP the embedding is the model-free one
// (version 0) and the aesthetic value the classical estimate; without the
// others there is no structure vector, no face and no eye reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/traits.hpp"
#include "lx_core/traits/analyzer.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/aesthetic.hpp"
#include "lx_ml/dino.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/eyes.hpp"
#include "lx_ml/faces.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::analyzer {

// The grey working frame's longer side at most.
inline constexpr float kGreySide = 1024.0f;

// The models an analyser is built from.
struct Models {
  embed::Embedder embedder;
  std::optional<aesthetic::AestheticHead> aesthetic;
  std::shared_ptr<const faces::onnx::FaceDetector> faces;
  std::shared_ptr<const eyes::onnx::EyeReader> eyes;  // only beside a face detector
  std::shared_ptr<const dino::onnx::DinoEmbedder> dino;
};

class MlAnalyzer final : public lx_core::traits::Analyzer {
 public:
  explicit MlAnalyzer(Models models = {});

  // The analyser of the models found in `roots`; whatever is missing or
  // does not load is left out (its loader says why). Never fails; ends by
  // logging what it holds: "analyzer ready: embedder {}, aesthetic {},
  // faces {}, eyes {}, structure {} — models at {}".
  static MlAnalyzer load(const models::ModelRoots& roots);

  // Decodes the image file (its kind found by its content, not its name)
  // and measures it: "decode {path}: {error}" when it cannot be read. When
  // the face detection fails the analysis is kept with its faces not looked
  // for (none, eye version 0), so that they are looked for again.
  lx_core::Result<lx_core::traits::Analysis> analyze(const std::filesystem::path& image) const override;
  // The same for a frame already decoded (`source` names it in warnings).
  lx_core::Result<lx_core::traits::Analysis> analyze_frame(const lx_image::RgbImage& image,
                                                           const std::filesystem::path& source = {}) const;

  std::uint32_t eyes_version() const override;
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> faces(
      const std::filesystem::path& image) const override {
    return detect_faces(image);
  }

  // The faces with their eyes; nullopt, without opening the file, when no
  // face detector is loaded; the detector's error when it fails (a failed
  // detection is not "no face").
  lx_core::Result<std::optional<std::vector<lx_core::model::FaceRect>>> detect_faces(
      const std::filesystem::path& image) const;
  // Detector boxes as face records, with the eyes read when an eye reader
  // is loaded.
  std::vector<lx_core::model::FaceRect> face_rects(const lx_image::RgbImage& image,
                                                   std::span<const faces::FaceBox> boxes) const;

  // What is loaded.
  bool using_fallback() const noexcept { return models_.embedder.is_fallback(); }
  bool has_aesthetic_head() const noexcept { return models_.aesthetic.has_value(); }
  bool has_face_detector() const noexcept { return models_.faces != nullptr; }
  bool has_eye_reader() const noexcept { return models_.faces && models_.eyes; }
  bool has_structure_model() const noexcept { return models_.dino != nullptr; }

 private:
  Models models_;
};

// The grey working frame: integer luma (2126 R + 7152 G + 722 B) / 10000,
// reduced (Lanczos3) so that its longer side is at most 1024 pixels.
lx_image::GrayImage grey_working_frame(const lx_image::RgbImage& image);

// The decoded file as an 8-bit RGB frame; "decode {path}: {error}".
lx_core::Result<lx_image::RgbImage> decode_rgb(const std::filesystem::path& path);

}  // namespace lx_ml::analyzer
