// The grid listing's cache of what each photograph's JSON columns read as.
//
// Parsing quality_json and faces_json was most of a whole-library listing,
// yet between two listings the texts of almost every photograph are the
// same. The cache keeps, per photo id, the parsed quality and the two face
// facts of the grid row. Private to the core library.
//
// Invariants:
// 1. Guarded by the catalogue's mutex, but for the table of facts itself:
//    a table is never changed while anything but the cache holds it, so a
//    listing takes the current one under the mutex and reads it from any
//    thread after. One that only the cache holds may be filled in place.
// 2. `held[id]` says that the facts of `id` in the current table are what
//    its stored texts read as now. Any insert, update or delete of that
//    photo row through the catalogue's connection clears it (SQLite's
//    update hook, whichever operation ran the statement), and a commit to
//    the file by any other connection (its PRAGMA data_version moved)
//    clears them all with the table. The facts of a cleared flag stay in
//    the table: a listing whose state began before the change takes them.
// 3. Facts are kept only by a listing that began outside any transaction
//    (so a text rolled back later is never kept), and only when no photo
//    row changed between that listing's read and the keeping; a ranged
//    listing also only when no other table was published meanwhile.
// 4. Indexed by id, for ids up to a bound that follows the library's size;
//    a photograph beyond it is parsed on every listing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/model/photo.hpp"

struct sqlite3;

namespace lx_core::catalog::detail {

struct GridCache {
  // What the grid row takes from the two texts.
  struct Facts {
    std::optional<model::QualityMetrics> quality;
    std::uint32_t faces = 0;  // faces in the list; 0 when it does not read
    std::uint32_t closed_eyes = 0;
    bool faces_known = false;  // faces_json is not NULL
  };
  using Table = std::vector<Facts>;

  // Hooks the cache to the catalogue's connection (invariant 2).
  void watch(sqlite3* db);
  // Forgets everything when `version` is not the data version the table was
  // read under, and remembers it.
  void check_version(std::int64_t version);

  std::shared_ptr<const Table> table = std::make_shared<Table>();  // never made const: see keep_parsed
  std::vector<std::uint8_t> held;  // by id; 1 where the table's facts are current
  std::int64_t data_version = -1;
  std::uint64_t changes = 0;  // photo rows changed through the connection, ever
};

// A row whose texts are still to be parsed.
struct Unparsed {
  std::size_t row;
  std::optional<std::string> quality;
  std::optional<std::string> faces;
};

// What one reading of grid rows read, beside its rows.
struct GridRead {
  std::vector<Unparsed> unparsed;
  bool cacheable = false;       // began outside any transaction (invariant 3)
  std::int64_t data_version = 0;
  std::uint64_t changes = 0;    // the cache's count of row changes when the read ended
  std::size_t library = 0;      // photographs in the library the read saw
};

// The grid rows of the whole library in photo order, or of the photographs
// changed in `window` (in no particular order), on the catalogue's own
// connection and under its lock; the texts of rows the cache does not hold
// are left in `read`.
Result<void> read_grid_rows(const sqlite::Connection& db, GridCache& cache, bool with_embedding,
                            const ChangeWindow* window, std::vector<GridPhoto>& out, GridRead& read);
// Parses the texts the read left, over the data-parallel pool; outside the lock.
void parse_grid_texts(std::vector<GridPhoto>& out, GridRead& read);
// Keeps what was parsed, unless a row changed since the read; under the lock.
void keep_parsed(GridCache& cache, const std::vector<GridPhoto>& out, const GridRead& read);

}  // namespace lx_core::catalog::detail
