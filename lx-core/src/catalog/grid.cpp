// The grid's light rows. No BLOB is read unless the embedding is asked for.
//
// The rows are read under the catalogue's lock with their quality and faces
// still as text; the texts are parsed after the lock is released, spread over
// the data-parallel pool (each row on its own, so the result does not depend
// on the scheduling), and the face list is counted and dropped at once. The
// JSON is most of a large library's listing time, and none of it needs the
// connection.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/model/stored.hpp"

namespace lx_core::catalog {

bool eyes_closed(const model::FaceRect& face) noexcept {
  // Written so that a NaN compares false and never counts.
  return face.eyes && face.eyes->blink >= 0.45f && face.eyes->open <= 0.22f;
}

namespace {

constexpr std::string_view kGridColumns =
    "SELECT id, raw_path, jpeg_path, pair_key, captured_at, camera, lens, width, height, sharpness, aesthetic, "
    "aesthetic_measured, quality_json, faces_json, ingest_state";

}  // namespace

Result<std::vector<GridPhoto>> Catalog::list_photos_for_grid(bool with_embedding) const {
  std::vector<GridPhoto> out;
  std::vector<std::optional<std::string>> quality_texts;
  std::vector<std::optional<std::string>> faces_texts;
  {
    std::lock_guard lock(mutex_);
    LX_TRY(read_grid_rows(with_embedding, out, quality_texts, faces_texts));
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      GridPhoto& g = out[i];
      if (const auto& faces = faces_texts[i]) {
        g.faces_known = true;
        const auto list = model::read_stored<std::vector<model::FaceRect>>(g.id, "faces_json", *faces);
        if (list) {
          g.faces = list->size();
          for (const model::FaceRect& f : *list) g.closed_eyes += eyes_closed(f) ? 1 : 0;
        }
      }
      if (const auto& quality = quality_texts[i]) {
        g.quality = model::read_stored<model::QualityMetrics>(g.id, "quality_json", *quality);
      }
    }
  });
  return out;
}

Result<void> Catalog::read_grid_rows(bool with_embedding, std::vector<GridPhoto>& out,
                                     std::vector<std::optional<std::string>>& quality_texts,
                                     std::vector<std::optional<std::string>>& faces_texts) const {
  // Positions follow the select list above.
  enum : int {
    kId, kRaw, kJpeg, kKey, kCaptured, kCamera, kLens, kWidth, kHeight, kSharpness, kAesthetic, kMeasured,
    kQuality, kFaces, kState, kEmbedding
  };
  for (const std::string_view half : kPhotoOrderHalves) {
    std::string sql(kGridColumns);
    if (with_embedding) sql += ", embedding";
    sql += " FROM photos";
    sql += half;
    LX_TRY_ASSIGN(auto stmt, db_.prepare(sql));
    LX_TRY(stmt.each_row([&](const sqlite::Statement& s) -> Result<void> {
      GridPhoto g;
      LX_TRY_ASSIGN(g.id, s.i64(kId));
      LX_TRY_ASSIGN(auto quality, s.opt_text(kQuality));
      LX_TRY_ASSIGN(auto faces, s.opt_text(kFaces));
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
      out.push_back(std::move(g));
      quality_texts.push_back(std::move(quality));
      faces_texts.push_back(std::move(faces));
      return {};
    }));
  }
  return {};
}

}  // namespace lx_core::catalog
