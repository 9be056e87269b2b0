// The shared large photograph (../shared/fixtures/large) and the 24 MP
// camera frame the benchmarks derive from it at run time.
#pragma once

#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"
#include "lx_image/resize.hpp"

namespace bench {

// The file: named by QUILLMERE_FIXTURES, or in a folder "shared" beside one
// of the folders above this program (the clone, or a worktree's parent);
// empty when absent.
inline std::filesystem::path large_photo() {
  namespace fs = std::filesystem;
  const fs::path name = fs::path("large") / "Kleiber_by_Lukas_Baubkus.jpg";
  if (const char* env = std::getenv("QUILLMERE_FIXTURES"); env && fs::is_directory(env)) return fs::path(env) / name;
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec); !ec && p.has_relative_path(); p = p.parent_path())
    if (fs::exists(p / "shared" / "fixtures" / name)) return p / "shared" / "fixtures" / name;
  return {};
}

// A camera's 24 MP frame: the photograph cropped to 3:2 and resized to
// 6000 x 4000, with grain of `grain` levels (0: none) so that it is not
// unrealistically smooth. Nothing when the photograph is absent.
inline std::optional<lx_image::RgbImage> camera_frame_24mp(float grain = 0.0f) {
  const std::filesystem::path file = large_photo();
  if (file.empty()) return std::nullopt;
  auto decoded = lx_image::decode::decode_file(file);
  if (!decoded) return std::nullopt;
  const lx_image::RgbImage full = lx_image::to_rgb8(*decoded);
  const std::uint32_t cw = std::min(full.width, full.height * 3 / 2), ch = cw * 2 / 3;
  lx_image::RgbImage crop(cw, ch);
  for (std::uint32_t y = 0; y < ch; ++y)
    std::memcpy(crop.at(0, y), full.at((full.width - cw) / 2, (full.height - ch) / 2 + y), std::size_t{cw} * 3);
  lx_image::RgbImage camera = lx_image::resize::resample(crop, 6000, 4000, lx_image::resize::Filter::Triangle);
  if (grain > 0.0f) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, grain);
    for (auto& v : camera.data) v = static_cast<std::uint8_t>(std::clamp(v + noise(rng) + 0.5f, 0.0f, 255.0f));
  }
  return camera;
}

// The 24 MP frame with mild grain as a camera writes it (JPEG quality 92,
// chroma halved both ways) at `path`, made once and kept; false when the
// photograph is absent.
inline bool camera_jpeg_24mp(const std::filesystem::path& path) {
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
  const auto frame = camera_frame_24mp(2.0f);
  if (!frame) return false;
  const auto bytes = lx_image::encode::encode_jpeg(*frame, 92, false, false);
  if (!bytes) return false;
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path part = path.string() + ".part";  // a run stopped midway leaves no short file
  std::ofstream(part, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  return !ec;
}

}  // namespace bench
