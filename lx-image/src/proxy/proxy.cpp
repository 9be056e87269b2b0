#include "lx_image/proxy.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/linear_image.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "../scratch.hpp"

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

namespace {

// The three previews and the statistics of a proxy given a row at a time
// (a reduced decode's rows as they are resampled): the proxy's encoding,
// the mid size's resampling and the statistics each take the row, so the
// proxy is never whole in memory. The same bytes and bits as the whole
// frame's previews: each part is the row form of what make_previews does
// with the frame.
class PreviewRows {
 public:
  explicit PreviewRows(const ProxySettings& settings) : settings_(settings) {}

  void row(std::uint32_t y, const std::uint8_t* row, std::uint32_t width, std::uint32_t height) noexcept {
    try {
      if (y == 0) start(width, height);
      proxy_->add(row);
      if (mid_feed_) {
        if (std::uint8_t* into = mid_feed_->next_row()) {
          std::memcpy(into, row, std::size_t{width} * 3);
          mid_feed_->commit();
        }
      } else {
        std::memcpy(mid_.row(y), row, std::size_t{width} * 3);
      }
      stats_->add(row);
    } catch (...) {
      failed_ = true;  // no exception crosses the decoder
    }
  }

  // The encoded proxy, mid size and thumbnail, and the statistics.
  struct Done {
    Encoded proxy, mid, thumb;
    lx_core::model::PhotoStats stats;
  };
  Done finish() {
    Done d;
    if (failed_ || !proxy_) {
      d.proxy = d.mid = d.thumb = std::unexpected(std::string("jpeg encode failed: out of memory"));
      return d;
    }
    d.proxy = proxy_->finish();
    if (mid_feed_) mid_ = mid_feed_->take();
    d.mid = encode_preview(mid_, kMidQuality);
    d.thumb = encode_preview(resize::to_long_edge(mid_, kThumbLongEdge), kThumbQuality);
    const engine::LinearStats s = stats_->finish();
    d.stats = lx_core::model::PhotoStats{s.p01, s.p50, s.p99, s.mean_rgb};
    return d;
  }

 private:
  void start(std::uint32_t width, std::uint32_t height) {
    proxy_.emplace(width, height, settings_.quality, true);
    // The mid size as resize::to_long_edge makes it of the whole proxy.
    if (kMidLongEdge >= std::max(width, height)) {
      mid_ = RgbImage(width, height);
    } else {
      const resize::Size size = resize::long_edge_size(width, height, kMidLongEdge);
      mid_feed_.emplace(width, height, size.width, size.height);
    }
    stats_.emplace(width, height);
  }

  ProxySettings settings_;
  std::optional<encode::JpegRows> proxy_;
  std::optional<resize::RgbRowFeed> mid_feed_;
  RgbImage mid_;
  std::optional<engine::Rgb8StatsRows> stats_;
  bool failed_ = false;
};

// The previews' files written in order, stopping at the first failure.
lx_core::Result<void> write_previews(const Path& cache, std::int64_t id, const lx_core::traits::ProxyOutcome& built,
                                     const Encoded& proxy, const Encoded& mid, const Encoded& thumb) {
  if (auto r = write_preview(built.proxy_path, proxy); !r) return r;
  if (auto r = write_preview(lx_core::pipeline::mid_path(cache, id), mid); !r) return r;
  return write_preview(built.thumb_path, thumb);
}

}  // namespace

// Previews being made in the process: an ingest makes one per core at once.
std::atomic<unsigned> previews_under_way{0};
// For tests: every preview is made as beside an ingest's others.
std::atomic<bool> as_in_an_ingest{false};

namespace testing {
void in_an_ingest(bool on) noexcept { as_in_an_ingest.store(on, std::memory_order_relaxed); }
}  // namespace testing

