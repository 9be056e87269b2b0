// Photo rows: storing found photographs and their stage results, and the
// queries by which the stages find work left to do.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "catalog/common.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/model/stored.hpp"

namespace lx_core::catalog {

namespace {

static_assert(sizeof(float) == 4);

Result<std::int64_t> single_count(const sqlite::Connection& db, std::string_view sql) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

// The position of every column a Photo is built from, looked up by name
// once per statement: added columns sit in different places in catalogues
// made by different versions.
struct PhotoColumns {
  int id, raw_path, jpeg_path, pair_key, captured_at, camera, lens, iso, shutter, aperture, focal_mm, exposure_bias,
      wb_temp_asshot, wb_tint_asshot, width, height, orientation, source_orientation, stats_json, embedding,
      structure, sharpness, aesthetic, aesthetic_measured, ingest_state, quality_json, faces_json;

  static Result<PhotoColumns> of(const sqlite::Statement& s) {
    PhotoColumns c;
    const std::pair<int*, std::string_view> names[] = {
        {&c.id, "id"},
        {&c.raw_path, "raw_path"},
        {&c.jpeg_path, "jpeg_path"},
        {&c.pair_key, "pair_key"},
        {&c.captured_at, "captured_at"},
        {&c.camera, "camera"},
        {&c.lens, "lens"},
        {&c.iso, "iso"},
        {&c.shutter, "shutter"},
        {&c.aperture, "aperture"},
        {&c.focal_mm, "focal_mm"},
        {&c.exposure_bias, "exposure_bias"},
        {&c.wb_temp_asshot, "wb_temp_asshot"},
        {&c.wb_tint_asshot, "wb_tint_asshot"},
        {&c.width, "width"},
        {&c.height, "height"},
        {&c.orientation, "orientation"},
        {&c.source_orientation, "source_orientation"},
        {&c.stats_json, "stats_json"},
        {&c.embedding, "embedding"},
        {&c.structure, "structure"},
        {&c.sharpness, "sharpness"},
        {&c.aesthetic, "aesthetic"},
        {&c.aesthetic_measured, "aesthetic_measured"},
        {&c.ingest_state, "ingest_state"},
        {&c.quality_json, "quality_json"},
        {&c.faces_json, "faces_json"},
    };
    for (const auto& [slot, name] : names) {
      LX_TRY_ASSIGN(*slot, s.column_index(name));
    }
    return c;
  }
};

Result<std::optional<float>> opt_f32(const sqlite::Statement& s, int column) {
  LX_TRY_ASSIGN(auto v, s.opt_f64(column));
  if (!v) return std::optional<float>();
  return std::optional<float>(static_cast<float>(*v));
}

Result<model::Photo> read_photo(const sqlite::Statement& s, const PhotoColumns& c) {
  model::Photo p;
  LX_TRY_ASSIGN(p.id, s.i64(c.id));
  LX_TRY_ASSIGN(p.raw_path, s.opt_text(c.raw_path));
  LX_TRY_ASSIGN(p.jpeg_path, s.opt_text(c.jpeg_path));
  LX_TRY_ASSIGN(p.pair_key, s.text(c.pair_key));
  LX_TRY_ASSIGN(p.exif.captured_at, s.opt_i64(c.captured_at));
  LX_TRY_ASSIGN(p.exif.camera, s.opt_text(c.camera));
  LX_TRY_ASSIGN(p.exif.lens, s.opt_text(c.lens));
  if (!s.is_null(c.iso)) {
    LX_TRY_ASSIGN(std::int64_t iso, s.i64_in(c.iso, 0, UINT32_MAX));
    p.exif.iso = static_cast<std::uint32_t>(iso);
  }
  LX_TRY_ASSIGN(p.exif.shutter, opt_f32(s, c.shutter));
  LX_TRY_ASSIGN(p.exif.aperture, opt_f32(s, c.aperture));
  LX_TRY_ASSIGN(p.exif.focal_mm, opt_f32(s, c.focal_mm));
  LX_TRY_ASSIGN(p.exif.exposure_bias, opt_f32(s, c.exposure_bias));
  LX_TRY_ASSIGN(p.exif.wb_temp_asshot, opt_f32(s, c.wb_temp_asshot));
  LX_TRY_ASSIGN(p.exif.wb_tint_asshot, opt_f32(s, c.wb_tint_asshot));
  // Sizes, orientations and the state keep the stored integer's low bits.
  LX_TRY_ASSIGN(std::int64_t width, s.i64(c.width));
  LX_TRY_ASSIGN(std::int64_t height, s.i64(c.height));
  LX_TRY_ASSIGN(std::int64_t orientation, s.i64(c.orientation));
  LX_TRY_ASSIGN(std::int64_t source_orientation, s.i64(c.source_orientation));
  p.width = static_cast<std::uint32_t>(width);
  p.height = static_cast<std::uint32_t>(height);
  p.orientation = static_cast<std::uint16_t>(orientation);
  p.source_orientation = static_cast<std::uint16_t>(source_orientation);
  LX_TRY_ASSIGN(auto stats, s.opt_text(c.stats_json));
  if (stats) p.stats = model::read_stored<model::PhotoStats>(p.id, "stats_json", *stats);
  LX_TRY_ASSIGN(auto embedding, s.opt_blob(c.embedding));
  if (embedding) p.embedding = embedding_from_blob(*embedding);
  LX_TRY_ASSIGN(auto structure, s.opt_blob(c.structure));
  if (structure && structure->size() >= 4) p.structure = embedding_from_blob(*structure);
  LX_TRY_ASSIGN(p.sharpness, opt_f32(s, c.sharpness));
  LX_TRY_ASSIGN(p.aesthetic, opt_f32(s, c.aesthetic));
  LX_TRY_ASSIGN(std::int64_t measured, s.i64(c.aesthetic_measured));
  p.aesthetic_measured = measured != 0;
  LX_TRY_ASSIGN(std::int64_t state, s.i64(c.ingest_state));
  p.ingest_state = static_cast<std::uint32_t>(state);
  LX_TRY_ASSIGN(auto quality, s.opt_text(c.quality_json));
  if (quality) p.quality = model::read_stored<model::QualityMetrics>(p.id, "quality_json", *quality);
  LX_TRY_ASSIGN(auto faces, s.opt_text(c.faces_json));
  if (faces) p.faces = model::read_stored<std::vector<model::FaceRect>>(p.id, "faces_json", *faces).value_or(
                 std::vector<model::FaceRect>{});
  return p;
}

// A compact JSON text, or the empty text when the record cannot be written.
template <class T>
std::string text_or_empty(const T& value) {
  auto text = json::to_text(value);
  return text ? std::move(*text) : std::string();
}

}  // namespace

Result<void> read_photos(sqlite::Statement& stmt, std::vector<model::Photo>& out) {
  LX_TRY_ASSIGN(const PhotoColumns columns, PhotoColumns::of(stmt));
  return stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
    LX_TRY_ASSIGN(model::Photo photo, read_photo(row, columns));
    out.push_back(std::move(photo));
    return {};
  });
}

