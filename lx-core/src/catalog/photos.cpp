// Photo rows: storing found photographs and their stage results, and the
// queries by which the stages find work left to do.
#include <cstring>

#include "catalog/common.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

static_assert(sizeof(float) == 4);

Result<std::int64_t> single_count(const sqlite::Connection& db, std::string_view sql) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

}  // namespace

std::vector<std::byte> embedding_to_blob(std::span<const float> values) {
  std::vector<std::byte> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFFu);
  }
  return out;
}

std::vector<float> embedding_from_blob(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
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
  std::vector<NeedsEyes> out;
  for (;;) {
    LX_TRY_ASSIGN(bool more, stmt.step());
    if (!more) break;
    LX_TRY_ASSIGN(std::int64_t id, stmt.i64(0));
    LX_TRY_ASSIGN(auto faces, stmt.opt_text(1));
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
    out.push_back({id, has_faces});
  }
  return out;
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
