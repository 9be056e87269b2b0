// The grid listing's cache of what each photograph's JSON columns read as.
//
// Parsing quality_json and faces_json was most of a whole-library listing,
// yet between two listings the texts of almost every photograph are the
// same. The cache keeps, per photo id, the parsed quality and the two face
// facts of the grid row. Private to the core library.
//
// Invariants:
// 1. Guarded by the catalogue's mutex: every member is used with it held.
//    The update hook runs inside a statement's step on the catalogue's own
//    connection, so under the mutex too.
// 2. An entry is what its photograph's stored texts read as when a listing
//    last read them. Any insert, update or delete of that photo row through
//    the catalogue's connection forgets it (SQLite's update hook, whichever
//    operation ran the statement), and a commit to the file by any other
//    connection forgets every entry (its PRAGMA data_version moved).
// 3. Entries are stored only by a listing that began outside any open
//    transaction, so a text that is rolled back later is never kept, and only
//    when no photo row changed between that listing's read and the storing.
// 4. Indexed by id, for ids up to a bound that follows the library's size;
//    a photograph beyond it is parsed on every listing.
#pragma once

#include <cstdint>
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
    std::uint32_t faces = 0;        // faces in the list; 0 when it does not read
    std::uint32_t closed_eyes = 0;
    bool faces_known = false;       // faces_json is not NULL
    bool held = false;              // the entry is filled
  };

  // Hooks the cache to the catalogue's connection (invariant 2).
  void watch(sqlite3* db);
  // The entry of `id`, or none.
  const Facts* find(std::int64_t id) const {
    if (id <= 0 || static_cast<std::uint64_t>(id) >= by_id.size()) return nullptr;
    const Facts& f = by_id[static_cast<std::size_t>(id)];
    return f.held ? &f : nullptr;
  }
  // Makes room for ids up to `last` (within the bound for a library of
  // `rows` photographs), before many puts.
  void reserve(std::int64_t last, std::size_t rows);
  // Stores an entry for `id` when it lies within the bound for a library of
  // `rows` photographs.
  void put(std::int64_t id, const Facts& facts, std::size_t rows);
  // Forgets every entry when `version` is not the data version the entries
  // were read under, and remembers it.
  void check_version(std::int64_t version);

  std::vector<Facts> by_id;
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
};

// The grid rows of the whole library in photo order, or of the photographs
// changed in `window` (in no particular order); under the catalogue's lock.
Result<void> read_grid_rows(const sqlite::Connection& db, GridCache& cache, bool with_embedding,
                            const ChangeWindow* window, std::vector<GridPhoto>& out, GridRead& read);
// Parses the texts the read left, over the data-parallel pool; outside the lock.
void parse_grid_texts(std::vector<GridPhoto>& out, GridRead& read);
// Keeps what was parsed, unless a row changed since the read; under the lock.
void keep_parsed(GridCache& cache, const std::vector<GridPhoto>& out, const GridRead& read);

}  // namespace lx_core::catalog::detail
