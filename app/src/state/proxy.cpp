/*
 * Opens a photograph's proxy as RGB pixels, rebuilding it from the originals when the cached file
 * is missing, unreadable or of another shape. The check before decoding compares only the JPEG's
 * size with the catalog's, and the rebuild both writes the files and updates the catalog.
 * proxy_at_look is a separate step that takes decoded pixels to a weaker camera look.
 */
#include "quillmere_lib/state/proxy.hpp"

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/image_caches.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::error::fail;

constexpr std::string_view kTarget = "quillmere_lib::state";

// Keeps a missing path missing instead of turning it into an empty one.
std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// The proxy decoded, when the file holds a JPEG of the photograph's shape.
std::optional<lx_image::RgbImage> cached_proxy(AppState& state, const fs::path& path,
                                               const lx_core::model::Photo& photo) {
  auto bytes = lx_core::files::read_file(path);
  // A missing or empty file is no error here: nullopt sends open_proxy on to the rebuild.
  if (!bytes || bytes->empty()) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const auto size = protocol::jpeg_size(std::span(data, bytes->size()));
  // The size is compared before the decode, so a file of the wrong shape costs no decoding.
  if (!size || !protocol::same_shape(*size, {photo.width, photo.height})) return std::nullopt;
  // Counts decodes started, including those that then fail. Relaxed order is enough for a plain
  // count that no other data depends on.
  state.images().counters.proxy_decodes.fetch_add(1, std::memory_order_relaxed);
  auto decoded = lx_image::decode::decode_bytes(data, bytes->size());
  if (!decoded) return std::nullopt;
  return lx_image::to_rgb8(*decoded);
}

}  // namespace

lx_core::Result<void> rebuild_previews(const ActiveLibrary& library, const lx_core::model::Photo& photo) {
  const lx_image::proxy::ImageProxySource maker;
  // The catalog is updated only after the files are made; if making them fails, its entry stays as
  // it was.
  auto outcome = maker.make_proxy(photo.id, as_path(photo.raw_path), as_path(photo.jpeg_path), library.cache_dir);
  if (!outcome) return fail(std::move(outcome.error()));
  return library.catalog->update_proxy(photo.id, *outcome);
}

lx_core::Result<lx_image::RgbImage> open_proxy(AppState& state, std::int64_t photo_id) {
  // The active library is taken once, so the photograph's record and the cache folder belong to
  // the same library even if another becomes active meanwhile.
  const auto library = state.active();
  auto photo = library->catalog->get_photo(photo_id);
  if (!photo) return fail(std::move(photo.error()));
  // The outer test was for a failed lookup, this one for an id the catalog does not hold.
  if (!*photo) return fail(Error::message(fmt::format("no photo {}", photo_id)));
  return open_proxy(state, *library, **photo);
}

lx_core::Result<lx_image::RgbImage> open_proxy(AppState& state, const ActiveLibrary& library,
                                               const lx_core::model::Photo& photo) {
  const fs::path path = lx_core::pipeline::proxy_path(library.cache_dir, photo.id);
  if (auto proxy = cached_proxy(state, path, photo)) return std::move(*proxy);
  lx_core::log::info(kTarget, "cached proxy {} is not the photograph the catalog describes; rebuilding it",
                     path.string());
  // One rebuild is tried. From here on a failure to read or decode goes to the caller, and the
  // shape is not compared again.
  if (auto built = rebuild_previews(library, photo); !built) return fail(std::move(built.error()));
  auto bytes = lx_core::files::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  state.images().counters.proxy_decodes.fetch_add(1, std::memory_order_relaxed);
  auto decoded = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (!decoded) return fail(Error(decoded.error()));
  return lx_image::to_rgb8(*decoded);
}

// Works on the pixels it was given and returns them. They come back unchanged at a strength of 100
// or more, at NaN, and when no look is cached for the photograph.
lx_image::RgbImage proxy_at_look(AppState& state, std::int64_t photo_id, lx_image::RgbImage proxy, float strength) {
  if (!(strength < 100.0f)) return proxy;
  const auto kept = state.images().cached_look(photo_id);
  if (!kept.look) return proxy;
  const auto tables = kept.look->undo_to(strength);
  // Each row is written by one worker and the tables are only read, so the bands need no lock.
  lx_image::parallel::for_rows(proxy.height, std::size_t{proxy.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* p = proxy.row(y);
      for (std::uint32_t x = 0; x < proxy.width; ++x, p += 3) {
        // Each channel is looked up by itself: a red byte of 128 becomes tables[0][128], whatever
        // green and blue are.
        p[0] = tables[0][p[0]];
        p[1] = tables[1][p[1]];
        p[2] = tables[2][p[2]];
      }
    }
  });
  return proxy;
}

}  // namespace quillmere_lib::state
