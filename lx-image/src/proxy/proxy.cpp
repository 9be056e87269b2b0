#include "lx_image/proxy.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "decode/file_bytes.hpp"
#include "lx_core/text.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/linear_image.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::proxy {
namespace {

using lx_core::error::Error;

std::string show(const Path& p) { return lx_core::text::utf8_lossy(p.native()); }

Path cache_file(const Path& cache, const char* folder, std::int64_t id) {
  return cache / folder / fmt::format("{}.jpg", id);
}

// Creates every missing folder of `dir` with 0777 before the umask.
lx_core::Result<void> make_dirs(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lx_core::error::fail(Error::io(dir, ec));
  return {};
}

// Writes the bytes to a temporary file beside `path` and renames it into
// place: a reader sees the old file or the new one, never a part.
lx_core::Result<void> write_atomically(const Path& path, const std::vector<std::uint8_t>& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  const Path tmp = path.parent_path() /
                   fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return lx_core::error::fail(Error::io_errno(path, errno));
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return lx_core::error::fail(Error::io_errno(path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return lx_core::error::fail(Error::io_errno(path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return lx_core::error::fail(Error::io_errno(path, err));
  }
  return {};
}

lx_core::Result<std::vector<std::uint8_t>> read_back(const Path& path) {
  std::error_code ec;
  auto bytes = decode::detail::read_file(path, ec);
  if (!bytes) return lx_core::error::fail(Error::io(path, ec));
  return std::move(*bytes);
}

struct Row {
  std::uint32_t long_edge;
  std::uint8_t quality;
  const char* folder;
  const char* missing;  // the message when the proxy cannot be read
};

lx_core::Result<std::vector<std::uint8_t>> generate_from_proxy(const Path& cache, std::int64_t id, const Row& row) {
  auto proxy = decode::decode_file(proxy_path(cache, id));
  if (!proxy) {
    const auto* codec = proxy.error().get_if<lx_image::Error::Codec>();
    return lx_core::error::fail(
        Error::message(fmt::format(fmt::runtime(row.missing), codec ? codec->text : proxy.error().to_string())));
  }
  const Path out = cache_file(cache, row.folder, id);
  if (auto saved = save_jpeg(resize::to_long_edge(*proxy, row.long_edge), out, row.quality); !saved)
    return lx_core::error::fail(saved.error());
  return read_back(out);
}

}  // namespace

ProxySettings ProxySettings::clamped(std::uint32_t long_edge, std::uint32_t quality) noexcept {
  return {std::clamp<std::uint32_t>(long_edge, 640, 8192),
          static_cast<std::uint8_t>(std::clamp<std::uint32_t>(quality, 50, 100))};
}

Path proxy_path(const Path& cache, std::int64_t id) { return cache_file(cache, "proxy", id); }
Path mid_path(const Path& cache, std::int64_t id) { return cache_file(cache, "mid", id); }
Path thumb_path(const Path& cache, std::int64_t id) { return cache_file(cache, "thumb", id); }

lx_core::Result<void> save_jpeg(const DynamicImage& frame, const Path& path, std::uint8_t quality) {
  if (path.has_parent_path())
    if (auto made = make_dirs(path.parent_path()); !made) return made;
  const RgbImage* rgb = std::get_if<RgbImage>(&frame);
  RgbImage converted;
  if (rgb == nullptr) {
    converted = to_rgb8(frame);
    rgb = &converted;
  }
  auto bytes = encode::encode_jpeg(*rgb, quality, true, false);
  if (!bytes) return lx_core::error::fail(Error::message(fmt::format("{} {}", show(path), bytes.error())));
  return write_atomically(path, *bytes);
}

lx_core::Result<Built> make_previews(std::int64_t id, const decode::OptPath& raw, const decode::OptPath& sibling,
                                     const Path& cache, const ProxySettings& settings) {
  auto loaded = decode::load_for_proxy(raw, sibling);
  if (!loaded) return lx_core::error::fail(Error::message(loaded.error().to_string()));
  const std::uint16_t source_orientation = loaded->orientation;
  const DynamicImage upright = decode::apply_orientation(std::move(loaded->image), source_orientation);
  Built built;
  built.width = width_of(upright);
  built.height = height_of(upright);
  built.asshot_wb = loaded->asshot_wb;
  built.orientation = 1;
  built.source_orientation = source_orientation;

  const DynamicImage proxy = resize::to_long_edge(upright, settings.long_edge);
  const DynamicImage mid = resize::to_long_edge(proxy, kMidLongEdge);
  const DynamicImage thumb = resize::to_long_edge(mid, kThumbLongEdge);

  const engine::LinearStats s = engine::LinearImage::from_rgb8(to_rgb8(proxy)).stats();
  built.stats = lx_core::model::PhotoStats{s.p01, s.p50, s.p99, s.mean_rgb};

  built.proxy_file = proxy_path(cache, id);
  built.thumb_file = thumb_path(cache, id);
  if (auto r = save_jpeg(proxy, built.proxy_file, settings.quality); !r) return lx_core::error::fail(r.error());
  if (auto r = save_jpeg(mid, mid_path(cache, id), kMidQuality); !r) return lx_core::error::fail(r.error());
  if (auto r = save_jpeg(thumb, built.thumb_file, kThumbQuality); !r) return lx_core::error::fail(r.error());
  return built;
}

lx_core::Result<std::vector<std::uint8_t>> rebuild_from_original(std::int64_t id, const decode::OptPath& raw,
                                                                 const decode::OptPath& sibling, const Path& cache,
                                                                 const ProxySettings& settings) {
  auto built = make_previews(id, raw, sibling, cache, settings);
  if (!built) return lx_core::error::fail(built.error());
  return read_back(built->proxy_file);
}

lx_core::Result<std::vector<std::uint8_t>> generate_mid_from_proxy(const Path& cache, std::int64_t id) {
  return generate_from_proxy(cache, id, Row{kMidLongEdge, kMidQuality, "mid", "proxy missing for mid: {}"});
}

lx_core::Result<std::vector<std::uint8_t>> generate_thumb_from_proxy(const Path& cache, std::int64_t id) {
  return generate_from_proxy(cache, id, Row{kThumbLongEdge, kThumbQuality, "thumb", "proxy missing for thumb: {}"});
}

}  // namespace lx_image::proxy
