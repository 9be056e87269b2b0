#include "quillmere_lib/commands/photos.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/grade.hpp"
#include "lx_core/hash.hpp"
#include "lx_core/log.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillmere_lib::commands";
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

namespace {

// Gives each distinct value of a reply's table one index, in the order met;
// the table's entry 0 (none, or the empty list) is there from the start.
template <class V>
class Interned {
 public:
  explicit Interned(std::vector<V>& table) : table_(table) { index_.emplace(table_.front(), 0); }
  std::uint32_t operator()(const V& v) {
    const auto [at, added] = index_.try_emplace(v, static_cast<std::uint32_t>(table_.size()));
    if (added) table_.push_back(v);
    return at->second;
  }

 private:
  std::vector<V>& table_;
  std::map<V, std::uint32_t> index_;
};

// Appends `s` to a joined text as the JSON writer will write it, and
// answers its length in UTF-16 code units.
std::uint32_t append_span(std::string& joined, std::string_view s) {
  return static_cast<std::uint32_t>(lx_core::text::append_utf8_lossy(joined, s));
}

}  // namespace

PhotoColumns photo_columns(const std::vector<PhotoDto>& rows) {
  PhotoColumns c;
  Interned<std::optional<std::string>> text(c.texts);
  Interned<std::vector<std::string>> formats(c.format_lists);
  Interned<std::vector<std::uint32_t>> labels(c.label_lists);
  const auto named = [&](const auto& e) -> std::uint32_t {
    return e ? text(std::string(lx_core::json::enum_name(*e))) : 0;
  };
  const std::size_t n = rows.size();
  c.id.reserve(n);
  for (auto* v : {&c.key_dir, &c.key_lengths, &c.name_lengths, &c.folder, &c.formats, &c.camera, &c.lens, &c.width,
                  &c.height, &c.ingest_state, &c.grade, &c.verdict_reason, &c.edit_source, &c.closed_eyes, &c.labels})
    v->reserve(n);
  for (const PhotoDto& d : rows) {
    c.id.push_back(d.id);
    const std::string_view key = d.pair_key;
    const std::size_t slash = key.rfind('/');
    c.key_dir.push_back(slash == std::string_view::npos ? 0 : text(std::string(key.substr(0, slash))));
    c.key_lengths.push_back(append_span(c.key_names, slash == std::string_view::npos ? key : key.substr(slash + 1)));
    c.name_lengths.push_back(append_span(c.names, d.name));
    c.folder.push_back(text(d.folder));
    c.has_raw.push_back(d.has_raw);
    c.formats.push_back(formats(d.formats));
    c.captured_at.push_back(d.captured_at);
    c.camera.push_back(text(d.camera));
    c.lens.push_back(text(d.lens));
    c.width.push_back(d.width);
    c.height.push_back(d.height);
    c.sharpness.push_back(d.sharpness);
    c.aesthetic.push_back(d.aesthetic);
    c.quality_score.push_back(d.quality_score);
    c.ingest_state.push_back(d.ingest_state);
    c.grade.push_back(named(d.grade));
    c.graded_by_user.push_back(d.graded_by_user);
    c.verdict_reason.push_back(text(d.verdict_reason));
    c.has_edit.push_back(d.has_edit);
    c.edit_source.push_back(named(d.edit_source));
    c.exported.push_back(d.exported);
    c.faces.push_back(d.faces);
    c.faces_known.push_back(d.faces_known);
    c.closed_eyes.push_back(d.closed_eyes);
    c.labels.push_back(labels(d.labels));
  }
  return c;
}

VerdictColumns verdict_columns(const std::vector<PhotoDto>& rows, bool with_labels) {
  VerdictColumns c;
  Interned<std::optional<std::string>> text(c.texts);
  Interned<std::vector<std::uint32_t>> labels(c.label_lists);
  for (auto* v : {&c.grade, &c.verdict_reason}) v->reserve(rows.size());
  if (with_labels) c.labels.reserve(rows.size());
  c.id.reserve(rows.size());
  c.graded_by_user.reserve(rows.size());
  for (const PhotoDto& d : rows) {
    c.id.push_back(d.id);
    c.grade.push_back(d.grade ? text(std::string(lx_core::json::enum_name(*d.grade))) : 0);
    c.graded_by_user.push_back(d.graded_by_user);
    c.verdict_reason.push_back(text(d.verdict_reason));
    if (with_labels) c.labels.push_back(labels(d.labels));
  }
  return c;
}

namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// A window that read at least this many photographs' rows made some
// megabytes of them and of their replies' fields, freed once it answers:
// what the heaps keep of that is given back to the system a moment later.
// Its answer may be well under kLargeText, after which the window gives the
// heaps back by itself (photographs changed in their verdict alone come as
// their verdicts): the syncs after a grade given to a whole library, and
// after its undo, left some 250 MB free but resident in the back end at
// 500,000 photographs.
constexpr std::size_t kManyRows = 8'192;

