#include "quillmere_lib/protocol.hpp"

#include <charconv>
#include <cstdlib>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/panic.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/state/proxy.hpp"
#include "routes.hpp"

namespace quillmere_lib::protocol {
namespace {

namespace fs = std::filesystem;
using lx_core::Result;

constexpr std::string_view kTarget = "quillmere_lib::protocol";
constexpr std::string_view kJpeg = "image/jpeg";

struct Failure {
  std::string text;
};

using routes::failure;

shell::SchemeResponse cached_image(std::string bytes) { return routes::lasting_image(std::move(bytes), kJpeg); }

// A cached file's bytes; nullopt when it is missing, unreadable or empty
// (the caller makes it again either way).
std::optional<std::string> cached_bytes(const fs::path& path) {
  auto bytes = lx_core::files::read_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(const std::string& bytes) {
  return jpeg_size(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, Failure> proxy_bytes(const state::ActiveLibrary& library,
                                                const lx_core::model::Photo& photo) {
  const fs::path path = lx_core::pipeline::proxy_path(library.cache_dir, photo.id);
  if (auto bytes = cached_bytes(path)) return std::move(*bytes);
  lx_core::log::info(kTarget, "cached proxy {} is missing; rebuilding it", path.string());
  if (auto built = state::rebuild_previews(library, photo); !built)
    return std::unexpected(Failure{built.error().to_string()});
  if (auto bytes = cached_bytes(path)) return std::move(*bytes);
  return std::unexpected(Failure{fmt::format("proxy of photo {} could not be read back", photo.id)});
}

// The thumbnail or mid-size file, made again from the proxy when it is
// missing or (for the thumbnail) of another shape than the photograph. A
// missing proxy is rebuilt from the source first.
std::expected<std::string, Failure> small_preview(const state::ActiveLibrary& library,
                                                  const lx_core::model::Photo& photo, bool thumb) {
  const fs::path path = thumb ? lx_core::pipeline::thumb_path(library.cache_dir, photo.id)
                              : lx_core::pipeline::mid_path(library.cache_dir, photo.id);
  if (auto bytes = cached_bytes(path)) {
    if (!thumb) return std::move(*bytes);
    const auto size = size_of(*bytes);
    if (size && same_shape(*size, {photo.width, photo.height})) return std::move(*bytes);
    lx_core::log::info(kTarget, "cached thumbnail {} is not the shape of its photograph; rebuilding it from the proxy",
                       path.string());
  }
  auto regenerate = [&] {
    return thumb ? lx_image::proxy::generate_thumb_from_proxy(library.cache_dir, photo.id)
                 : lx_image::proxy::generate_mid_from_proxy(library.cache_dir, photo.id);
  };
  auto made = regenerate();
  if (!made) {
    // Without a proxy there is nothing to make it from: the source, then.
    if (!fs::exists(lx_core::pipeline::proxy_path(library.cache_dir, photo.id))) {
      if (auto proxy = proxy_bytes(library, photo); !proxy) return std::unexpected(proxy.error());
      made = regenerate();
    }
    if (!made) return std::unexpected(Failure{made.error().to_string()});
  }
  return as_text(*made);
}

// The cached file of a thumb, mid or proxy request, answered from the
// photograph's shown size alone (read without the catalogue's lock);
// nullopt when anything is missing or wrong, and the caller then takes the
// whole road, which rebuilds what it must and words every failure.
std::optional<std::string> cached_preview(const state::ActiveLibrary& library, std::string_view route,
                                          std::int64_t id) {
  auto size = library.catalog->shown_size(id);
  if (!size || !*size) return std::nullopt;
  const fs::path path = route == "thumb" ? lx_core::pipeline::thumb_path(library.cache_dir, id)
                        : route == "mid" ? lx_core::pipeline::mid_path(library.cache_dir, id)
                                         : lx_core::pipeline::proxy_path(library.cache_dir, id);
  auto bytes = cached_bytes(path);
  if (!bytes) return std::nullopt;
  if (route == "thumb") {
    const auto thumb = size_of(*bytes);
    if (!thumb || !same_shape(*thumb, **size)) return std::nullopt;
  }
  return bytes;
}

// The quality of a thumbnail or mid-size picture scaled for a tile: above
// the cached files' own, so the second encoding adds no visible blocks.
constexpr std::uint8_t kFittedQuality = 90;

// A thumbnail or mid-size picture at the size its tile shows it: the web
// view then draws it pixel for pixel instead of scaling the larger file at
// every paint (and keeps a smaller decoded picture). The cached file is
// decoded reduced as a render's source is (libjpeg's scaled decode while it
// leaves at least twice the tile, then Lanczos): the cached files are
// already sharp, and a scaled decode that left less softened real
// photographs' tiles by up to 2 dB of PSNR. A tile is small work
// and a grid asks for dozens at once, so each is made on the thread that
// asked rather than cut into tasks for the whole pool (a screenful of 64
// then takes 30 ... 45 % less CPU, and comes within a tenth of the time).
// The bytes as they are when they are not larger than `long_edge` (or
// cannot be read: the page's loader then words the failure as for the
// file itself).
std::string fitted(std::string bytes, std::uint32_t long_edge) {
  if (long_edge == 0) return bytes;
  const auto size = size_of(bytes);
  if (!size || std::max(size->first, size->second) <= long_edge) return bytes;
  lx_image::parallel::with_threads(1, [&] {
    auto small = lx_image::decode::decode_bytes_reduced(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                        bytes.size(), long_edge, lx_image::decode::kReducedMargin);
    if (!small) return;
    const auto* rgb = std::get_if<lx_image::RgbImage>(&small->frame);
    if (!rgb) return;
    if (auto encoded = lx_image::encode::encode_jpeg(*rgb, kFittedQuality, true, false)) bytes = as_text(*encoded);
  });
  return bytes;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id < 0) return std::nullopt;
  return id;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

shell::SchemeResponse answer_unguarded(state::AppState& state, std::string_view route, std::string_view id_text,
                                       std::string_view query, std::optional<std::uint64_t> viewer) {
  const std::shared_ptr<const state::ActiveLibrary> library = state.active();
  if (auto lib = query_value(query, "lib"); lib && *lib != library->info.id)
    return failure(fmt::format("library '{}' is not open", lx_core::text::excerpt(*lib)));

  const bool thumb = route == "thumb", mid = route == "mid", proxy = route == "proxy";
  const bool rendered = route == "preview" || route == "work" || route == "render";
  const bool selection = route == "labels" || route == "mask" || route == "garment";
  if (!thumb && !mid && !proxy && !rendered && !selection)
    return failure(fmt::format("no route '{}'", lx_core::text::excerpt(route)));
  // A viewer render that waited while a newer one was asked for is not
  // worth even a catalogue read.
  if (viewer && *viewer != state.images().viewer_generation()) return failure(std::string(routes::kSuperseded));
  const auto id = parse_id(id_text);
  if (!id) return failure(fmt::format("'{}' is not a photo id", lx_core::text::excerpt(id_text)));
  // A tile's picture may ask for its own size ("px", the long edge).
  std::uint32_t fit = 0;
  if (thumb || mid) {
    auto px = routes::size_query(query);
    if (!px) return failure(std::move(px.error()));
    fit = *px;
  }
  if (thumb || mid || proxy) {
    if (auto served = cached_preview(*library, route, *id)) return cached_image(fitted(std::move(*served), fit));
  }
  auto photo = library->catalog->get_photo(*id);
  if (!photo) return failure(photo.error().to_string());
  if (!*photo) return failure(fmt::format("no photo {}", *id));
  if (rendered || selection) {
    const routes::Request request{state, library, std::move(**photo), route, query, viewer};
    if (route == "render") return routes::render(request);
    if (route == "labels") return routes::labels(request);
    if (route == "mask") return routes::mask(request);
    if (route == "garment") return routes::garment(request);
    return routes::preview(request);
  }

  auto bytes = proxy ? proxy_bytes(*library, **photo) : small_preview(*library, **photo, thumb);
  if (!bytes) {
    lx_core::log::debug(kTarget, "{}/{}: {}", route, *id, bytes.error().text);
    return failure(std::move(bytes.error().text));
  }
  return cached_image(fitted(std::move(*bytes), fit));
}

// The viewer generation a request belongs to, decided when it arrives: a
// "show" render starts a new one, an "ahead" render joins the current one.
std::optional<std::uint64_t> viewer_generation_at_arrival(state::AppState& state, std::string_view route,
                                                          std::string_view query) {
  if (route != "render") return std::nullopt;
  const auto viewer = query_value(query, "viewer");
  if (!viewer) return std::nullopt;
  if (*viewer == "show") return state.images().start_viewer_generation();
  if (*viewer == "ahead") return state.images().viewer_generation();
  return std::nullopt;
}

shell::SchemeResponse answer_guarded(state::AppState& state, std::string_view route, std::string_view id,
                                     std::string_view query, std::optional<std::uint64_t> viewer) {
  try {
    return answer_unguarded(state, route, id, query, viewer);
  } catch (...) {
    panic::report(std::current_exception(), "photo");
    return failure(fmt::format("the {} image of {} stopped on an unexpected fault", lx_core::text::excerpt(route),
                               lx_core::text::excerpt(id)));
  }
}

}  // namespace

namespace routes {

std::expected<std::uint32_t, std::string> size_query(std::string_view query) {
  std::uint32_t px = 0;
  if (auto text = query_value(query, "px"); text && !text->empty()) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), px);
    if (ec != std::errc() || end != text->data() + text->size())
      return std::unexpected(fmt::format("'{}' is not a size in pixels", lx_core::text::excerpt(*text)));
  }
  return px;
}

shell::SchemeResponse failure(std::string text) {
  return shell::SchemeResponse{404,
                               "text/plain",
                               {{"Cache-Control", std::string(kNoStore)}, {"Access-Control-Allow-Origin", "*"}},
                               std::move(text)};
}

shell::SchemeResponse lasting_image(std::string bytes, std::string_view content_type) {
  return shell::SchemeResponse{200,
                               std::string(content_type),
                               {{"Cache-Control", std::string(kImmutable)}, {"Access-Control-Allow-Origin", "*"}},
                               std::move(bytes)};
}

shell::SchemeResponse uncached_image(std::string bytes, std::string_view content_type) {
  return shell::SchemeResponse{200,
                               std::string(content_type),
                               {{"Cache-Control", std::string(kNoStore)}, {"Access-Control-Allow-Origin", "*"}},
                               std::move(bytes)};
}

}  // namespace routes

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (percent_decode(name) != key) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string query_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
        b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[i++];
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // end, or scan before any frame
    if (i + 2 > b.size()) return std::nullopt;
    const std::size_t length = (std::size_t{b[i]} << 8) | b[i + 1];
    if (length < 2 || i + length > b.size()) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7) return std::nullopt;
      const std::uint32_t height = (std::uint32_t{b[i + 3]} << 8) | b[i + 4];
      const std::uint32_t width = (std::uint32_t{b[i + 5]} << 8) | b[i + 6];
      if (width == 0 || height == 0) return std::nullopt;
      return std::pair{width, height};
    }
    i += length;
  }
  return std::nullopt;
}