Result<std::vector<model::Photo>> read_photos_in_order(const sqlite::Connection& db) {
  std::vector<model::Photo> out;
  for (const std::string_view half : kPhotoOrderHalves) {
    LX_TRY_ASSIGN(auto stmt, db.prepare(std::string("SELECT * FROM photos") + std::string(half)));
    LX_TRY(read_photos(stmt, out));
  }
  return out;
}

Result<std::optional<model::Photo>> Catalog::get_photo(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.reuse("SELECT * FROM photos WHERE id=?1"));
  LX_TRY(stmt->bind(1, id));
  std::vector<model::Photo> photos;
  LX_TRY(read_photos(*stmt, photos));
  if (photos.empty()) return std::optional<model::Photo>();
  return std::optional<model::Photo>(std::move(photos.front()));
}

namespace {

// A chunk of ids at a time under the lock, `visit` called without it. The
// chunk's reads share one read transaction (a savepoint, which nests in a
// write batch): on their own, each would take and drop the file's locks,
// which cost more than the read. A chunk whose ids lie close together (a
// library's ids in the grid's order mostly do: they were given in capture
// order) is read in one walk of its id range, which costs a fraction of a
// point read a row: the range is at most kDense times the chunk, so at
// worst a few rows are passed over for each one wanted. Any other chunk
// is read one point read per id (about a microsecond each) on a statement
// prepared once per chunk; either way a chunk holds the lock for a few
// milliseconds. `columns` is the select list of the photos table; `read`
// makes the record of the current row from those columns and its id.
// Walks wait for the mutex one at a time, in line behind `line`: several
// at once would otherwise take it in turn among themselves, so that a
// single call waiting for it (a grade key) could wait behind chunk after
// chunk, as the mutex does not serve its waiters in order.
template <class Facts, class Read, class Visit>
Result<void> each_by_id(std::mutex& mutex, std::mutex& line, const sqlite::Connection& db,
                        std::span<const std::int64_t> ids, std::string_view columns, const Read& read,
                        const Visit& visit) {
  constexpr std::size_t kChunk = 4096;
  constexpr std::uint64_t kDense = 4;
  const std::string point = "SELECT " + std::string(columns) + " FROM photos WHERE id=?1";
  // The id last, so `read` finds its columns where the point read has them.
  const std::string walk = "SELECT " + std::string(columns) + ", id FROM photos WHERE id BETWEEN ?1 AND ?2";
  std::vector<std::pair<std::size_t, Facts>> found;
  found.reserve(std::min(kChunk, ids.size()));
  std::vector<std::optional<Facts>> rows;  // a walk's rows, by id less the lowest
  std::vector<std::int32_t> taken;         // a walked row's place in `found` once taken, else -1
  for (std::size_t first = 0; first < ids.size(); first += kChunk) {
    const std::size_t end = std::min(ids.size(), first + kChunk);
    const auto part = ids.subspan(first, end - first);
    const auto [low, high] = std::minmax_element(part.begin(), part.end());
    // As unsigned: any two 64-bit ids are at most 2^64 - 1 apart.
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    const bool close = span < kDense * part.size();
    found.clear();
    {
      std::unique_lock turn(line);
      std::lock_guard lock(mutex);
      turn.unlock();
      LX_TRY(db.execute("SAVEPOINT point_read"));
      ReadScope scope;
      scope.db = &db;
      scope.end = "RELEASE point_read";
      if (close) {
        rows.assign(span + 1, std::nullopt);
        taken.assign(span + 1, -1);
        LX_TRY_ASSIGN(auto stmt, db.prepare(walk));
        LX_TRY(stmt.bind(1, *low));
        LX_TRY(stmt.bind(2, *high));
        const int id_column = stmt.column_count() - 1;
        for (;;) {
          LX_TRY_ASSIGN(const bool row, stmt.step());
          if (!row) break;
          LX_TRY_ASSIGN(const std::int64_t id, stmt.i64(id_column));
          LX_TRY_ASSIGN(Facts facts, read(stmt, id));
          rows[static_cast<std::size_t>(static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(*low))] =
              std::move(facts);
        }
        for (std::size_t place = first; place < end; ++place) {
          const auto at = static_cast<std::size_t>(static_cast<std::uint64_t>(ids[place]) - static_cast<std::uint64_t>(*low));
          if (!rows[at]) continue;
          if (taken[at] >= 0) {  // an id given twice
            found.emplace_back(place, found[static_cast<std::size_t>(taken[at])].second);
          } else {
            taken[at] = static_cast<std::int32_t>(found.size());
            found.emplace_back(place, std::move(*rows[at]));
          }
        }
      } else {
        LX_TRY_ASSIGN(auto stmt, db.prepare(point));
        for (std::size_t place = first; place < end; ++place) {
          LX_TRY(stmt.bind(1, ids[place]));
          LX_TRY_ASSIGN(const bool row, stmt.step());
          if (row) {
            LX_TRY_ASSIGN(Facts facts, read(stmt, ids[place]));
            found.emplace_back(place, std::move(facts));
          }
          stmt.reset();
        }
      }
    }
    for (const auto& [place, facts] : found) visit(place, facts);
  }
  return {};
}

}  // namespace

