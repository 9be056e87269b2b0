// The grid's light rows, of the whole library or of a window of changes
// (catalog/changes.cpp). No BLOB is read unless the embedding is asked for.
//
// The rows are read under the catalogue's lock, in one read transaction, so
// that both halves of the photo order see the same state. A photograph's
// parsed quality and face facts come from the grid cache (grid_cache.hpp)
// when it holds them; only the others' texts are copied out, parsed after
// the lock is released, spread over the data-parallel pool (each row on its
// own, so the result does not depend on the scheduling), and then stored in
// the cache. A listing of a library whose texts did not change since the
// last one parses nothing.
#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "catalog/grid_cache.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/model/stored.hpp"

namespace lx_core::catalog {

bool eyes_closed(const model::FaceRect& face) noexcept {
  // Written so that a NaN compares false and never counts.
  return face.eyes && face.eyes->blink >= 0.45f && face.eyes->open <= 0.22f;
}

namespace {

using detail::GridCache;
using detail::GridRead;
using detail::Unparsed;

constexpr std::string_view kGridColumns =
    "SELECT id, raw_path, jpeg_path, pair_key, captured_at, camera, lens, width, height, sharpness, aesthetic, "
    "aesthetic_measured, quality_json, faces_json, ingest_state";

// A window of changes reads its photographs in no particular order.
constexpr std::array<std::string_view, 1> kWindow{
    " WHERE id IN (SELECT photo_id FROM photo_changes WHERE seq > ?1 AND seq <= ?2 AND gone = 0)"};

GridCache::Facts parse_facts(std::int64_t id, const Unparsed& u) {
  GridCache::Facts f;
  if (u.faces) {
    f.faces_known = true;
    if (const auto list = model::read_stored<std::vector<model::FaceRect>>(id, "faces_json", *u.faces)) {
      f.faces = static_cast<std::uint32_t>(list->size());
      for (const model::FaceRect& face : *list) f.closed_eyes += eyes_closed(face) ? 1 : 0;
    }
  }
  if (u.quality) f.quality = model::read_stored<model::QualityMetrics>(id, "quality_json", *u.quality);
  f.held = true;
  return f;
}

void apply(const GridCache::Facts& f, GridPhoto& g) {
  g.quality = f.quality;
  g.faces = f.faces;
  g.closed_eyes = f.closed_eyes;
  g.faces_known = f.faces_known;
}

// Ends the listing's read transaction however the read ends. RELEASE of a
// savepoint that wrote nothing cannot lose anything, so a failure of it is
// not worth more than the read's own result.
struct ReadScope {
  const sqlite::Connection& db;
  ~ReadScope() { (void)db.execute("RELEASE grid_listing"); }
};

Result<std::int64_t> single_integer(const sqlite::Connection& db, std::string_view sql) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

}  // namespace

Result<void> detail::read_grid_rows(const sqlite::Connection& db, GridCache& cache, bool with_embedding,
                                    const ChangeWindow* window, std::vector<GridPhoto>& out, GridRead& read) {
  // Positions follow the select list above.
  enum : int {
    kId, kRaw, kJpeg, kKey, kCaptured, kCamera, kLens, kWidth, kHeight, kSharpness, kAesthetic, kMeasured,
    kQuality, kFaces, kState, kEmbedding
  };
  read.cacheable = !db.in_transaction();
  // A savepoint rather than BEGIN: it nests inside a write batch.
  LX_TRY(db.execute("SAVEPOINT grid_listing"));
  ReadScope scope{db};
  // The count starts the read (from the smallest index), so the data version
  // below is that of the state the rows come from.
  LX_TRY_ASSIGN(const std::int64_t count, single_integer(db, "SELECT count(*) FROM photos"));
  if (!window) out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  if (read.cacheable) {
    LX_TRY_ASSIGN(read.data_version, single_integer(db, "PRAGMA data_version"));
    cache.check_version(read.data_version);
  }
  const bool use_cache = read.cacheable;
  for (const std::string_view tail : window ? std::span<const std::string_view>(kWindow) : kPhotoOrderHalves) {
    std::string sql(kGridColumns);
    if (with_embedding) sql += ", embedding";
    sql += " FROM photos";
    sql += tail;
    LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
    if (window) LX_TRY(stmt.bind_all(window->after, window->upto));
    LX_TRY(stmt.each_row([&](const sqlite::Statement& s) -> Result<void> {
      GridPhoto& g = out.emplace_back();
      LX_TRY_ASSIGN(g.id, s.i64(kId));
      if (const GridCache::Facts* known = use_cache ? cache.find(g.id) : nullptr) {
        apply(*known, g);
      } else {
        Unparsed u{out.size() - 1, std::nullopt, std::nullopt};
        LX_TRY_ASSIGN(u.quality, s.opt_text(kQuality));
        LX_TRY_ASSIGN(u.faces, s.opt_text(kFaces));
        read.unparsed.push_back(std::move(u));
      }
      LX_TRY_ASSIGN(g.raw_path, s.opt_text(kRaw));
      LX_TRY_ASSIGN(g.jpeg_path, s.opt_text(kJpeg));
      LX_TRY_ASSIGN(g.pair_key, s.text(kKey));
      LX_TRY_ASSIGN(g.captured_at, s.opt_i64(kCaptured));
      LX_TRY_ASSIGN(g.camera, s.opt_text(kCamera));
      LX_TRY_ASSIGN(g.lens, s.opt_text(kLens));
      LX_TRY_ASSIGN(std::int64_t width, s.i64(kWidth));
      LX_TRY_ASSIGN(std::int64_t height, s.i64(kHeight));
      g.width = static_cast<std::uint32_t>(width);
      g.height = static_cast<std::uint32_t>(height);
      LX_TRY_ASSIGN(auto sharpness, s.opt_f64(kSharpness));
      LX_TRY_ASSIGN(auto aesthetic, s.opt_f64(kAesthetic));
      if (sharpness) g.sharpness = static_cast<float>(*sharpness);
      if (aesthetic) g.aesthetic = static_cast<float>(*aesthetic);
      LX_TRY_ASSIGN(std::int64_t measured, s.i64(kMeasured));
      g.aesthetic_measured = measured != 0;
      LX_TRY_ASSIGN(std::int64_t state, s.i64(kState));
      g.ingest_state = static_cast<std::uint32_t>(state);
      if (with_embedding) {
        LX_TRY_ASSIGN(auto blob, s.opt_blob(kEmbedding));
        if (blob) g.embedding = embedding_from_blob(*blob);
      }
      return {};
    }));
  }
  return {};
}

namespace {

extern "C" void forget_changed_row(void* cache, int, const char*, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "photos") != 0) return;
  auto& c = *static_cast<GridCache*>(cache);
  ++c.changes;
  if (rowid > 0 && static_cast<std::uint64_t>(rowid) < c.by_id.size()) c.by_id[static_cast<std::size_t>(rowid)].held = false;
}

}  // namespace

