// The "photo" scheme: every picture the page shows.
//
// A request names a route and a photo id ("photo://thumb/12?lib=trip") and
// is answered once, with an image or a failure:
//   200  image/jpeg, Access-Control-Allow-Origin "*", Cache-Control
//        "max-age=31536000, immutable" for the cached previews (thumb, mid,
//        proxy), "no-store" for everything else;
//   404  text/plain, "no-store", the failure's text as the body.
// Requests run on the application state's blocking pool beside the job
// bodies (at most as many at once as it has threads, the rest in arrival
// order), never on the thread that delivered them.
//
// Served: "thumb" (rebuilt from the proxy when missing or when its shape no
// longer matches the photograph), "mid" (rebuilt from the proxy when
// missing) and "proxy" (rebuilt from the source files when missing); the
// rendering routes, each answered from the state's caches when the same
// picture was made before:
//   "preview": the edit (the starting edit without one) developed on the
//     proxy at the edit's camera-look strength; "px" caps the long edge,
//     "clip" paints clipping marks, "base" = 1 develops the starting edit
//     with the photograph's own turns, mirrors and crop (the original, lined
//     up for a split view), "base" = "camera" gives the proxy itself turned,
//     mirrored and cut the same way (the camera's original, lined up);
//     "edit" carries the page's working edit (its JSON text, painted masks
//     left out and taken from the stored edit), shown in place of the
//     stored one while a dial moves; JPEG 92, full chroma;
//   "work": the preview without the crop, for the crop tool;
//   "render": the source file loaded for quality, upright, developed at
//     "px" (0: full size) with the camera look (fitted on the first render
//     that asks for it) and the measured lens correction; JPEG 90. Working
//     memory is booked first. "viewer" = "show" starts a viewer generation
//     when the request arrives; "show" and "ahead" renders of an older
//     generation that have not started answer "superseded by a newer viewer
//     render".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere_lib/shell/shell.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace lx_core::model {
struct EditParams;
}

namespace quillmere_lib::protocol {

inline constexpr std::string_view kImmutable = "max-age=31536000, immutable";
inline constexpr std::string_view kNoStore = "no-store";

// The value of `key` in a query ("px=256&lib=trip"), percent-decoded, "+"
// read as a space; nullopt when the key is absent. The first one wins.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// A text as a query value that query_value reads back as it was: every byte
// but ASCII letters, digits and "-._~" percent-escaped.
std::string query_escaped(std::string_view text);

// Width and height from a JPEG's frame header, reading only its markers;
// nullopt when the bytes are not a JPEG with a frame header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> bytes);

// True when a thumbnail of `thumb` pixels could be the photograph of
// `photo` pixels scaled down (the same orientation and aspect, up to the
// rounding of two resizes). A photograph of unknown size matches anything.
bool same_shape(std::pair<std::uint32_t, std::uint32_t> thumb, std::pair<std::uint32_t, std::uint32_t> photo);

// The key under which a render's denoised frame is cached: SipHash-1-3
// with zero keys over the photo id, the render's long edge, the variant
// (0 the scheme's preview, 1 the full render), the amount when
// `with_amount` is set (callers clear it only for a learned denoiser that
// does not take the strength, whose cached frame is the full-strength
// result), the method (with its detail for "yond") and everything that
// shapes the frame reaching the denoise stage: turns, flips, lens dials,
// crop, retouch spots and their fill mode. The edit is read as rendered.
std::uint64_t denoise_key(std::int64_t photo_id, std::uint32_t long_edge, const lx_core::model::EditParams& edit,
                          bool with_amount, std::uint64_t variant);

// The retouch fill cache's key of the frame reaching the retouch stage:
// photo, the frame's long side, the route (0 preview, 1 full quality) and
// the geometry that shapes the frame: turns, flips, crop and the lens
// dials. The edit is read as rendered.
std::uint64_t retouch_key(std::int64_t photo_id, std::uint32_t long_side, std::uint64_t route,
                          const lx_core::model::EditParams& edit);

// Answers one request on the calling thread. `route` is the URL's host,
// `id` its path without the leading "/", `query` without "?". Never throws.
shell::SchemeResponse answer(state::AppState& state, std::string_view route, std::string_view id,
                             std::string_view query);

// Runs answer() on the state's blocking pool and responds with its result;
// a fault inside answers 404 with its text.
void handle_async(std::shared_ptr<state::AppState> state, shell::SchemeRequest request, shell::Responder respond);

}  // namespace quillmere_lib::protocol