Result<void> Catalog::each_naming(std::span<const std::int64_t> ids,
                                  const std::function<void(std::size_t, const NamingFacts&)>& visit) const {
  return each_by_id<NamingFacts>(
      mutex_, bulk_mutex_, db_, ids, "raw_path, jpeg_path, captured_at, width, height",
      [](const sqlite::Statement& stmt, std::int64_t id) -> Result<NamingFacts> {
        NamingFacts facts{id, std::nullopt, std::nullopt, std::nullopt};
        LX_TRY_ASSIGN(facts.raw_path, stmt.opt_text(0));
        LX_TRY_ASSIGN(facts.jpeg_path, stmt.opt_text(1));
        LX_TRY_ASSIGN(facts.captured_at, stmt.opt_i64(2));
        // Sizes keep the stored integer's low bits, as whole rows read them.
        LX_TRY_ASSIGN(const std::int64_t width, stmt.i64(3));
        LX_TRY_ASSIGN(const std::int64_t height, stmt.i64(4));
        facts.width = static_cast<std::uint32_t>(width);
        facts.height = static_cast<std::uint32_t>(height);
        return facts;
      },
      visit);
}

Result<void> Catalog::each_frame(std::span<const std::int64_t> ids,
                                 const std::function<void(std::size_t, const FrameFacts&)>& visit) const {
  return each_by_id<FrameFacts>(
      mutex_, bulk_mutex_, db_, ids, "pair_key, captured_at, width, height, orientation, iso, shutter, aperture, exposure_bias",
      [](const sqlite::Statement& stmt, std::int64_t id) -> Result<FrameFacts> {
        FrameFacts facts;
        facts.id = id;
        LX_TRY_ASSIGN(facts.pair_key, stmt.text(0));
        LX_TRY_ASSIGN(facts.exif.captured_at, stmt.opt_i64(1));
        // Sizes and the orientation keep the stored integer's low bits, as
        // whole rows read them.
        LX_TRY_ASSIGN(const std::int64_t width, stmt.i64(2));
        LX_TRY_ASSIGN(const std::int64_t height, stmt.i64(3));
        LX_TRY_ASSIGN(const std::int64_t orientation, stmt.i64(4));
        facts.width = static_cast<std::uint32_t>(width);
        facts.height = static_cast<std::uint32_t>(height);
        facts.orientation = static_cast<std::uint16_t>(orientation);
        if (!stmt.is_null(5)) {
          LX_TRY_ASSIGN(const std::int64_t iso, stmt.i64_in(5, 0, UINT32_MAX));
          facts.exif.iso = static_cast<std::uint32_t>(iso);
        }
        LX_TRY_ASSIGN(facts.exif.shutter, opt_f32(stmt, 6));
        LX_TRY_ASSIGN(facts.exif.aperture, opt_f32(stmt, 7));
        LX_TRY_ASSIGN(facts.exif.exposure_bias, opt_f32(stmt, 8));
        return facts;
      },
      visit);
}

