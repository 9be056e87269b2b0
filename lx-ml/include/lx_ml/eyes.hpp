// Eye state of a detected face: the eye reader chains a 478-point face
// mesh on a square, upright crop of the face and a blendshape network on 146
// of those points. The geometry around the two networks is pure and tested
// on its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/faces.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::eyes {

using Point = faces::Point;

// A rotated square region of the photograph, in its pixels. angle: radians
// in [-pi, pi), turning from +x towards +y (rows grow downwards).
struct Roi {
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float angle = 0.0f;
};

inline constexpr std::size_t MESH_POINTS = 478;
inline constexpr std::uint32_t MESH_SIDE = 256;
// Faces smaller than this on their shorter side (in photograph pixels) are
// not read.
inline constexpr float MIN_FACE_PIXELS = 40.0f;
// A refined mesh whose presence is below this is not a face.
inline constexpr float MIN_PRESENCE = 0.5f;
// The blendshape scores of the left and right eye blink.
inline constexpr std::size_t BLINK_LEFT = 9;
inline constexpr std::size_t BLINK_RIGHT = 10;

// One face-mesh run: 478 points in photograph pixels and the face presence
// (0 to 1).
struct Mesh {
  std::vector<Point> points;
  float presence = 0.0f;
};

// The 146 landmarks the blendshape network takes, in its order.
extern const std::array<std::uint16_t, 146> SUBSET;

// The angle brought into [-pi, pi).
float wrap_angle(float angle) noexcept;

// The region the first mesh run reads for a face box of a W x H photograph:
// centred on the box, 1.5 times its longer side, turned by the roll of the
// line from the first eye to the second. Needs the box's eyes.
Roi first_region(const faces::FaceBox& face, std::uint32_t width, std::uint32_t height);

// The region around a landmark set (at least 264 points; only the first 468
// count): the bounding box's centre, turned by the line from point 33 to
// point 263, 1.5 times the larger extent along and across that line.
Roi roi_from_landmarks(std::span<const Point> points);

// The region cut out as side x side x 3 floats (rows top to bottom, R, G, B
// last, 0 to 1): bilinear samples, up to 4 x 4 per output pixel when the
// region is larger than the output; samples off the photograph are black.
std::vector<float> crop(const lx_image::RgbImage& image, const Roi& region, std::uint32_t side);

// The face mesh's first two outputs mapped back to the photograph: 478
// (x, y, z) triples in crop pixels of a MESH_SIDE crop of `region`, and the
// presence logit. "face mesh gave {} numbers and {} presence values" when
// either is too short.
Result<Mesh> mesh_from_outputs(const Roi& region, std::span<const float> landmarks, std::span<const float> presence);

// The SUBSET points as (x, y, x, y, ...), the blendshape network's input.
std::vector<float> subset_input(std::span<const Point> points);

// The mean lid gap over eye width of both eyes (at least 387 points).
float opening(std::span<const Point> points);

// The mean of the two blink scores; "blendshape model gave {} values" when
// the output is too short to hold them.
Result<float> blink(std::span<const float> scores);

namespace onnx {

// One network of the eye reader: its first input, every output in the
// graph's order, and its session under a lock held for one run.
class Graph {
 public:
  // "eye model has no input" for a graph without one.
  static Result<Graph> from_session(Ort::Session session);

  // Runs the graph on `data` of `shape` (their sizes must agree) and
  // answers every output's values as floats, in the order of outputs();
  // "eye model mutex poisoned" once a run faulted.
  Result<std::vector<std::vector<float>>> run(std::span<const std::int64_t> shape, std::vector<float> data) const;
  const std::vector<std::string>& outputs() const noexcept;

  struct Held;
  explicit Graph(std::unique_ptr<Held> held);
  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;
  ~Graph();

 private:
  std::unique_ptr<Held> held_;
};

// The face mesh and blendshape networks, chained per face.
class EyeReader {
 public:
  // The reader of the manifest's "face-landmarks" and "face-blendshapes"
  // when both files are in the folders and load; null otherwise, saying why
  // (info when absent, a warning when refused).
  static std::shared_ptr<const EyeReader> load(const models::ModelRoots& roots);
  // The same for two graph files; the refusal as an error.
  static Result<std::shared_ptr<const EyeReader>> open(const std::filesystem::path& mesh,
                                                       const std::filesystem::path& blend);

  // One face-mesh run on the region (cut to 256 x 256), its points mapped
  // back to the photograph.
  Result<Mesh> mesh(const lx_image::RgbImage& image, const Roi& region) const;

  // The eye state of one face: none without eye points, under 40 pixels on
  // the face's shorter side, when the refined mesh sees no face (presence
  // below 0.5), or after a failed run (logged as "reading the eyes failed:
  // {}").
  std::optional<lx_core::model::EyeState> read(const lx_image::RgbImage& image, const faces::FaceBox& face) const;

  EyeReader(Graph mesh, Graph blend);

 private:
  Graph mesh_;
  Graph blend_;
};

}  // namespace onnx
}  // namespace lx_ml::eyes
