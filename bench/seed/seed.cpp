/*
 * Invents a photo library and stores it through the catalogue. Seeder::next_batch makes
 * photographs in capture order, moving one clock and one random stream forward, and store_analysed
 * writes the rows of each. Scenes, bursts and verdicts gather in memory meanwhile, as they name
 * ids the catalogue gives out only when a photograph is stored. finish hands them over, so it must
 * come after the batches, once next_batch answers an empty one. seed_rows runs that whole sequence
 * and returns the list.
 */
#include "seed/seed.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "lx_core/ingest/scan.hpp"
#include "lx_core/pipeline/cache.hpp"

namespace quillmere_seed {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBurst = 8;              // frames per burst
constexpr std::int64_t kEpoch = 1'609'459'200;  // 2021-01-01 00:00 in camera time

// next_batch picks from both tables with a literal modulo 6, so a change in length must be made
// there too.
const char* const kCameras[] = {"Nikon Z 6_2",   "Canon EOS R5",        "Sony ILCE-7M4",
                                "FUJIFILM X-T5", "OLYMPUS E-M1MarkIII", "Panasonic DC-S5"};
const char* const kLenses[] = {"24-70mm f/2.8", "50mm f/1.8", "70-200mm f/4", "16-35mm f/4", "35mm f/1.4", ""};

int year_of(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds * 1s});
  return static_cast<int>(year_month_day{day}.year());
}

}  // namespace

lx_core::traits::ProxyOutcome plain_outcome() {
  lx_core::traits::ProxyOutcome proxy;
  proxy.width = 3000;
  proxy.height = 2000;
  proxy.stats = {0.02f, 0.4f, 0.97f, {0.3f, 0.35f, 0.4f}};
  return proxy;
}

// The upsert comes first because the later updates and the cache paths need its id. The outcome is
// taken by value: many photographs share one preview set, and each copy gets its own paths. Those
// paths are only named here; the caller puts files there. No transaction is opened here, so a
// caller storing many rows wraps the calls in a batch.
std::expected<std::int64_t, std::string> store_analysed(lx_core::catalog::Catalog& catalog, std::string_view pair_key,
                                                        const fs::path& file, const lx_core::model::ExifMeta& exif,
                                                        lx_core::traits::ProxyOutcome proxy,
                                                        const lx_core::traits::Analysis& analysis,
                                                        const fs::path& cache) {
  auto up = catalog.upsert_photo(pair_key, std::nullopt, file);
  if (!up) return std::unexpected(up.error().to_string());
  const std::int64_t id = up->id;
  if (auto r = catalog.update_exif(id, exif); !r) return std::unexpected(r.error().to_string());
  if (!cache.empty()) {
    proxy.thumb_path = lx_core::pipeline::thumb_path(cache, id);
    proxy.proxy_path = lx_core::pipeline::proxy_path(cache, id);
  }
  if (auto r = catalog.update_proxy(id, proxy); !r) return std::unexpected(r.error().to_string());
  if (auto r = catalog.update_analysis(id, analysis); !r) return std::unexpected(r.error().to_string());
  return id;
}

Seeder::Seeder(lx_core::catalog::Catalog& catalog, Plan plan)
    : catalog_(catalog), plan_(std::move(plan)), t_(kEpoch), rng_(42), u_(0.0f, 1.0f) {
  // Keeps the divisor of the preview choice in next_batch above zero.
  if (plan_.outcomes.empty()) plan_.outcomes.push_back(plain_outcome());
  // Shoots of 100 photographs, spread evenly (with jitter) over the span.
  const std::int64_t photos = std::max<std::int64_t>(plan_.photos, 0);
  // Rounds up, so 250 photographs make 3 shoots, the last one half full.
  const std::int64_t shoots = (photos + kShoot - 1) / kShoot;
  const double years = photos <= 50'000 ? 3.0 : 3.0 + 7.0 * std::min(1.0, (photos - 50'000) / 450'000.0);
  // 50,000 photographs make 500 shoots over 3 years, a mean gap of about 189,000 seconds or 2.2
  // days. The max avoids a division by zero for an empty plan.
  mean_gap_ = years * 365.25 * 86'400.0 / static_cast<double>(std::max<std::int64_t>(shoots, 1));
  // Full size from the start, since a caller may read the folders of one batch on another thread
  // while next_batch fills in later ones; growing the vector would move them.
  shoot_folders_.resize(static_cast<std::size_t>(shoots));
}

