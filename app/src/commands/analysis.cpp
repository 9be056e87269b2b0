/*
 * Runs photograph analysis for the page. Analysing pending photographs and analysing all again are
 * queued as jobs that also refresh local keywords, and their replies carry the job id. Clothing
 * and face detection work on one photograph's cached proxy and answer with the result itself; a
 * null answer means there was nothing to report from, which differs from an empty result. Faces
 * are written to the catalogue before the reply.
 */
#include "quillmere_lib/commands/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_ml/clothes.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/tags.hpp"
#include "quillmere_lib/state/analyzer.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/selection_models.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::jobs::JobCtx;
using state::AppState;

Reply job_reply(std::uint64_t id) { return Answer{lx_core::json::Value(id)}; }

}  // namespace

Reply analyze_pending(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kAnalyzingKind),
      [pipeline = (*app)->pipeline(), catalog = (*app)->catalog(), roots = (*app)->model_roots()](JobCtx& ctx) {
        auto analysed = pipeline->analyze_pending(ctx);
        // Newly analysed photographs get local keywords; tagged ones keep theirs.
        if (analysed) auto_tag(catalog, roots, ctx, true);
        // What is returned is the analysis result alone; keywords are attempted only if that
        // succeeded and do not change it.
        return analysed;
      });
  return job_reply(id);
}

Reply reanalyze_photos(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kReanalyzeKind),
      [pipeline = (*app)->pipeline(), catalog = (*app)->catalog(), roots = (*app)->model_roots()](JobCtx& ctx) {
        auto analysed = pipeline->reanalyze_all(ctx);
        // New measurements: every photograph's local keywords are made again.
        if (analysed) auto_tag(catalog, roots, ctx, false);
        return analysed;
      });
  return job_reply(id);
}

// Gives each clothing kind in the map its share and its mean colour in Oklab. The preview is
// sampled at every fourth pixel both ways, about one in sixteen, and the mean is taken over the
// Oklab values, not over the sRGB bytes.
std::vector<ClothingFoundDto> clothing_found(const lx_image::Mask& map, const lx_image::RgbImage& preview) {
  const std::array<float, 256>& linear = lx_image::engine::decode_table();
  std::vector<ClothingFoundDto> out;
  const std::uint32_t W = preview.width, H = preview.height;
  for (const auto& [kind, share] : lx_ml::clothes::kinds_found(map.data)) {
    std::array<double, 3> sum{};
    std::uint64_t count = 0;
    // An empty map must skip the loop, because width - 1 would wrap around in unsigned arithmetic.
    for (std::uint32_t y = 0; y < H && map.width > 0 && map.height > 0; y += 4)
      for (std::uint32_t x = 0; x < W; x += 4) {
        // Map and preview can differ in size, so the position is scaled down to a map cell: x 1000
        // in a 2000-wide preview falls on column 256 of a 512-wide map.
        const std::uint32_t mx = std::min<std::uint32_t>(x * map.width / std::max<std::uint32_t>(W, 1), map.width - 1);
        const std::uint32_t my = std::min<std::uint32_t>(y * map.height / std::max<std::uint32_t>(H, 1), map.height - 1);
        if (map.data[std::size_t{my} * map.width + mx] != static_cast<std::uint8_t>(kind)) continue;
        const std::uint8_t* px = preview.at(x, y);
        const float r = linear[px[0]], g = linear[px[1]], b = linear[px[2]];
        // Linear RGB to Oklab: a first matrix and cube roots here, a second matrix in the sums
        // below. White (1, 1, 1) makes l, m and s about 1, which gives lightness 1 and both colour
        // axes 0.
        const float l = std::cbrt(0.41222146f * r + 0.53633255f * g + 0.051445995f * b);
        const float m = std::cbrt(0.2119035f * r + 0.6806995f * g + 0.10739696f * b);
        const float s = std::cbrt(0.08830246f * r + 0.28171885f * g + 0.6299787f * b);
        sum[0] += 0.21045426f * l + 0.7936178f * m - 0.004072047f * s;
        sum[1] += 1.9779985f * l - 2.4285922f * m + 0.4505937f * s;
        sum[2] += 0.025904037f * l + 0.7827718f * m - 0.80867577f * s;
        ++count;
      }
    // The colour stays unset when no sampled pixel fell on this kind, as can happen with a very
    // small item; the kind and its share are still reported.
    ClothingFoundDto found{kind, share, std::nullopt};
    if (count > 0)
      found.colour = std::array<float, 3>{static_cast<float>(sum[0] / static_cast<double>(count)),
                                          static_cast<float>(sum[1] / static_cast<double>(count)),
                                          static_cast<float>(sum[2] / static_cast<double>(count))};
    out.push_back(found);
  }
  return out;
}

Reply detect_clothing(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("id");
  if (!id) return refuse(id.error());
  const fs::path cache_dir = (*app)->cache_dir();
  auto map = (*app)->selection_models().clothing_map(cache_dir, *id);
  if (!map) return Answer{lx_core::json::Value()};
  lx_image::RgbImage preview;
  // A proxy that cannot be decoded leaves the preview empty, so the kinds are answered without
  // colours and the command does not fail.
  if (auto decoded = lx_image::decode::decode_file(lx_core::pipeline::proxy_path(cache_dir, *id)))
    preview = lx_image::to_rgb8(*decoded);
  return json_reply(clothing_found(*map, preview));
}

Reply detect_faces(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  // Held for the whole command, so that the proxy is read from, and the faces stored in, the same
  // library.
  auto library = (*app)->active();
  // One analyser for the detection and the version stamped with it, even
  // when the models are reloaded meanwhile.
  const auto analyzer = (*app)->analyzer()->current();
  auto faces = analyzer->detect_faces(lx_core::pipeline::proxy_path(library->cache_dir, *id));
  if (!faces) return refuse(err(faces.error()));
  // No list at all answers null and leaves the stored faces as they are. An empty list is a
  // result: it is stored and answers 0.
  if (!*faces) return Answer{lx_core::json::Value()};
  if (auto stored = library->catalog->set_faces(*id, **faces, analyzer->eyes_version()); !stored)
    return refuse(err(stored.error()));
  return Answer{lx_core::json::Value(static_cast<std::uint64_t>((*faces)->size()))};
}

}  // namespace quillmere_lib::commands