Result<void> Catalog::each_photo(std::span<const std::int64_t> ids,
                                 const std::function<void(std::size_t, const model::Photo&)>& visit) const {
  // Found by name once: the point read and the walk select the same
  // columns first, in the same places.
  std::optional<PhotoColumns> columns;
  return each_by_id<model::Photo>(
      mutex_, bulk_mutex_, db_, ids, "*",
      [&columns](const sqlite::Statement& stmt, std::int64_t) -> Result<model::Photo> {
        if (!columns) {
          LX_TRY_ASSIGN(columns, PhotoColumns::of(stmt));
        }
        return read_photo(stmt, *columns);
      },
      visit);
}

Result<std::vector<model::Photo>> Catalog::list_photos() const {
  std::lock_guard lock(mutex_);
  return read_photos_in_order(db_);
}

Result<std::optional<model::Photo>> Catalog::first_photo() const {
  std::lock_guard lock(mutex_);
  std::vector<model::Photo> first;
  for (const std::string_view half : kPhotoOrderHalves) {
    LX_TRY_ASSIGN(auto stmt, db_.prepare(std::string("SELECT * FROM photos") + std::string(half) + " LIMIT 1"));
    LX_TRY(read_photos(stmt, first));
    if (!first.empty()) return std::optional<model::Photo>(std::move(first.front()));
  }
  return std::optional<model::Photo>();
}

