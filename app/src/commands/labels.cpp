/*
 * Puts labels on photos or takes them off, and keeps the library's bookmark. Both live in the
 * active catalogue, while the labels themselves are defined in the application settings. Changing
 * a label therefore consults the settings first and the catalogue second.
 */
#include "quillmere_lib/commands/labels.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

Reply set_photo_label(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto photo_id = call.arg<std::int64_t>("photoId");
  if (!photo_id) return refuse(photo_id.error());
  auto label_id = call.arg<std::uint32_t>("labelId");
  if (!label_id) return refuse(label_id.error());
  auto on = call.arg<bool>("on");
  if (!on) return refuse(on.error());

  // An assignment of a label the settings no longer define is invisible in
  // every listing; changing it would only make a hidden change.
  const auto labels = lx_core::settings::AppSettings::load().labels;
  // The test applies to switching off as well as on, so an assignment left over from a removed
  // label cannot be cleared through this command. With no labels defined, every id is refused.
  if (std::none_of(labels.begin(), labels.end(), [&](const auto& l) { return l.id == *label_id; }))
    return refuse(fmt::format("no label {}", *label_id));
  if (auto r = (*app)->catalog()->set_photo_label(*photo_id, *label_id, *on); !r) return refuse(err(r.error()));
  return nothing();
}

Reply set_bookmark(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  // The outer result reports an unreadable argument, the inner optional a bookmark without a
  // photo; the latter is no error and is passed on to the catalogue.
  auto photo_id = call.arg<std::optional<std::int64_t>>("photoId");
  if (!photo_id) return refuse(photo_id.error());
  if (auto r = (*app)->catalog()->set_bookmark(*photo_id); !r) return refuse(err(r.error()));
  return nothing();
}

Reply get_bookmark(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto bookmark = (*app)->catalog()->bookmark();
  if (!bookmark) return refuse(err(bookmark.error()));
  return json_reply(*bookmark);
}

}  // namespace quillmere_lib::commands
