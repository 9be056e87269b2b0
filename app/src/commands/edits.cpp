/*
 * Answers the calls that read, write, delete and restore a photograph's edit, and two that only
 * compute parameters and store nothing. Each handler takes its arguments out of the Call one by
 * one and refuses at the first that does not read, so bad input never reaches the catalog. Both
 * writing paths, set_edit and restore_edit, end in store, which updates the catalog first and the
 * kept pictures' edit second.
 */
#include "quillmere_lib/commands/edits.hpp"

#include "lx_core/catalog.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/state/photo_edit.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
using lx_core::model::Edit;
using lx_core::model::EditParams;
using lx_core::model::EditSource;

// The Edit record as restore_edit takes it: an object, or its four values
// as an array in the object's key order.
std::expected<std::optional<Edit>, std::string> edit_record(Call& call) {
  auto raw = call.arg<std::optional<json::Value>>("edit");
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The outer layer was a failed read; this inner one is an absent edit, which is valid and makes
  // restore_edit delete the stored one.
  if (!*raw) return std::nullopt;
  json::Value value = std::move(**raw);
  // Only an array of exactly four values is rebuilt: [7, p, s, null] becomes photo_id 7, params p,
  // source s, source_key_photo_id null. Anything else goes to from_value as it came.
  if (const json::Value::Array* items = value.if_array(); items && items->size() == 4) {
    static constexpr std::string_view kKeys[] = {"photo_id", "params", "source", "source_key_photo_id"};
    json::Value object = json::Value::Object{};
    for (std::size_t i = 0; i < 4; ++i) object.set(kKeys[i], (*items)[i]);
    // items points into value, so value may be replaced only once the loop has copied all four.
    value = std::move(object);
  }
  auto read = json::from_value<Edit>(value);
  if (!read) {
    return std::unexpected(
        fmt::format("invalid args `edit` for command `{}`: {}", call.command(), read.error().to_string()));
  }
  return std::move(*read);
}

Reply done(const lx_core::Result<void>& written) {
  if (!written) return refuse(err(written.error()));
  return nothing();
}

// Stores the edit and keeps it with the text stored, so the pictures asked
// for next take it without reading that text again.
Reply store(state::AppState& app, Edit edit) {
  // The catalog goes first: if it refuses, the kept edit stays as it was. The params are moved out
  // only after this call has read them.
  auto written = app.catalog()->set_edit(edit);
  if (!written) return refuse(err(written.error()));
  app.images().keep_edit(edit.photo_id, std::move(*written),
                         std::make_shared<const EditParams>(std::move(edit.params)));
  return nothing();
}

}  // namespace

Reply get_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto stored = (*app)->catalog()->get_edit(*id);
  if (!stored) return refuse(err(stored.error()));
  return json_reply(*stored);
}

Reply set_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto params = call.arg<EditParams>("params");
  if (!params) return refuse(params.error());
  return store(**app, Edit{*id, std::move(*params), EditSource::User, std::nullopt});
}

Reply delete_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  return done((*app)->catalog()->delete_edit(*id));
}

Reply restore_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto record = edit_record(call);
  if (!record) return refuse(record.error());
  auto catalog = (*app)->catalog();
  if (!*record) return done(catalog->delete_edit(*id));
  // The record's own photo_id is read but the argument names the photograph.
  Edit edit = std::move(**record);
  edit.photo_id = *id;
  return store(**app, std::move(edit));
}

Reply starting_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  return json_reply(state::starting_edit(lx_core::settings::AppSettings::load()));
}

// Starts from the whole look, puts the target's own geometry back over it, then, unless everything
// is set, lets keeping_handwork_of bring in more of the target's own edit.
Reply look_onto(Call& call) {
  auto look = call.arg<EditParams>("look");
  if (!look) return refuse(look.error());
  auto own = call.arg<std::optional<EditParams>>("own");
  if (!own) return refuse(own.error());
  auto everything = call.arg<bool>("everything");
  if (!everything) return refuse(everything.error());

  EditParams laid = std::move(*look);
  // Crop, quarter turns and mirrors are never taken from another photograph.
  laid.crop = *own ? (*own)->crop : std::nullopt;
  // A look turned once laid onto an own edit turned 3 times keeps 3; with no own edit it becomes
  // 0, and both mirrors become false.
  laid.rotate90 = *own ? (*own)->rotate90 : 0;
  laid.flip_h = *own && (*own)->flip_h;
  laid.flip_v = *own && (*own)->flip_v;
  if (*everything) return json_reply(laid);
  return json_reply(std::move(laid).keeping_handwork_of(*own));
}

}  // namespace quillmere_lib::commands