// Must build the same path that next_batch stores for the photograph.
fs::path Seeder::file_of(const Placed& p) const { return folder_of(p) / fmt::format("IMG_{:05}.jpg", p.index + 1); }

std::expected<const std::vector<Placed>*, std::string> Seeder::next_batch() {
  // The answer points at this vector, so each call overwrites the previous batch; callers copy
  // what they want to keep.
  written_.clear();
  const std::int64_t first = next_;
  const std::int64_t end = std::min(plan_.photos, first + kBatch);
  if (first >= end) return &written_;
  auto batch = catalog_.begin_batch();
  if (!batch) return std::unexpected(batch.error().to_string());
  auto& u = u_;
  auto& rng = rng_;
  const auto previews = static_cast<std::int64_t>(plan_.outcomes.size());
  for (std::int64_t i = first; i < end; ++i) {
    const std::int64_t shoot = i / kShoot;
    const std::int64_t at = i % kShoot;
    // Bursts are two of every three runs of eight frames, fired within a
    // second of each other; other frames are a few seconds to minutes apart.
    const std::int64_t run = at / kBurst;
    // A shoot of 100 holds 12 full runs and 4 frames over. The first test keeps those 4 out of the
    // bursts, which leaves runs 0, 1, 3, 4, 6, 7, 9 and 10.
    const bool in_burst = run < kShoot / kBurst && run % 3 != 2;
    if (at == 0) {
      t_ += static_cast<std::int64_t>(mean_gap_ * (0.5 + u(rng)));
      // The year is taken at the start of the shoot, so a shoot that runs past New Year stays in
      // one folder.
      shoot_folders_[static_cast<std::size_t>(shoot)] =
          plan_.sources / fmt::format("{:04}", year_of(t_)) / fmt::format("shoot_{:04}", shoot);
      scenes_.push_back({0, lx_core::model::kGroupScene, std::nullopt, std::nullopt, {}});
    }
    // Within a burst the step truncates to 0 or 1 second; otherwise it is 5 seconds to about two
    // minutes. Either branch takes one draw.
    t_ += in_burst && at % kBurst != 0 ? static_cast<std::int64_t>(u(rng) * 1.5f)
                                       : 5 + static_cast<std::int64_t>(u(rng) * 115);
    const int k = static_cast<int>(i % previews);
    const fs::path file = shoot_folders_[static_cast<std::size_t>(shoot)] / fmt::format("IMG_{:05}.jpg", i + 1);

    lx_core::model::ExifMeta exif;
    exif.captured_at = t_;
    exif.camera = kCameras[shoot % 6];
    // The lens changes every 37 photographs as well as with the shoot, so one shoot mixes lenses.
    if (*kLenses[(shoot + i / 37) % 6]) exif.lens = kLenses[(shoot + i / 37) % 6];
    exif.iso = 100u << (i % 6);
    exif.shutter = 1.0f / static_cast<float>(60 << (i % 5));
    exif.aperture = 2.8f + static_cast<float>(i % 4);
    exif.focal_mm = 24.0f + static_cast<float>(i % 50);

    lx_core::traits::Analysis a;
    a.embedding.resize(16);
    for (auto& e : a.embedding) e = u(rng) - 0.5f;
    a.embed_version = 1;
    // Measures spread so that the scores grade about 60 % Poor, 40 % Good
    // and a few Perfect, as an archive does.
    a.sharpness = 100.0f * std::pow(15.0f, u(rng));
    a.aesthetic = 3.5f + u(rng) * 4.0f;
    a.aesthetic_measured = true;
    // The random exponent spreads values evenly by ratio from 30 to 1200: a draw of 0.5 gives
    // about 190, not the midpoint 615.
    a.quality.resolved_detail = 30.0f * std::pow(40.0f, u(rng));
    a.quality.subject_sharpness = a.sharpness * 0.8f;
    a.quality.focus_on_subject = 0.6f + 0.4f * u(rng);
    a.quality.colorfulness = 15.0f + u(rng) * 70.0f;
    a.quality.median_luma = 0.3f + 0.25f * u(rng);
    a.quality.tonal_range = 0.6f + u(rng) * 0.4f;
    a.quality.clipped_highlights = u(rng) * 0.05f;
    a.quality.edge_contact = u(rng) * 0.5f;
    // An empty list records that faces were looked for and none found, which differs from an unset
    // one.
    a.faces.emplace();
    // Braces evaluate left to right, which fixes the order of the two eye draws.
    if (u(rng) < 0.2f) a.faces->push_back({0.4f, 0.3f, 0.2f, 0.25f, 0.9f, lx_core::model::EyeState{u(rng), u(rng)}});
    a.eyes_version = 1;
    a.quality.face_count = static_cast<std::uint32_t>(a.faces->size());
    a.quality.face_area = a.quality.face_count ? 0.05f : 0.0f;

    auto stored = store_analysed(catalog_, lx_core::ingest::pair_key(file), file, exif,
                                 plan_.outcomes[static_cast<std::size_t>(k)], a, plan_.cache);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::int64_t id = *stored;
    written_.push_back({id, i, k});

    // A shoot is a scene; the last frame of each burst is culled as a
    // duplicate; every fiftieth photograph is graded by hand.
    scenes_.back().members.push_back(id);
    if (!scenes_.back().key_photo_id) scenes_.back().key_photo_id = id;
    if (in_burst) {
      // The first frame opens the burst that the next seven join, tied to its scene by position in
      // scenes_.
      if (at % kBurst == 0) bursts_.push_back({{0, lx_core::model::kGroupBurst, id, std::nullopt, {}}, scenes_.size() - 1});
      bursts_.back().first.members.push_back(id);
      // A plan that ends inside a burst leaves it short and without a verdict.
      if (at % kBurst == kBurst - 1)
        verdicts_.push_back({id, lx_core::model::Grade::Reject, false,
                             "kept 7 of 8 frames of this burst; this one ranked 8th, 3.4 points behind the best"});
    }
    // Offsets 3 and 53 in a shoot are never the eighth frame of a run, so a hand grade and a burst
    // verdict never fall on one photograph.
    if (i % 50 == 3) {
      const auto grade = i % 100 == 3 ? lx_core::model::Grade::Perfect : lx_core::model::Grade::Reject;
      if (auto r = catalog_.set_grade(id, grade, std::nullopt); !r) return std::unexpected(r.error().to_string());
    }
  }
  if (auto r = batch->commit(); !r) return std::unexpected(r.error().to_string());
  // Moves on only after the commit. The clock, draws and groups have already advanced by then, so
  // a failed call cannot simply be repeated.
  next_ = end;
  return &written_;
}

std::expected<void, std::string> Seeder::finish() {
  if (auto r = catalog_.replace_organization(scenes_, bursts_); !r) return std::unexpected(r.error().to_string());
  if (auto r = catalog_.apply_auto_verdicts(verdicts_); !r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<std::vector<Placed>, std::string> seed_rows(lx_core::catalog::Catalog& catalog, Plan plan) {
  Seeder seeder(catalog, std::move(plan));
  std::vector<Placed> all;
  for (;;) {
    auto batch = seeder.next_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if ((*batch)->empty()) break;
    all.insert(all.end(), (*batch)->begin(), (*batch)->end());
  }
  if (auto done = seeder.finish(); !done) return std::unexpected(std::move(done.error()));
  return all;
}

}  // namespace quillmere_seed