bool same_shape(std::pair<std::uint32_t, std::uint32_t> thumb, std::pair<std::uint32_t, std::uint32_t> photo) {
  const auto [tw, th] = thumb;
  const auto [pw, ph] = photo;
  if (pw == 0 || ph == 0) return true;
  if (tw == 0 || th == 0) return false;
  // tw/th = pw/ph up to one pixel of rounding on each side in each of the
  // two resizes (source to proxy, proxy to thumbnail): |tw·ph − th·pw| is
  // then at most 2·(pw + ph).
  const std::int64_t cross = std::int64_t{tw} * ph - std::int64_t{th} * pw;
  return std::llabs(cross) <= 2 * (std::int64_t{pw} + ph);
}

shell::SchemeResponse answer(state::AppState& state, std::string_view route, std::string_view id,
                             std::string_view query) {
  return answer_guarded(state, route, id, query, viewer_generation_at_arrival(state, route, query));
}

void handle_async(std::shared_ptr<state::AppState> state, shell::SchemeRequest request, shell::Responder respond) {
  auto pool = state->blocking_pool();
  const auto viewer = viewer_generation_at_arrival(*state, request.host, request.query);
  pool->spawn([state = std::move(state), request = std::move(request), respond = std::move(respond), viewer]() mutable {
    std::string_view id = request.path;
    if (id.starts_with('/')) id.remove_prefix(1);
    respond(answer_guarded(*state, request.host, id, request.query, viewer));
  });
}

}  // namespace quillmere_lib::protocol
