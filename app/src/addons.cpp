/*
 * Turns installed add-ons into clothing maps, depth fields and upscalers, and records whether each
 * is switched off as a marker file in its folder. A clothing or depth request checks that switch
 * first, then looks for a map kept in the cache folder, and runs a model only when no usable one
 * is there. Those two models are opened once and shared through locked process-wide slots, and the
 * last depth field stays in memory too. Changing a switch empties these slots, so the next request
 * starts again from disk.
 */
#include "quillmere_lib/addons.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_ml/clothes.hpp"
#include "lx_ml/depth.hpp"

namespace quillmere_lib::addons {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillmere_lib::addons";

// One process-wide slot of a loaded add-on model, under its own lock: the
// model, or the text of a failed open.
template <class Model>
struct Slot {
  std::mutex mutex;
  // Set before the open is attempted, so a model that failed to load is not retried, or logged
  // again, until forget().
  bool tried = false;
  std::shared_ptr<Model> model;
  std::string failure;

  // Drops only the slot's own reference: a caller still holding the shared pointer keeps its model
  // alive until it is done.
  void forget() {
    std::lock_guard lock(mutex);
    tried = false;
    model.reset();
    failure.clear();
  }
};

Slot<const lx_ml::clothes::onnx::ClothingParser> CLOTHING;
Slot<const lx_ml::depth::onnx::DepthModel> DEPTH;

// The depth field asked for last, by cache folder and photo id.
struct LastField {
  // Held only to compare, copy or replace the field, not while a model runs.
  std::mutex mutex;
  fs::path cache_dir;
  std::int64_t photo_id = 0;
  std::optional<lx_image::depth::Field> field;
} LAST_FIELD;

// Scales 16-bit samples to 0..1: 0 gives 0.0, 65535 gives 1.0 and 13107 gives 0.2. Fresh and kept
// maps both pass through here, so a field is the same whether estimated now or read back later.
lx_image::depth::Field field_of(const lx_image::Gray16Image& map) {
  lx_image::depth::Field field{map.width, map.height, std::vector<float>(map.data.size())};
  for (std::size_t i = 0; i < map.data.size(); ++i) field.values[i] = static_cast<float>(map.data[i]) / 65535.0f;
  return field;
}

// Writes `png` whole at `target`, making its folder; the reason on failure.
std::string keep(const fs::path& target, const std::expected<std::vector<std::uint8_t>, std::string>& png) {
  if (!png) return png.error();
  std::error_code ec;
  // The error code is not examined here: if the folder could not be made, the write below fails
  // and supplies the reason.
  fs::create_directories(target.parent_path(), ec);
  auto written = lx_core::pipeline::replace_file(
      target, std::span<const std::byte>(reinterpret_cast<const std::byte*>(png->data()), png->size()));
  return written ? std::string() : written.error().to_string();
}

fs::path marker(const fs::path& data_dir, const lx_ml::addons::Addon& addon) {
  return lx_ml::addons::dir(data_dir, addon) / lx_ml::addons::kOffMarker;
}

lx_core::Result<void> switch_marker(const fs::path& data_dir, const lx_ml::addons::Addon& addon, bool on) {
  const fs::path off = marker(data_dir, addon);
  if (on) {
    // A marker that is already gone counts as success, so switching on twice is harmless.
    if (::unlink(off.c_str()) != 0 && errno != ENOENT) return lx_core::error::fail(lx_core::Error::io_errno(off, errno));
    return {};
  }
  std::error_code ec;
  fs::create_directories(off.parent_path(), ec);
  if (ec) return lx_core::error::fail(lx_core::Error::io(off.parent_path(), ec));
  // Only the file's existence matters, so it is left empty; an existing marker is simply
  // truncated.
  const int fd = ::open(off.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return lx_core::error::fail(lx_core::Error::io_errno(off, errno));
  ::close(fd);
  return {};
}

}  // namespace

// An add-on is on when it is installed and has no marker. The lookup sets the error code for a
// missing marker, which is why an error means on. It does not follow links, so even a dangling
// link at that path switches the add-on off.
bool enabled(const fs::path& data_dir, const lx_ml::addons::Addon& addon) {
  if (!lx_ml::addons::installed(data_dir, addon)) return false;
  std::error_code ec;
  (void)fs::symlink_status(marker(data_dir, addon), ec);
  return static_cast<bool>(ec);  // the marker cannot be looked up: on
}

lx_core::Result<void> set_enabled(const fs::path& data_dir, const lx_ml::addons::Addon& addon, bool on) {
  auto switched = switch_marker(data_dir, addon, on);
  // Runs even when the marker could not be changed, and empties the slots of the other add-ons as
  // well; the cost is one reload each.
  forget_loaded();
  return switched;
}

UpscalerSlot& upscaler_slot() {
  // Built on the first call, which the language makes thread-safe; users must still take the
  // slot's own mutex.
  static UpscalerSlot slot;
  return slot;
}

// Takes the locks one after another, never two at once, so it cannot deadlock with a request that
// holds one of them.
void forget_loaded() {
  CLOTHING.forget();
  {
    UpscalerSlot& upscaler = upscaler_slot();
    std::lock_guard lock(upscaler.mutex);
    upscaler.id.reset();
    upscaler.loaded.reset();
  }
  DEPTH.forget();
  std::lock_guard lock(LAST_FIELD.mutex);
  // Clearing the field is enough: depth_field checks it before comparing the folder and photo id
  // left behind.
  LAST_FIELD.field.reset();
}

std::vector<UpscalerModel> upscalers(const lx_ml::models::Manifest& manifest, const lx_ml::models::ModelRoots& roots,
                                     const fs::path& data_dir, const std::vector<lx_ml::addons::Addon>& table) {
  std::vector<UpscalerModel> out;
  if (const lx_ml::models::ModelEntry* fast = manifest.find("upscaler-fast")) {
    auto found = roots.find_file(fast->file);
    // A fast model that is not on disk is still listed when the manifest has an address to fetch
    // it from; its path is then empty, so callers must check it.
    if (found || !fast->urls.empty()) out.push_back({std::move(found), "upscaler-fast", "Upscaler - fast"});
  }
  if (const lx_ml::addons::Addon* detailed = lx_ml::addons::find(table, "upscaler")) {
    if (enabled(data_dir, *detailed)) {
      out.push_back({lx_ml::addons::installed(data_dir, *detailed), "upscaler", "Upscaler - detailed"});
    }
  }
  return out;
}

std::expected<lx_image::RgbImage, std::string> Upscaler::upscale(const lx_image::RgbImage& frame,
                                                                 const lx_image::upscale::Progress& progress,
                                                                 float factor) const {
  auto out = lx_ml::upscale::tiled(frame, *model_, progress, factor);
  if (!out) return std::unexpected(out.error().to_string());
  return std::move(*out);
}

// Opens the model anew on each call and does not touch upscaler_slot(). The error text is prefixed
// with the model's path.
lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> open_upscaler(const fs::path& model) {
  auto opened = lx_ml::upscale::onnx::Upscaler::open(model);
  if (!opened)
    return lx_core::error::fail(lx_core::Error::message(
        fmt::format("{}: {}", lx_core::paths::display(model), opened.error().to_string())));
  return std::make_shared<const Upscaler>(std::shared_ptr<lx_ml::upscale::TileModel>(std::move(*opened)));
}

namespace {

// The clothing parser of the slot, opened on first use.
std::shared_ptr<const lx_ml::clothes::onnx::ClothingParser> clothing_parser(const fs::path& file) {
  // Held while the model opens, so a second caller waits for the result instead of loading it
  // again. The file matters only on the first attempt; later calls get the slot's content whatever
  // path they pass.
  std::lock_guard lock(CLOTHING.mutex);
  if (!CLOTHING.tried) {
    CLOTHING.tried = true;
    auto opened = lx_ml::clothes::onnx::ClothingParser::open(file);
    if (opened) {
      CLOTHING.model = std::move(*opened);
    } else {
      CLOTHING.failure = opened.error().to_string();
      lx_core::log::warn(kTarget, "the clothing add-on would not load ({}); creases will not be pressed",
                         CLOTHING.failure);
    }
  }
  return CLOTHING.model;
}

}  // namespace

std::optional<lx_image::Mask> clothing_map(const fs::path& data_dir, const std::vector<lx_ml::addons::Addon>& table,
                                           const fs::path& cache_dir, std::int64_t photo_id) {
  const lx_ml::addons::Addon* addon = lx_ml::addons::find(table, "clothing");
  if (!addon || !enabled(data_dir, *addon)) return std::nullopt;
  const fs::path file = lx_ml::addons::installed(data_dir, *addon).value_or(fs::path());
  const fs::path kept = lx_core::pipeline::clothing_path(cache_dir, photo_id);
  // A kept map answers without loading the parser. Its pixels are garment numbers, not shades, so
  // it is kept as PNG, which is lossless.
  if (auto cached = lx_image::decode::decode_file(kept))
    return lx_image::first_channel(lx_image::to_rgb8(*cached));

  auto preview = lx_image::decode::decode_file(lx_core::pipeline::proxy_path(cache_dir, photo_id));
  // Checked before the parser is fetched, so a photo without a readable preview does not cost a
  // model load.
  if (!preview) return std::nullopt;
  const auto parser = clothing_parser(file);
  if (!parser) return std::nullopt;
  auto map = parser->parse(lx_image::to_rgb8(*preview));
  if (!map) {
    lx_core::log::warn(kTarget, "finding the clothes in photo {} failed: {}", photo_id, map.error().to_string());
    return std::nullopt;
  }
  const std::string why = keep(kept, lx_image::encode::png(*map, lx_core::settings::PngCompression::Fast));
  // Failing to keep the map costs only a repeat of the work next time; the caller still gets the
  // result.
  if (!why.empty()) lx_core::log::warn(kTarget, "could not keep the clothing map for photo {}: {}", photo_id, why);
  return std::move(*map);
}

namespace {

// Works like clothing_parser: one attempt under the lock, and null after a failure until the slot
// is forgotten.
std::shared_ptr<const lx_ml::depth::onnx::DepthModel> depth_model(const fs::path& file) {
  std::lock_guard lock(DEPTH.mutex);
  if (!DEPTH.tried) {
    DEPTH.tried = true;
    auto opened = lx_ml::depth::onnx::DepthModel::open(file);
    if (opened) {
      DEPTH.model = std::move(*opened);
    } else {
      DEPTH.failure = opened.error().to_string();
      lx_core::log::warn(kTarget, "the depth add-on would not load ({}); no depth selections", DEPTH.failure);
    }
  }
  return DEPTH.model;
}

}  // namespace

std::optional<lx_image::depth::Field> depth_field(const fs::path& data_dir,
                                                  const std::vector<lx_ml::addons::Addon>& table,
                                                  const fs::path& cache_dir, std::int64_t photo_id,
                                                  const lx_image::RgbImage& frame) {
  const lx_ml::addons::Addon* addon = lx_ml::addons::find(table, "depth");
  if (!addon || !enabled(data_dir, *addon)) return std::nullopt;
  {
    std::lock_guard lock(LAST_FIELD.mutex);
    // Both parts of the key must match, so the same photo id under another cache folder is a miss.
    // The frame is not compared: a remembered or kept field is returned whatever frame is passed.
    if (LAST_FIELD.field && LAST_FIELD.cache_dir == cache_dir && LAST_FIELD.photo_id == photo_id)
      return LAST_FIELD.field;
  }
  const fs::path kept = lx_core::pipeline::depth_path(cache_dir, photo_id);
  std::optional<lx_image::depth::Field> field;
  // A file that decodes to anything but 16-bit grey is treated as absent, and the new estimate is
  // then written over it.
  if (auto cached = lx_image::decode::decode_file(kept); cached && std::holds_alternative<lx_image::Gray16Image>(*cached)) {
    field = field_of(std::get<lx_image::Gray16Image>(*cached));
  } else {
    const auto model = depth_model(lx_ml::addons::installed(data_dir, *addon).value_or(fs::path()));
    if (!model) return std::nullopt;
    auto map = model->estimate(frame);
    if (!map) {
      lx_core::log::warn(kTarget, "finding the depth of photo {} failed: {}", photo_id, map.error().to_string());
      return std::nullopt;
    }
    const std::string why = keep(kept, lx_image::encode::png(*map, lx_core::settings::PngCompression::Fast));
    if (!why.empty()) lx_core::log::warn(kTarget, "could not keep the depth map for photo {}: {}", photo_id, why);
    field = field_of(*map);
  }
  // The lock was released during the estimate, so two threads may have worked at once; the last to
  // arrive here is remembered. Folder, id and field change under one lock, so a reader cannot pair
  // a field with the wrong photo.
  std::lock_guard lock(LAST_FIELD.mutex);
  LAST_FIELD.cache_dir = cache_dir;
  LAST_FIELD.photo_id = photo_id;
  LAST_FIELD.field = field;
  return field;
}

}  // namespace quillmere_lib::addons
