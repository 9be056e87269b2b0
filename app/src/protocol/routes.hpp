// The routes of the "photo" scheme, behind answer(): what each route sees
// of its request, and the shapes of its replies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/model/photo.hpp"
#include "quillmere_lib/shell/shell.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::protocol::routes {

struct Request {
  state::AppState& state;
  std::shared_ptr<const state::ActiveLibrary> library;  // taken once for the whole request
  lx_core::model::Photo photo;
  std::string_view route;
  std::string_view query;
  // The viewer generation a "show" or "ahead" render belongs to, taken
  // when the request arrived.
  std::optional<std::uint64_t> viewer;
};

inline constexpr std::string_view kSuperseded = "superseded by a newer viewer render";

// 404 text/plain "no-store" with `text` as the body.
shell::SchemeResponse failure(std::string text);
// 200 with the bytes, "no-store".
shell::SchemeResponse uncached_image(std::string bytes, std::string_view content_type);
// 200 with the bytes, cached for a year.
shell::SchemeResponse lasting_image(std::string bytes, std::string_view content_type);

// The query's "px", the long edge wanted in pixels (0 when it is absent or
// empty); a text that is not a whole number fails with "'{}' is not a size
// in pixels".
std::expected<std::uint32_t, std::string> size_query(std::string_view query);

// "preview" (also "base") and "work".
shell::SchemeResponse preview(const Request& request);
// "render".
shell::SchemeResponse render(const Request& request);
// "labels": the cached label map as a grey PNG.
shell::SchemeResponse labels(const Request& request);
// "mask" and "garment": a selection's coverage as the alpha of a tinted PNG.
shell::SchemeResponse mask(const Request& request);
shell::SchemeResponse garment(const Request& request);

}  // namespace quillmere_lib::protocol::routes