Result<std::vector<model::Photo>> Catalog::hand_graded_photos() const {
  std::lock_guard lock(mutex_);
  std::vector<model::Photo> out;
  for (const std::string_view half : kPhotoOrderHalves) {
    LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT * FROM (SELECT * FROM photos WHERE id IN "
                                         "(SELECT photo_id FROM verdicts WHERE by_user <> 0))" +
                                         std::string(half)));
    LX_TRY(read_photos(stmt, out));
  }
  return out;
}

Result<std::vector<model::Photo>> Catalog::photos_missing_stage(std::uint32_t bit) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT * FROM photos WHERE (ingest_state & ?1) = 0 ORDER BY id"));
  LX_TRY(stmt.bind(1, bit));
  std::vector<model::Photo> out;
  LX_TRY(read_photos(stmt, out));
  return out;
}

Result<void> Catalog::update_exif(std::int64_t id, const model::ExifMeta& e) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare(
                               "UPDATE photos SET captured_at=?2, camera=?3, lens=?4, iso=?5, shutter=?6, "
                               "aperture=?7, focal_mm=?8, exposure_bias=?9, wb_temp_asshot=?10, wb_tint_asshot=?11, "
                               "ingest_state = ingest_state | 1 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, e.captured_at, e.camera, e.lens, e.iso, e.shutter, e.aperture, e.focal_mm,
                       e.exposure_bias, e.wb_temp_asshot, e.wb_tint_asshot));
  return stmt.run();
}

Result<void> Catalog::update_proxy(std::int64_t id, const traits::ProxyOutcome& o) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(std::string stats, json::to_text(o.stats));
  std::optional<float> temp, tint;
  if (o.asshot_wb) {
    temp = o.asshot_wb->first;
    tint = o.asshot_wb->second;
  }
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE photos SET width=?2, height=?3, orientation=?4, "
                                       "source_orientation=?5, stats_json=?6, "
                                       "wb_temp_asshot = COALESCE(?7, wb_temp_asshot), "
                                       "wb_tint_asshot = COALESCE(?8, wb_tint_asshot), "
                                       "ingest_state = ingest_state | 2 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, o.width, o.height, o.orientation, o.source_orientation, stats, temp, tint));
  return stmt.run();
}

Result<void> Catalog::update_analysis(std::int64_t id, const traits::Analysis& a) {
  const std::vector<std::byte> embedding = embedding_to_blob(a.embedding);
  std::optional<std::vector<std::byte>> structure;
  if (a.structure) structure = embedding_to_blob(*a.structure);
  // A record that cannot be written is stored as the empty text, which
  // reads back as absent; the analysis itself is still kept.
  const std::string quality = text_or_empty(a.quality);
  // Faces not looked for are stored as NULL: unknown, not "none".
  std::optional<std::string> faces;
  if (a.faces) faces = text_or_empty(*a.faces);

  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE photos SET embedding=?2, sharpness=?3, aesthetic=?4, "
                                       "embed_version=?5, quality_json=?6, structure=?7, structure_version=?8, "
                                       "aesthetic_measured=?9, faces_json=?10, eyes_version=?11, "
                                       "ingest_state = ingest_state | 4 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, sqlite::Blob{embedding}, a.sharpness, a.aesthetic, a.embed_version, quality));
  if (structure) {
    LX_TRY(stmt.bind(7, sqlite::Blob{*structure}));
  } else {
    LX_TRY(stmt.bind(7, nullptr));
  }
  LX_TRY(stmt.bind(8, a.structure_version));
  LX_TRY(stmt.bind(9, a.aesthetic_measured));
  if (faces) {
    LX_TRY(stmt.bind(10, *faces));
  } else {
    LX_TRY(stmt.bind(10, nullptr));
  }
  LX_TRY(stmt.bind(11, a.eyes_version));
  return stmt.run();
}

Result<void> Catalog::set_faces(std::int64_t id, const std::vector<model::FaceRect>& faces,
                                std::uint32_t eyes_version) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(std::string text, json::to_text(faces));
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE photos SET faces_json=?2, eyes_version=?3 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, text, eyes_version));
  return stmt.run();
}

std::vector<std::byte> embedding_to_blob(std::span<const float> values) {
  std::vector<std::byte> out(values.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &values[i], 4);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFFu);
    }
  }
  return out;
}

