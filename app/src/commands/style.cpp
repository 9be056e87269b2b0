/*
 * Answers the commands that list, look for, switch and delete learned style pairs. The commands
 * that switch, forget or clear fetch the store through store_of, make one store call and turn its
 * result into a reply with done. style_sessions does the most: it first moves pairs left in the
 * active library's catalogue into the store and then reads sessions and samples, an order that
 * lets imported pairs appear in the same reply. discover_style_pairs does not use the store; it
 * lists the candidates found in the folders it is given.
 */
#include "quillmere_lib/commands/style.hpp"

#include <cstdint>
#include <filesystem>

#include "lx_core/log.hpp"
#include "lx_core/style_store.hpp"
#include "lx_core/text.hpp"
#include "lx_image/learn/pairs.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

namespace {

using lx_core::style_store::StyleStore;
using lx_image::learn::PairRecord;

constexpr std::string_view kTarget = "quillmere_lib::commands::style";

// The file's name when the path ends in an ordinary one, else the whole path.
std::string file_name(const std::string& path) {
  // A path that ends in a slash, such as "/shots/day1/", has an empty last part, so the whole path
  // is shown instead of a blank name.
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return lx_core::text::utf8_lossy(path);
  return lx_core::text::utf8_lossy(name.native());
}

// Moves the active library's learned pairs of older versions into the store
// once. The catalogue's pairs are cleared only when every one was stored:
// otherwise the next call imports them again (the same samples are
// overwritten in place) and none is lost.
void import_old_pairs(state::AppState& app) {
  const auto library = app.active();
  auto pairs = library->catalog->list_learned_pairs();
  // Returning on an empty list keeps later calls from opening a session with nothing to put in it.
  // A failed read also ends here, and the next call tries again.
  if (!pairs || pairs->empty()) return;
  StyleStore& store = *app.style_store();
  auto session = store.open_session(fmt::format("{} (learned before this version)", library->info.name), "", true,
                                    false);
  if (!session) {
    lx_core::log::warn(kTarget, "could not import the old learned pairs: {}", session.error().to_string());
    return;
  }
  std::size_t stored = 0;
  for (const auto& old : *pairs) {
    lx_core::style_store::NewSample s;
    s.source_path = old.source_path;
    s.finished_path = old.finished_path;
    s.record_json = old.record_json;
    s.rmse = old.rmse;
    s.reliable = old.reliable;
    // Tones kept when the record cannot be parsed. A parsed record replaces all three, so a sample
    // never mixes these with measured values.
    s.tone_p01 = 0.01f;
    s.tone_p50 = 0.2f;
    s.tone_p99 = 0.9f;
    if (auto record = PairRecord::from_json(old.record_json)) {
      s.tone_p01 = record->source_stats.p01;
      s.tone_p50 = record->source_stats.p50;
      s.tone_p99 = record->source_stats.p99;
    }
    if (auto r = store.add_sample(*session, s); !r) {
      lx_core::log::warn(kTarget, "could not import {}: {}", old.source_path, r.error().to_string());
      continue;
    }
    ++stored;
  }
  lx_core::log::info(kTarget, "imported {} learned pairs from this library into the style store", stored);
  // One failed sample is enough to keep the old pairs: with 10 pairs and 9 stored this returns
  // before the clear, and the next call goes through all 10 again.
  if (stored != pairs->size()) return;
  if (auto r = library->catalog->clear_learned_pairs(); !r)
    lx_core::log::warn(kTarget, "imported the old pairs but could not clear them: {}", r.error().to_string());
}

// Fields taken from the record keep their defaults when there is none, and crop_pct and angle_deg
// do so too when the record has no crop. The crop's w and h are multiplied as fractions, so 0.8 by
// 0.9 is reported as 72 percent.
StylePairDto pair_dto(const lx_core::style_store::StyleSample& s, const std::optional<PairRecord>& record) {
  StylePairDto p;
  p.id = s.id;
  p.session_id = s.session_id;
  p.source = file_name(s.source_path);
  p.finished = file_name(s.finished_path);
  p.reliable = s.reliable;
  p.rmse = s.rmse;
  p.tags = s.tags;
  if (record) {
    if (const auto& crop = record->geometry.crop) {
      p.crop_pct = crop->w * crop->h * 100.0f;
      p.angle_deg = crop->angle_deg;
    }
    p.peak_correlation = record->geometry.peak_correlation;
    p.fitted_edit = record->fitted_edit;
    p.rejected = record->fit.rejected;
  }
  return p;
}

// Hands out the shared pointer itself, so the store stays alive for as long as the calling command
// holds it.
std::expected<std::shared_ptr<StyleStore>, std::string> store_of(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return std::unexpected(std::move(app.error()));
  return (*app)->style_store();
}

Reply done(const lx_core::Result<void>& r) {
  if (!r) return refuse(err(r.error()));
  return nothing();
}

}  // namespace

