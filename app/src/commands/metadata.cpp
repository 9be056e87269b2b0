/*
 * Answers two requests about photographs: the full details of one photo, and a few facts for many
 * photos at once. Both handlers take the shared app state from the call, check their argument,
 * read the catalog and send a filled DTO back as JSON; the first step that fails ends the call
 * with a refusal. The details also draw on file sizes from disk and on the scoring settings, while
 * the facts come from the catalog alone.
 */
#include "quillmere_lib/commands/metadata.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

// The size the file system reports for a stored path, links followed; none
// when it cannot (the file moved away, a folder not reachable).
std::optional<std::uint64_t> size_on_disk(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  struct stat st {};
  if (::stat(stored->c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Stored paths may hold bytes that are not valid UTF-8, which JSON text cannot carry. The result
// is for the reply only; opening a file needs the stored form, as size_on_disk uses it.
std::optional<std::string> as_text(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return lx_core::text::utf8_lossy(*stored);
}

}  // namespace

Reply photo_metadata(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto photo_id = call.arg<std::int64_t>("photoId");
  if (!photo_id) return refuse(photo_id.error());
  const auto catalog = (*app)->catalog();

  // Two layers: the outer one says whether the read worked, the inner one whether the photo
  // exists.
  auto found = catalog->get_photo(*photo_id);
  if (!found) return refuse(err(found.error()));
  if (!*found) return refuse("no such photo");
  // Refers into found, which must stay alive and unchanged until the reply is built.
  const lx_core::model::Photo& p = **found;
  // This photograph's verdict alone: reading every verdict cost each call
  // the whole table.
  auto verdict = catalog->verdict(p.id);
  if (!verdict) return refuse(err(verdict.error()));

  static const std::vector<float> kNoEmbedding;
  // A photo without an embedding is looked up with an empty vector. The same config feeds the
  // score and the automatic grade below, so the two agree.
  const lx_core::grade::ScoreConfig config =
      lx_core::settings::AppSettings::load().score_config_for(p.embedding ? *p.embedding : kNoEmbedding);

  PhotoMetaDto d;
  d.id = p.id;
  d.pair_key = p.pair_key;
  d.name = p.name();
  d.raw_path = as_text(p.raw_path);
  d.jpeg_path = as_text(p.jpeg_path);
  d.raw_bytes = size_on_disk(p.raw_path);
  d.jpeg_bytes = size_on_disk(p.jpeg_path);
  d.width = p.width;
  d.height = p.height;
  // Converted before multiplying, so large sides cannot overflow an integer: 6000 by 4000 gives
  // 24.0.
  d.megapixels = static_cast<float>(p.width) * static_cast<float>(p.height) / 1'000'000.0f;
  d.orientation = p.orientation;
  d.source_orientation = p.source_orientation;
  d.captured_at = p.exif.captured_at;
  d.camera = p.exif.camera;
  d.lens = p.exif.lens;
  d.iso = p.exif.iso;
  d.shutter_s = p.exif.shutter;
  d.aperture = p.exif.aperture;
  d.focal_mm = p.exif.focal_mm;
  d.exposure_bias = p.exif.exposure_bias;
  d.wb_temp_asshot = p.exif.wb_temp_asshot;
  d.wb_tint_asshot = p.exif.wb_tint_asshot;
  // Only finite values: an f-number of 0 would make the reply unwritable.
  d.ev100 = p.exif.ev100();
  d.exposure = p.exif.exposure();
  d.sharpness = p.sharpness;
  d.aesthetic = p.aesthetic;
  d.aesthetic_measured = p.aesthetic_measured;
  d.quality = p.quality;
  d.quality_score = p.quality_score(config);
  if (p.stats) {
    d.p01 = p.stats->p01;
    d.p50 = p.stats->p50;
    d.p99 = p.stats->p99;
    d.mean_rgb = p.stats->mean_rgb;
  }
  // A stored verdict wins. Without one, a grade is worked out only once the analysis stage bit is
  // set; otherwise the grade keeps its default. It needs quality_score, filled above.
  if (*verdict) {
    d.grade = (*verdict)->grade;
    d.graded_by_user = (*verdict)->by_user;
    d.verdict_reason = (*verdict)->reason;
  } else if (p.ingest_state & lx_core::catalog::kStageAnalysis) {
    d.grade = lx_core::grade::auto_grade(d.quality_score.total, config);
  }
  if (p.embedding) d.embedding_dim = p.embedding->size();
  d.ingest_state = p.ingest_state;
  return json_reply(d);
}

// The reply is held as columns: entry i of each vector describes the same photo. An empty id list
// passes both checks.
Reply frame_facts(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto ids = call.arg<std::vector<std::int64_t>>("photoIds");
  if (!ids) return refuse(ids.error());
  if (ids->size() > kMostFrameFacts)
    return refuse(fmt::format("invalid args `photoIds` for command `{}`: at most {} photos a call, not {}",
                              call.command(), kMostFrameFacts, ids->size()));
  // One bad id refuses the whole call before the catalog is read: 0 is refused, 1 passes.
  for (const std::int64_t id : *ids)
    if (id <= 0)
      return refuse(fmt::format("invalid args `photoIds` for command `{}`: a photo id is a whole number above 0, not {}",
                                call.command(), id));

  FrameFactsDto d;
  const std::size_t n = ids->size();
  d.id.reserve(n);
  d.captured_at.reserve(n);
  d.pair_key.reserve(n);
  d.orientation.reserve(n);
  d.width.reserve(n);
  d.height.reserve(n);
  d.exposure.reserve(n);
  // The position argument is ignored and the id is pushed with its row, so match rows by id. Each
  // row must push to all seven columns, or they fall out of step.
  const auto read = (*app)->catalog()->each_frame(*ids, [&](std::size_t, const lx_core::catalog::FrameFacts& f) {
    d.id.push_back(f.id);
    d.captured_at.push_back(f.exif.captured_at);
    d.pair_key.push_back(f.pair_key);
    d.orientation.push_back(f.orientation);
    d.width.push_back(f.width);
    d.height.push_back(f.height);
    d.exposure.push_back(f.exif.exposure());
  });
  if (!read) return refuse(err(read.error()));
  return json_reply(d);
}

}  // namespace quillmere_lib::commands