lx_core::Result<lx_core::traits::ProxyOutcome> make_previews(std::int64_t id, const decode::OptPath& raw, const decode::OptPath& sibling,
                                     const Path& cache, const ProxySettings& settings,
                                     const decode::DevelopBooking& book) {
  struct UnderWay {
    UnderWay() { previews_under_way.fetch_add(1, std::memory_order_relaxed); }
    ~UnderWay() { previews_under_way.fetch_sub(1, std::memory_order_relaxed); }
  } under_way;
  std::optional<decode::Loaded> loaded;
  // Beside other previews (an ingest's: its photographs start one after
  // another, so counting decodes under way would leave the first ones cut
  // into bands for cores about to be taken) every core is already busy.
  const bool beside = previews_under_way.load(std::memory_order_relaxed) > 1 ||
                      as_in_an_ingest.load(std::memory_order_relaxed);
  if (!raw && sibling) {
    // A JPEG: its previews are made from the rows as they are decoded when
    // the decode hands them on, else from the frame. Beside other previews
    // the decode is not cut into bands, so it hands them on. A turned one's
    // rows are kept as stored (the proxy's size, already reduced): its
    // upright rows are columns of them.
    const std::uint16_t turn = decode::jpeg_orientation(*sibling).value_or(1);
    PreviewRows rows(settings);
    RgbImage kept;
    bool lost = false;
    auto decoded = decode::decode_file_rows(
        *sibling, settings.long_edge,
        [&](std::uint32_t y, const std::uint8_t* row, std::uint32_t w, std::uint32_t h) {
          if (turn == 1) return rows.row(y, row, w, h);
          try {
            if (y == 0) kept = RgbImage(w, h);
            std::memcpy(kept.row(y), row, std::size_t{w} * 3);
          } catch (...) {
            lost = true;  // no exception crosses the decoder
          }
        },
        beside, decode::kPreviewMargin);
    if (!decoded) return lx_core::error::fail(Error::message(decoded.error().to_string()));
    if (lost) return lx_core::error::fail(Error::message("jpeg decode failed: out of memory"));
    if (decoded->rows_to_sink && turn == 1) {
      lx_core::traits::ProxyOutcome built;
      built.width = decoded->stored_width;
      built.height = decoded->stored_height;
      built.orientation = 1;
      built.source_orientation = 1;
      PreviewRows::Done done = rows.finish();
      built.stats = done.stats;
      built.proxy_path = lx_core::pipeline::proxy_path(cache, id);
      built.thumb_path = lx_core::pipeline::thumb_path(cache, id);
      if (auto r = write_previews(cache, id, built, done.proxy, done.mid, done.thumb); !r)
        return lx_core::error::fail(r.error());
      // Beside an ingest's previews, which need no frames, frames kept idle
      // for the next render (the first photographs' before the others got
      // under way) would only add to the ingest's memory.
      if (beside) scratch::release_idle();
      return built;
    }
    if (decoded->rows_to_sink) decoded->frame = std::move(kept);
    decode::Loaded out;
    if (decoded->stored_width != width_of(decoded->frame) || decoded->stored_height != height_of(decoded->frame))
      out.stored_size = std::pair{decoded->stored_width, decoded->stored_height};
    out.image = std::move(decoded->frame);
    out.orientation = turn;
    out.source = decode::LoadSource::Decoded;
    loaded = std::move(out);
  } else {
    auto from = decode::load_for_proxy(raw, sibling, book, settings.long_edge);
    if (!from) return lx_core::error::fail(Error::message(from.error().to_string()));
    loaded = std::move(*from);
  }
  const std::uint16_t source_orientation = loaded->orientation;
  const auto stored = loaded->stored_size;
  const bool turned = decode::is_rotated(source_orientation);
  lx_core::traits::ProxyOutcome built;
  // The photograph's size, upright: after a reduced decode, already the
  // proxy, the stored one.
  built.width = stored ? stored->first : width_of(loaded->image);
  built.height = stored ? stored->second : height_of(loaded->image);
  if (turned) std::swap(built.width, built.height);
  if (loaded->asshot_wb) built.asshot_wb = std::pair{loaded->asshot_wb->temperature, loaded->asshot_wb->tint};
  built.orientation = 1;
  built.source_orientation = source_orientation;
  built.proxy_path = lx_core::pipeline::proxy_path(cache, id);
  built.thumb_path = lx_core::pipeline::thumb_path(cache, id);

  const RgbImage* frame8 = std::get_if<RgbImage>(&loaded->image);
  if (beside && frame8 != nullptr && std::max(frame8->width, frame8->height) <= settings.long_edge) {
    // Already the proxy (a reduced decode, or a frame no larger): beside
    // an ingest's other previews its upright rows go one at a time through
    // what an upright JPEG's rows go through, the same files and
    // statistics without an upright copy of the frame or a split of the
    // work among cores that other photographs keep busy.
    const std::uint32_t width = turned ? frame8->height : frame8->width;
    const std::uint32_t height = turned ? frame8->width : frame8->height;
    PreviewRows rows(settings);
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      decode::upright_row(*frame8, source_orientation, y, row.data());
      rows.row(y, row.data(), width, height);
    }
    loaded.reset();
    PreviewRows::Done done = rows.finish();
    built.stats = done.stats;
    if (auto r = write_previews(cache, id, built, done.proxy, done.mid, done.thumb); !r)
      return lx_core::error::fail(r.error());
    scratch::release_idle();
    return built;
  }

  DynamicImage upright = decode::apply_orientation(std::move(loaded->image), source_orientation);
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

  if (auto r = write_previews(cache, id, built, proxy_bytes, mid_bytes, thumb_bytes); !r)
    return lx_core::error::fail(r.error());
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
