// The three preview files of every photograph, all upright JPEGs with full
// chroma in the library's cache folder: the proxy (the reduced working copy,
// long edge from the settings), the mid-size preview (640) and the thumbnail
// (320), plus the proxy's tone statistics.
//
// Files are written to a temporary name beside their final one and renamed
// into place, so a reader (the viewer, the grid) never sees half a file.
// Calls keep no state; calls for different photos touch different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/traits.hpp"
#include "lx_core/traits/proxy_source.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/image.hpp"

namespace lx_image::proxy {

using Path = std::filesystem::path;

inline constexpr std::uint32_t kMidLongEdge = 640;
inline constexpr std::uint8_t kMidQuality = 85;
inline constexpr std::uint32_t kThumbLongEdge = 320;
inline constexpr std::uint8_t kThumbQuality = 82;

// The proxy's size and quality. The defaults are those used while the
// settings store is not initialised.
struct ProxySettings {
  std::uint32_t long_edge = 2560;
  std::uint8_t quality = 90;
  // The settings' values clamped to 640 ... 8192 and 50 ... 100.
  static ProxySettings clamped(std::uint32_t long_edge, std::uint32_t quality) noexcept;
  bool operator==(const ProxySettings&) const = default;
};

// The proxy settings of the settings store (its defaults, 2560 and 90,
// while the store is not initialised), clamped.
ProxySettings current_settings();

// Loads for previews, turns upright, writes proxy, mid-size and thumbnail in
// that order (stopping at the first failure) and measures the proxy.
// A RAW developed for want of a usable embedded preview or sibling is
// booked through `book` first (when given).
lx_core::Result<lx_core::traits::ProxyOutcome> make_previews(std::int64_t id, const decode::OptPath& raw, const decode::OptPath& sibling,
                                     const Path& cache, const ProxySettings& settings,
                                     const decode::DevelopBooking& book = {});

// make_previews with the current settings, then the new proxy file's bytes.
lx_core::Result<std::vector<std::uint8_t>> rebuild_from_original(std::int64_t id, const decode::OptPath& raw,
                                                                 const decode::OptPath& sibling, const Path& cache);

// The image library's preview maker for the pipeline: make_previews with the
// current settings, booking every RAW development through `book`. No other
// state; one instance serves every thread.
class ImageProxySource final : public lx_core::traits::ProxySource {
 public:
  explicit ImageProxySource(decode::DevelopBooking book = {}) : book_(std::move(book)) {}
  lx_core::Result<lx_core::traits::ProxyOutcome> make_proxy(std::int64_t photo_id, const decode::OptPath& raw,
                                                            const decode::OptPath& jpeg,
                                                            const Path& cache_dir) const override;

 private:
  decode::DevelopBooking book_;
};

namespace testing {
// Every preview is made as beside an ingest's others, from rows one at a
// time (false: only then).
void in_an_ingest(bool on) noexcept;
}  // namespace testing

// The mid-size or thumbnail file made again from the proxy; the bytes written.
lx_core::Result<std::vector<std::uint8_t>> generate_mid_from_proxy(const Path& cache, std::int64_t id);
lx_core::Result<std::vector<std::uint8_t>> generate_thumb_from_proxy(const Path& cache, std::int64_t id);

// The frame as a 4:4:4 JPEG at `path`, parent folders created, written
// through a temporary file renamed into place.
lx_core::Result<void> save_jpeg(const DynamicImage& frame, const Path& path, std::uint8_t quality);

}  // namespace lx_image::proxy
