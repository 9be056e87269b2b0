#include "quillmere_lib/commands/photos.hpp"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "lx_core/grade.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::catalog::GridPhoto;

// The folder of a stored path as text; "" when it has none (a bare name,
// or the root itself).
std::string parent_text(const std::string& stored) {
  const fs::path p(stored);
  if (!p.has_relative_path()) return {};
  return lx_core::text::utf8_lossy(p.parent_path().native());
}

// The extension upper-cased, when there is one that reads as text.
void push_format(const std::optional<std::string>& stored, std::vector<std::string>& out) {
  if (!stored) return;
  std::string ext = fs::path(*stored).extension().native();
  if (ext.size() <= 1 || !lx_core::text::is_utf8(ext)) return;  // none, or a name ending in "."
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  out.push_back(std::move(ext));
}

// The total as a full photo record would score it.
float total_of(const GridPhoto& row, const lx_core::grade::ScoreConfig& config) {
  const std::optional<float> measured = row.aesthetic_measured ? row.aesthetic : std::nullopt;
  std::optional<std::uint64_t> pixels;
  if (row.width > 0 && row.height > 0) pixels = std::uint64_t{row.width} * std::uint64_t{row.height};
  return lx_core::grade::score(measured, row.sharpness, pixels, row.quality ? &*row.quality : nullptr, config).total;
}

template <class T>
Reply read_failed(const lx_core::Result<T>& r) {
  return refuse(err(r.error()));
}

}  // namespace

bool score_needs_embeddings(const lx_core::organize::OrganizeConfig& organize) {
  return (organize.kinds && !organize.kinds->empty()) || (organize.offsets && !organize.offsets->empty());
}

std::vector<PhotoDto> photo_rows(const PhotoListSources& s) {
  std::unordered_map<std::int64_t, const lx_core::model::Verdict*> verdicts;
  for (const auto& v : s.verdicts) verdicts[v.photo_id] = &v;
  std::unordered_map<std::int64_t, lx_core::model::EditSource> edits(s.edits.begin(), s.edits.end());
  // Labels may be deleted from the settings while a library is closed:
  // assignments of labels no longer defined are ignored on read.
  std::unordered_set<std::uint32_t> defined;
  for (const auto& l : s.defined_labels) defined.insert(l.id);
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> labels;
  for (const auto& [photo, label] : s.label_assignments)
    if (defined.contains(label)) labels[photo].push_back(label);

  static const std::vector<float> kNoEmbedding;
  std::vector<PhotoDto> out;
  out.reserve(s.rows.size());
  for (const GridPhoto& row : s.rows) {
    PhotoDto d;
    d.id = row.id;
    d.pair_key = row.pair_key;
    d.name = lx_core::model::own_name(row.raw_path, row.jpeg_path);
    if (const auto& chosen = row.jpeg_path ? row.jpeg_path : row.raw_path) d.folder = parent_text(*chosen);
    d.has_raw = row.raw_path.has_value();
    push_format(row.raw_path, d.formats);
    push_format(row.jpeg_path, d.formats);
    d.captured_at = row.captured_at;
    d.camera = row.camera;
    d.lens = row.lens;
    d.width = row.width;
    d.height = row.height;
    d.sharpness = row.sharpness;
    d.aesthetic = row.aesthetic;
    const auto config = s.organize.score_config_for(row.embedding ? *row.embedding : kNoEmbedding);
    d.quality_score = total_of(row, config);
    d.ingest_state = row.ingest_state;
    if (auto v = verdicts.find(row.id); v != verdicts.end()) {
      d.grade = v->second->grade;
      d.graded_by_user = v->second->by_user;
      d.verdict_reason = v->second->reason;
    } else if (row.ingest_state & lx_core::catalog::kStageAnalysis) {
      d.grade = lx_core::grade::auto_grade(d.quality_score, config);
    }
    if (auto e = edits.find(row.id); e != edits.end()) {
      d.has_edit = true;
      d.edit_source = e->second;
    }
    d.exported = s.exported.contains(row.id);
    d.faces = row.faces;
    d.faces_known = row.faces_known;
    d.closed_eyes = row.closed_eyes;
    if (auto l = labels.find(row.id); l != labels.end()) d.labels = std::move(l->second);
    out.push_back(std::move(d));
  }
  return out;
}

Reply list_photos(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  // Taken once: a library switch meanwhile does not redirect the listing.
  const auto catalog = (*app)->catalog();
  PhotoListSources s;
  s.organize = lx_core::settings::AppSettings::load().organize_cfg();

  auto rows = catalog->list_photos_for_grid(score_needs_embeddings(s.organize));
  if (!rows) return read_failed(rows);
  s.rows = std::move(*rows);
  auto verdicts = catalog->verdicts();
  if (!verdicts) return read_failed(verdicts);
  s.verdicts = std::move(*verdicts);
  auto edits = catalog->edits();
  if (!edits) return read_failed(edits);
  for (const auto& e : *edits) s.edits.emplace_back(e.photo_id, e.source);
  auto exported = catalog->exported_current();
  if (!exported) return read_failed(exported);
  s.exported = std::move(*exported);
  s.defined_labels = lx_core::settings::AppSettings::load().labels;
  auto assignments = catalog->all_photo_labels();
  if (!assignments) return read_failed(assignments);
  s.label_assignments = std::move(*assignments);

  return json_reply(photo_rows(s));
}

}  // namespace quillmere_lib::commands