std::vector<float> embedding_from_blob(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
      std::memcpy(&out[i], &bits, 4);
    }
  }
  return out;
}

Result<Upserted> Catalog::upsert_photo(std::string_view pair_key, const std::optional<std::filesystem::path>& raw,
                                       const std::optional<std::filesystem::path>& jpeg) {
  std::optional<std::string> raw_text, jpeg_text;
  if (raw) raw_text = path_text(*raw);
  if (jpeg) jpeg_text = path_text(*jpeg);

  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto find, db_.prepare("SELECT id FROM photos WHERE pair_key = ?1"));
  LX_TRY(find.bind(1, pair_key));
  LX_TRY_ASSIGN(bool found, find.step());
  if (found) {
    LX_TRY_ASSIGN(std::int64_t id, find.i64(0));
    LX_TRY_ASSIGN(auto update, db_.prepare("UPDATE photos SET raw_path = COALESCE(raw_path, ?2), "
                                           "jpeg_path = COALESCE(jpeg_path, ?3) WHERE id = ?1"));
    LX_TRY(update.bind_all(id, raw_text, jpeg_text));
    LX_TRY(update.run());
    return Upserted{id, false};
  }
  LX_TRY_ASSIGN(auto insert, db_.prepare("INSERT INTO photos (pair_key, raw_path, jpeg_path) VALUES (?1, ?2, ?3)"));
  LX_TRY(insert.bind_all(pair_key, raw_text, jpeg_text));
  LX_TRY(insert.run());
  return Upserted{db_.last_insert_rowid(), true};
}

Result<std::int64_t> Catalog::count_photos() const {
  std::lock_guard lock(mutex_);
  return single_count(db_, "SELECT count(*) FROM photos");
}

Result<void> Catalog::set_eyes_version(std::int64_t id, std::uint32_t version) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE photos SET eyes_version=?2 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, version));
  return stmt.run();
}

Result<std::vector<NeedsEyes>> Catalog::photos_needing_eyes(std::uint32_t version) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT id, faces_json FROM photos "
                                       "WHERE embedding IS NOT NULL AND eyes_version <> ?1 ORDER BY id"));
  LX_TRY(stmt.bind(1, version));
  return stmt.collect([](const sqlite::Statement& row) -> Result<NeedsEyes> {
    LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
    LX_TRY_ASSIGN(auto faces, row.opt_text(1));
    std::optional<bool> has_faces;
    if (faces) {
      // The faces are not parsed: an empty list is "[]" (or nothing at all)
      // once white space is trimmed.
      std::string_view t = *faces;
      constexpr std::string_view ws = " \t\n\r\f\v";
      const auto first = t.find_first_not_of(ws);
      t = first == std::string_view::npos ? std::string_view() : t.substr(first, t.find_last_not_of(ws) - first + 1);
      has_faces = !(t.empty() || t == "[]");
    }
    return NeedsEyes{id, has_faces};
  });
}

Result<void> Catalog::clear_stage(std::uint32_t bit) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE photos SET ingest_state = ingest_state & ~?1"));
  LX_TRY(stmt.bind(1, bit));
  return stmt.run();
}

Result<std::int64_t> Catalog::count_stale_embeddings(std::size_t dimension, std::uint32_t version) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT count(*) FROM photos WHERE embedding IS NOT NULL "
                                       "AND (length(embedding) <> ?1 OR embed_version <> ?2)"));
  LX_TRY(stmt.bind_all(static_cast<std::uint64_t>(dimension) * 4, version));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

Result<std::int64_t> Catalog::count_missing_structure(std::size_t dimension, std::uint32_t version) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT count(*) FROM photos WHERE embedding IS NOT NULL "
                                       "AND (structure IS NULL OR length(structure) <> ?1 "
                                       "OR structure_version <> ?2)"));
  LX_TRY(stmt.bind_all(static_cast<std::uint64_t>(dimension) * 4, version));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

Result<double> Catalog::largest_megapixels() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT max(width * height) FROM photos"));
  LX_TRY(stmt.step());
  LX_TRY_ASSIGN(auto largest, stmt.opt_f64(0));
  return largest ? *largest / 1000000.0 : 0.0;
}

}  // namespace lx_core::catalog