Reply style_sessions(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  import_old_pairs(**app);
  const auto& store = (*app)->style_store();
  auto sessions = store->sessions();
  if (!sessions) return refuse(err(sessions.error()));
  auto samples = store->read_samples(true);
  if (!samples) return refuse(err(samples.error()));

  StyleKnowledgeDto dto;
  // records_from reads the store afresh and drops unreadable records, so the summary can cover
  // fewer pairs than the list in dto.pairs.
  dto.summary = lx_image::learn::style::summarize(records_from(*store, std::nullopt));
  std::vector<std::optional<PairRecord>> records;
  records.reserve(samples->size());
  for (const auto& s : *samples) {
    auto r = PairRecord::from_json(s.record_json);
    // An unreadable record becomes an empty slot instead of being skipped, because records[i] must
    // belong to (*samples)[i] in both loops below.
    records.push_back(r ? std::optional<PairRecord>(std::move(*r)) : std::nullopt);
  }
  for (const auto& session : *sessions) {
    StyleSessionDto d{session.id,          session.name,     session.source_dir, session.learned_at,
                      session.pairs,       session.reliable, session.median_rmse, session.tags,
                      session.elements,    session.enabled,  session.library,    0};
    if (session.enabled) {
      for (std::size_t i = 0; i < samples->size(); ++i) {
        if ((*samples)[i].session_id != session.id) continue;
        const auto& r = records[i];
        // A sample counts as stale when its record is unreadable or was fitted by an older fitter.
        // Of 5 samples in an enabled session, 1 unreadable and 2 with a lower version give 3; a
        // disabled session stays at the 0 set above.
        if (!r || r->fit.fitter_version < lx_image::learn::kFitterVersion) ++d.stale;
      }
    }
    dto.sessions.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < samples->size(); ++i) dto.pairs.push_back(pair_dto((*samples)[i], records[i]));
  return json_reply(dto);
}

Reply discover_style_pairs(Call& call) {
  auto source = call.path("sourceDir", "source folder");
  if (!source) return refuse(source.error());
  auto finals = call.optional_path("finalsDir", "finals folder");
  if (!finals) return refuse(finals.error());
  auto found = lx_image::learn::pairs::discover(*source, *finals);
  if (!found) return refuse(err(found.error()));
  std::vector<PairCandidateDto> out;
  out.reserve(found->size());
  for (const auto& c : *found)
    out.push_back({lx_core::text::utf8_lossy(c.source.native()), lx_core::text::utf8_lossy(c.finished.native()),
                   c.sibling_jpeg.has_value(), lx_image::learn::is_raw(c.source)});
  return json_reply(out);
}

Reply learned_style_available(Call& call) {
  auto store = store_of(call);
  if (!store) return refuse(store.error());
  auto count = (*store)->count_reliable();
  if (!count) return refuse(err(count.error()));
  return Answer{lx_core::json::Value(*count > 0)};
}

Reply set_style_session_enabled(Call& call) {
  auto store = store_of(call);
  if (!store) return refuse(store.error());
  auto id = call.arg<std::int64_t>("id");
  if (!id) return refuse(id.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return refuse(enabled.error());
  return done((*store)->set_session_enabled(*id, *enabled));
}

Reply forget_style_session(Call& call) {
  auto store = store_of(call);
  if (!store) return refuse(store.error());
  auto id = call.arg<std::int64_t>("id");
  if (!id) return refuse(id.error());
  return done((*store)->delete_session(*id));
}

Reply forget_style_pair(Call& call) {
  auto store = store_of(call);
  if (!store) return refuse(store.error());
  auto id = call.arg<std::int64_t>("id");
  if (!id) return refuse(id.error());
  return done((*store)->delete_sample(*id));
}

Reply clear_learned_style(Call& call) {
  auto store = store_of(call);
  if (!store) return refuse(store.error());
  return done((*store)->clear());
}

}  // namespace quillmere_lib::commands