// A version as the page sends it back: epoch, basis and change number,
// joined by dots, and after a fourth dot the number up to which the page
// held the whole list when that is not the change number itself (a reply
// that left more to read). None for a text of another shape.
struct Version {
  std::string epoch;
  std::uint64_t basis = 0;
  std::int64_t seq = 0;
  std::int64_t whole = 0;
};

std::string version_text(std::string_view epoch, std::uint64_t basis, std::int64_t seq, std::int64_t whole) {
  if (whole == seq) return fmt::format("{}.{:016x}.{}", epoch, basis, seq);
  return fmt::format("{}.{:016x}.{}.{}", epoch, basis, seq, whole);
}

std::optional<Version> read_version(std::string_view text) {
  const auto a = text.find('.');
  const auto b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto c = text.find('.', b + 1);
  Version v;
  v.epoch = std::string(text.substr(0, a));
  const std::string_view basis = text.substr(a + 1, b - a - 1);
  const std::string_view seq = text.substr(b + 1, c == std::string_view::npos ? c : c - b - 1);
  const auto number = [](std::string_view t, std::int64_t& out) {
    return std::from_chars(t.data(), t.data() + t.size(), out).ptr == t.data() + t.size() && out >= 0;
  };
  if (std::from_chars(basis.data(), basis.data() + basis.size(), v.basis, 16).ptr != basis.data() + basis.size()) return std::nullopt;
  if (!number(seq, v.seq)) return std::nullopt;
  v.whole = v.seq;
  if (c != std::string_view::npos && (!number(text.substr(c + 1), v.whole) || v.whole > v.seq)) return std::nullopt;
  return v;
}

// What clearing each hand-set grade of the window brings back (see
// clear_grade): the organiser's grade kept beneath it; otherwise, for a
// photo with an aesthetic value or analysed, the automatic grade of its
// score under its own configuration; otherwise none.
AppGradeColumns app_grades_of(const lx_core::catalog::GridChanges& c, const std::vector<PhotoDto>& rows,
                              const lx_core::organize::OrganizeConfig& organize) {
  static const std::vector<float> kNoEmbedding;
  std::unordered_map<std::int64_t, const GridPhoto*> grid;
  for (const GridPhoto& g : c.rows) grid[g.id] = &g;
  std::unordered_map<std::int64_t, const PhotoDto*> listed;
  for (const PhotoDto& d : rows) listed[d.id] = &d;
  AppGradeColumns out;
  Interned<std::optional<std::string>> text(out.texts);
  for (const lx_core::catalog::GridVerdict& v : c.verdicts) {
    if (!v.verdict.by_user) continue;
    const auto g = grid.find(v.verdict.photo_id);
    const auto d = listed.find(v.verdict.photo_id);
    if (g == grid.end() || d == listed.end()) continue;
    std::optional<lx_core::model::Grade> grade;
    std::optional<std::string> reason;
    if (v.auto_grade) {
      grade = v.auto_grade;
      reason = v.auto_reason;
    } else if (g->second->aesthetic || (g->second->ingest_state & lx_core::catalog::kStageAnalysis)) {
      const auto& embedding = g->second->embedding;
      grade = lx_core::grade::auto_grade(d->second->quality_score,
                                         organize.score_config_for(embedding ? *embedding : kNoEmbedding));
    }
    out.id.push_back(v.verdict.photo_id);
    out.grade.push_back(grade ? text(std::string(lx_core::json::enum_name(*grade))) : 0);
    out.reason.push_back(text(reason));
  }
  return out;
}

