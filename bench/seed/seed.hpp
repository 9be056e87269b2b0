// The rows of a large seeded library, written through the catalogue's own
// calls: shoots of 100 photographs spread over three years (ten at
// 500,000), six cameras, every photograph analysed and its faces looked
// for, bursts and scenes as the organiser leaves them with the weaker frame
// of each burst rejected as a duplicate, every fiftieth graded by hand. The
// seeding tool (seed_library.cpp) adds the files and previews; benchmarks
// that call commands on a large library use the rows alone, so both measure
// one and the same library.
//
// The same count gives the same rows, value for value: the random draws
// are made in one fixed order from one seed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/catalog.hpp"

namespace quillmere_seed {

inline constexpr std::int64_t kShoot = 100;     // photographs per shoot (and per folder)
inline constexpr std::int64_t kBatch = 10'000;  // photographs per transaction
static_assert(kBatch % kShoot == 0, "a batch starts on a shoot");

// One stored photograph.
struct Placed {
  std::int64_t id;
  std::int64_t index;  // 0-based, in capture order
  int preview;         // which preview set it shows
};

struct Plan {
  std::int64_t photos = 0;
  // Where the shoot folders go ("<year>/shoot_<n>" below it); each photo's
  // file is "IMG_<index + 1>.jpg" in its shoot's folder.
  std::filesystem::path sources;
  // The preview cache whose thumb and proxy paths the rows name.
  std::filesystem::path cache;
  // The preview facts of each preview set; photograph i shows set
  // i % outcomes.size(). At least one.
  std::vector<lx_core::traits::ProxyOutcome> outcomes;
};

// The preview facts of a 3000 x 2000 photograph seeded without a preview
// set of its own.
lx_core::traits::ProxyOutcome plain_outcome();

class Seeder {
 public:
  Seeder(lx_core::catalog::Catalog& catalog, Plan plan);

  // Writes the next batch of up to kBatch photographs in one transaction
  // and answers them; none once every photograph is written.
  std::expected<const std::vector<Placed>*, std::string> next_batch();
  // Once every batch is written: the scenes and bursts, then the verdicts
  // of the bursts' weaker frames.
  std::expected<void, std::string> finish();

  // The folder of a written photograph's shoot. Stays valid while later
  // batches are written.
  const std::filesystem::path& folder_of(const Placed& p) const {
    return shoot_folders_[static_cast<std::size_t>(p.index / kShoot)];
  }
  // The photograph's source file.
  std::filesystem::path file_of(const Placed& p) const;

 private:
  lx_core::catalog::Catalog& catalog_;
  Plan plan_;
  std::int64_t next_ = 0;  // the index of the next photograph to write
  double mean_gap_ = 0;    // seconds between shoots, on average
  std::int64_t t_;         // the capture time of the last photograph
  std::vector<std::filesystem::path> shoot_folders_;  // sized once
  std::vector<Placed> written_;
  std::vector<lx_core::model::Verdict> verdicts_;
  std::vector<lx_core::model::Group> scenes_;
  std::vector<std::pair<lx_core::model::Group, std::optional<std::size_t>>> bursts_;
  std::mt19937 rng_;
  std::uniform_real_distribution<float> u_;
};

// Every photograph of `plan` written, organised and judged; the
// photographs in capture order.
std::expected<std::vector<Placed>, std::string> seed_rows(lx_core::catalog::Catalog& catalog, Plan plan);

// One analysed photograph stored as the seeder stores it: its row, capture
// facts, preview facts (naming the thumb and proxy files of `cache` for its
// id, unless `cache` is empty) and analysis; its id. Benchmarks with rows
// of their own shape (a day of shooting) store them through it too.
std::expected<std::int64_t, std::string> store_analysed(lx_core::catalog::Catalog& catalog, std::string_view pair_key,
                                                        const std::filesystem::path& file,
                                                        const lx_core::model::ExifMeta& exif,
                                                        lx_core::traits::ProxyOutcome proxy,
                                                        const lx_core::traits::Analysis& analysis,
                                                        const std::filesystem::path& cache = {});

}  // namespace quillmere_seed
