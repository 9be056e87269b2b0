#include "lx_image/proxy.hpp"

#include <span>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/linear_image.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::proxy {
namespace {

using lx_core::error::Error;

std::string show(const Path& p) { return lx_core::text::utf8_lossy(p.native()); }

// Creates every missing folder of `dir` with 0777 before the umask.
lx_core::Result<void> make_dirs(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lx_core::error::fail(Error::io(dir, ec));
  return {};
}

lx_core::Result<std::vector<std::uint8_t>> read_back(const Path& path) {
  auto bytes = lx_core::files::read_file(path);
  if (!bytes) return lx_core::error::fail(std::move(bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

struct Row {
  std::uint32_t long_edge;
  std::uint8_t quality;
  Path (*path)(const Path&, std::int64_t);
  const char* missing;  // the message when the proxy cannot be read
};

lx_core::Result<std::vector<std::uint8_t>> generate_from_proxy(const Path& cache, std::int64_t id, const Row& row) {
  auto proxy = decode::decode_file(lx_core::pipeline::proxy_path(cache, id));
  if (!proxy) {
    const auto* codec = proxy.error().get_if<lx_image::Error::Codec>();
    return lx_core::error::fail(
        Error::message(fmt::format(fmt::runtime(row.missing), codec ? codec->text : proxy.error().to_string())));
  }
  const Path out = row.path(cache, id);
  if (auto saved = save_jpeg(resize::to_long_edge(*proxy, row.long_edge), out, row.quality); !saved)
    return lx_core::error::fail(saved.error());
  return read_back(out);
}

}  // namespace

ProxySettings ProxySettings::clamped(std::uint32_t long_edge, std::uint32_t quality) noexcept {
  return {std::clamp<std::uint32_t>(long_edge, 640, 8192),
          static_cast<std::uint8_t>(std::clamp<std::uint32_t>(quality, 50, 100))};
}

ProxySettings current_settings() {
  // Before the store is initialised load() answers the defaults, 2560 and 90,
  // which are what previews use then.
  const lx_core::settings::AppSettings s = lx_core::settings::AppSettings::load();
  return ProxySettings::clamped(s.proxy_long_edge, s.proxy_quality);
}

namespace {

using Encoded = std::expected<std::vector<std::uint8_t>, std::string>;

Encoded encode_preview(const DynamicImage& frame, std::uint8_t quality) {
  if (const RgbImage* rgb = std::get_if<RgbImage>(&frame)) return encode::encode_jpeg(*rgb, quality, true, false);
  return encode::encode_jpeg(to_rgb8(frame), quality, true, false);
}

// save_jpeg's writing half: the folder first, then the encoder's failure,
// then the file.
lx_core::Result<void> write_preview(const Path& path, const Encoded& bytes) {
  if (path.has_parent_path())
    if (auto made = make_dirs(path.parent_path()); !made) return made;
  if (!bytes) return lx_core::error::fail(Error::message(fmt::format("{} {}", show(path), bytes.error())));
  return lx_core::pipeline::replace_file(path, std::as_bytes(std::span(*bytes)));
}

}  // namespace

lx_core::Result<void> save_jpeg(const DynamicImage& frame, const Path& path, std::uint8_t quality) {
  return write_preview(path, encode_preview(frame, quality));
}

lx_core::Result<lx_core::traits::ProxyOutcome> make_previews(std::int64_t id, const decode::OptPath& raw, const decode::OptPath& sibling,
                                     const Path& cache, const ProxySettings& settings,
                                     const decode::DevelopBooking& book) {
  auto loaded = decode::load_for_proxy(raw, sibling, book, settings.long_edge);
  if (!loaded) return lx_core::error::fail(Error::message(loaded.error().to_string()));
  const std::uint16_t source_orientation = loaded->orientation;
  const auto stored = loaded->stored_size;
  DynamicImage upright = decode::apply_orientation(std::move(loaded->image), source_orientation);
  lx_core::traits::ProxyOutcome built;
  built.width = width_of(upright);
  built.height = height_of(upright);
  if (stored) {
    // A reduced decode, already the proxy: the photograph's size is the
    // stored one.
    built.width = stored->first;
    built.height = stored->second;
    if (decode::is_rotated(source_orientation)) std::swap(built.width, built.height);
  }
  if (loaded->asshot_wb) built.asshot_wb = std::pair{loaded->asshot_wb->temperature, loaded->asshot_wb->tint};
  built.orientation = 1;
  built.source_orientation = source_orientation;

  const DynamicImage proxy = stored ? std::move(upright) : resize::to_long_edge(upright, settings.long_edge);

  // The proxy's encoding, the smaller sizes with theirs and the statistics
  // need only the proxy, so they run side by side; the files are then
  // written in order, stopping at the first failure.
  Encoded proxy_bytes, mid_bytes, thumb_bytes;
  parallel::for_rows(3, parallel::Options{0, parallel::kStripWork}, [&](std::uint32_t t0, std::uint32_t t1) {
    for (std::uint32_t t = t0; t < t1; ++t) {
      if (t == 0) {
        proxy_bytes = encode_preview(proxy, settings.quality);
      } else if (t == 1) {
        const DynamicImage mid = resize::to_long_edge(proxy, kMidLongEdge);
        mid_bytes = encode_preview(mid, kMidQuality);
        thumb_bytes = encode_preview(resize::to_long_edge(mid, kThumbLongEdge), kThumbQuality);
      } else {
        const RgbImage* proxy8 = std::get_if<RgbImage>(&proxy);
        const engine::LinearStats s = proxy8 != nullptr ? engine::LinearImage::stats_of_rgb8(*proxy8)
                                                        : engine::LinearImage::stats_of_rgb8(to_rgb8(proxy));
        built.stats = lx_core::model::PhotoStats{s.p01, s.p50, s.p99, s.mean_rgb};
      }
    }
  });

  built.proxy_path = lx_core::pipeline::proxy_path(cache, id);
  built.thumb_path = lx_core::pipeline::thumb_path(cache, id);
  if (auto r = write_preview(built.proxy_path, proxy_bytes); !r) return lx_core::error::fail(r.error());
  if (auto r = write_preview(lx_core::pipeline::mid_path(cache, id), mid_bytes); !r)
    return lx_core::error::fail(r.error());
  if (auto r = write_preview(built.thumb_path, thumb_bytes); !r) return lx_core::error::fail(r.error());
  return built;
}

lx_core::Result<std::vector<std::uint8_t>> rebuild_from_original(std::int64_t id, const decode::OptPath& raw,
                                                                 const decode::OptPath& sibling, const Path& cache) {
  auto built = make_previews(id, raw, sibling, cache, current_settings());
  if (!built) return lx_core::error::fail(built.error());
  return read_back(built->proxy_path);
}

lx_core::Result<lx_core::traits::ProxyOutcome> ImageProxySource::make_proxy(std::int64_t photo_id,
                                                                             const decode::OptPath& raw,
                                                                             const decode::OptPath& jpeg,
                                                                             const Path& cache_dir) const {
  return make_previews(photo_id, raw, jpeg, cache_dir, current_settings(), book_);
}

lx_core::Result<std::vector<std::uint8_t>> generate_mid_from_proxy(const Path& cache, std::int64_t id) {
  return generate_from_proxy(cache, id, Row{kMidLongEdge, kMidQuality, lx_core::pipeline::mid_path, "proxy missing for mid: {}"});
}

lx_core::Result<std::vector<std::uint8_t>> generate_thumb_from_proxy(const Path& cache, std::int64_t id) {
  return generate_from_proxy(cache, id, Row{kThumbLongEdge, kThumbQuality, lx_core::pipeline::thumb_path, "proxy missing for thumb: {}"});
}

}  // namespace lx_image::proxy