Reply list_changes(const state::AppState& app, std::optional<std::string> since, std::size_t limit) {
  const auto began = std::chrono::steady_clock::now();
  const auto catalog = app.catalog();
  const auto settings = lx_core::settings::AppSettings::load();
  PhotoListSources s;
  s.organize = settings.organize_cfg();
  s.defined_labels = settings.labels;
  const std::uint64_t basis = listing_basis(s.organize, s.defined_labels, settings.label_seq);
  const bool embeddings = score_needs_embeddings(s.organize);

  const std::optional<Version> held = since ? read_version(*since) : std::nullopt;
  std::int64_t after = held && held->basis == basis ? held->seq : 0;
  std::int64_t whole = after > 0 ? held->whole : 0;
  auto changes = catalog->grid_changes(after, limit, embeddings, whole);
  if (!changes) return read_failed(changes);
  // Numbers of another catalogue, or beyond any this one gave: start over.
  if (after > 0 && (held->epoch != changes->epoch || held->seq > changes->latest)) {
    after = 0;
    whole = 0;
    changes = catalog->grid_changes(0, limit, embeddings);
    if (!changes) return read_failed(changes);
  }

  PhotoChanges out;
  out.version = version_text(changes->epoch, basis, changes->upto, changes->more ? whole : changes->upto);
  out.reset = after == 0;
  out.more = changes->more;
  if (out.reset) {
    auto total = catalog->count_photos();
    if (!total) return read_failed(total);
    out.total = static_cast<std::uint64_t>(*total);
  }
  out.removed = std::move(changes->removed);
  for (const auto& v : changes->verdicts) s.verdicts.push_back(v.verdict);
  s.edits = std::move(changes->edits);
  s.exported = std::move(changes->exported);
  s.label_assignments = std::move(changes->labels);
  s.rows = std::move(changes->rows);
  std::vector<PhotoDto> rows = photo_rows(s);
  changes->rows = std::move(s.rows);
  out.app_grades = app_grades_of(*changes, rows, s.organize);
  if (changes->narrow.empty()) {
    out.photos = photo_columns(rows);
  } else {
    const auto& narrow = changes->narrow;
    std::vector<PhotoDto> whole_rows;
    std::vector<PhotoDto> verdicts;
    for (PhotoDto& d : rows)
      (std::binary_search(narrow.begin(), narrow.end(), d.id) ? verdicts : whole_rows).push_back(std::move(d));
    out.photos = photo_columns(whole_rows);
    // The labels of every narrow row of the reply once any changed: a
    // column for a few is as long as one for all.
    out.verdicts = verdict_columns(verdicts, !changes->narrow_labels.empty());
  }
  const auto read = std::chrono::steady_clock::now();
  if (changes->rows.size() >= kManyRows) lx_core::system::release_heap_soon();
  Reply reply = json_reply(out);
  using ms = std::chrono::duration<double, std::milli>;
  lx_core::log::debug(kTarget, "list_photos window of {} rows: read and built in {:.0f} ms, as a value in {:.0f} ms",
                      changes->rows.size(), ms(read - began).count(), ms(std::chrono::steady_clock::now() - read).count());
  return reply;
}

}  // namespace

std::uint64_t listing_basis(const lx_core::organize::OrganizeConfig& organize,
                            const std::vector<lx_core::settings::PhotoLabel>& labels, std::uint32_t label_seq) {
  lx_core::hash::SipHasher13 h;
  const auto score = [&](const lx_core::grade::ScoreConfig& c) {
    for (const float w : lx_core::grade::weights_of(c)) h.write_f32(w);
    for (const float v : {c.blur_abs_floor, c.perfect_score, c.good_score, c.offset}) h.write_f32(v);
  };
  const auto floats = [&](const std::vector<float>& v) {
    h.write_u64(v.size());
    for (const float x : v) h.write_f32(x);
  };
  score(organize.score);
  h.write_u64(organize.kinds ? organize.kinds->size() + 1 : 0);
  if (organize.kinds) {
    for (const auto& k : *organize.kinds) {
      floats(k.centroid);
      for (const float w : k.weights) h.write_f32(w);
    }
  }
  h.write_u64(organize.offsets ? organize.offsets->size() + 1 : 0);
  if (organize.offsets) {
    for (const auto& a : *organize.offsets) {
      floats(a.embedding);
      h.write_f32(a.offset);
    }
  }
  // The labels count by the ids handed out that are no longer defined:
  // their assignments are left out of the rows. A new label takes an id
  // past every one handed out, which no photograph can carry yet, so
  // making one moves no row and keeps the basis (at half a million
  // photographs a new label read the whole list again); a deleted one
  // moves it. The ids missing are written as runs.
  std::vector<std::uint32_t> ids;
  for (const auto& l : labels) ids.push_back(l.id);
  std::sort(ids.begin(), ids.end());
  std::uint64_t next = 1;  // the lowest id not yet accounted for
  const auto missing_to = [&](std::uint64_t end) {  // ids [next, end) are not defined
    if (end > next) {
      h.write_u64(next);
      h.write_u64(end);
    }
  };
  for (const std::uint32_t id : ids) {
    missing_to(id);
    next = std::max<std::uint64_t>(next, std::uint64_t{id} + 1);
  }
  missing_to(std::uint64_t{label_seq} + 1);
  return h.finish();
}

Reply list_photos(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto since = call.arg<std::optional<std::string>>("since");
  if (!since) return refuse(since.error());
  auto limit = call.arg<std::optional<std::uint64_t>>("limit");
  if (!limit) return refuse(limit.error());
  if (*since || *limit) {
    if (*limit && **limit == 0) return refuse("invalid args `limit` for command `list_photos`: at least 1 change per reply");
    return list_changes(**app, std::move(*since), *limit ? static_cast<std::size_t>(**limit) : kUnlimited);
  }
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