void detail::GridCache::watch(sqlite3* db) { sqlite3_update_hook(db, &forget_changed_row, this); }

namespace {

// Ids of a library stay near its size unless rows were deleted in bulk; one
// far beyond is left out rather than sizing the table for it.
bool within(std::int64_t id, std::size_t rows) {
  return id > 0 && static_cast<std::uint64_t>(id) < 2 * static_cast<std::uint64_t>(rows) + 65'536;
}

}  // namespace

void detail::GridCache::reserve(std::int64_t last, std::size_t rows) {
  if (within(last, rows) && static_cast<std::uint64_t>(last) >= by_id.size()) by_id.resize(static_cast<std::size_t>(last) + 1);
}

void detail::GridCache::put(std::int64_t id, const Facts& facts, std::size_t rows) {
  if (!within(id, rows)) return;
  if (static_cast<std::uint64_t>(id) >= by_id.size()) by_id.resize(static_cast<std::size_t>(id) + 1);
  by_id[static_cast<std::size_t>(id)] = facts;
}

void detail::GridCache::check_version(std::int64_t version) {
  if (version == data_version) return;
  by_id = {};
  data_version = version;
}

void detail::parse_grid_texts(std::vector<GridPhoto>& out, GridRead& read) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, read.unparsed.size(), 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        Unparsed& u = read.unparsed[i];
                        apply(parse_facts(out[u.row].id, u), out[u.row]);
                        u.quality.reset();
                        u.faces.reset();
                      }
                    });
}

void detail::keep_parsed(GridCache& cache, const std::vector<GridPhoto>& out, const GridRead& read) {
  if (!read.cacheable || read.unparsed.empty()) return;
  // A row changed since the read (or another listing read a newer state
  // of the file) may make some of these texts old: keep none of them.
  if (cache.changes != read.changes || cache.data_version != read.data_version) return;
  std::int64_t last = 0;
  for (const Unparsed& u : read.unparsed) last = std::max(last, out[u.row].id);
  cache.reserve(last, out.size());
  for (const Unparsed& u : read.unparsed) {
    const GridPhoto& g = out[u.row];
    cache.put(g.id, {g.quality, static_cast<std::uint32_t>(g.faces), g.closed_eyes, g.faces_known, true}, out.size());
  }
}

Result<std::vector<GridPhoto>> Catalog::list_photos_for_grid(bool with_embedding) const {
  std::vector<GridPhoto> out;
  GridRead read;
  {
    std::lock_guard lock(mutex_);
    if (auto r = detail::read_grid_rows(db_, *grid_cache_, with_embedding, nullptr, out, read); !r)
      return std::unexpected(r.error());
    read.changes = grid_cache_->changes;
  }
  detail::parse_grid_texts(out, read);
  {
    std::lock_guard lock(mutex_);
    detail::keep_parsed(*grid_cache_, out, read);
  }
  return out;
}

}  // namespace lx_core::catalog
