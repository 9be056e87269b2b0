// The grid's light rows, of the whole library or of a window of changes
// (catalog/changes.cpp). No BLOB is read unless the embedding is asked for.
//
// A whole-library listing is spread over the data-parallel pool: the rows
// are read in ranges of ids, each reader (one of the catalogue's read-only
// connections, catalog/readers.hpp) taking the next range until none is
// left, and then put in photo order in memory. Every reader sees the same
// state: each begins its read transaction inside one window under the
// catalogue's lock, where nothing is written through the catalogue, and a
// commit by another program in that window shows as the data version
// moving across it. The lock is held for that window and for publishing
// what was parsed, never while rows are read or parsed, so writes go on
// while a large listing runs.
//
// A photograph's parsed quality and face facts come from the grid cache
// (grid_cache.hpp) when it holds them; only the others' texts are copied
// out, parsed by their reader as it reads the row (each row on its own, so
// the result does not depend on the scheduling, and no text is held past
// its row), and published in a new table of the cache. A listing of a
// library whose texts did not change since the last one parses nothing.
//
// Inside a write batch the rows are read on the catalogue's own connection,
// which alone sees the batch's writes: under the lock, in the photo order
// of SQLite's index, every text parsed after the lock is released and the
// cache left alone. So are those of a catalogue held in memory, which no
// other connection reaches (outside a batch it takes from the cache and
// keeps what it parsed), and those of a window of changes, which are few.
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <span>

#include "catalog/common.hpp"
#include "catalog/grid_cache.hpp"
#include "catalog/readers.hpp"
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
// Positions follow the select list above.
enum : int {
  kId, kRaw, kJpeg, kKey, kCaptured, kCamera, kLens, kWidth, kHeight, kSharpness, kAesthetic, kMeasured,
  kQuality, kFaces, kState, kEmbedding
};

// A connection for about every this many photographs, at most this many
// (the idle readers the catalogue keeps): one is worth its set-up only for
// many rows. Each reads ranges of ids of about kRangeRows photographs, so
// few rows are held twice while they join the result.
constexpr std::int64_t kReaderRows = 5'000;
constexpr std::int64_t kMostReaders = 8;
constexpr std::int64_t kRangeRows = 1'000;
constexpr std::int64_t kRangesPerReader = 64;

// A window of changes reads its photographs in no particular order.
constexpr std::array<std::string_view, 1> kWindow{
    " WHERE id IN (SELECT photo_id FROM photo_changes WHERE seq > ?1 AND seq <= ?2 AND gone = 0)"};

std::string select_sql(bool with_embedding, std::string_view rest) {
  std::string sql(kGridColumns);
  if (with_embedding) sql += ", embedding";
  sql += " FROM photos";
  sql += rest;
  return sql;
}

// The row's columns but the two texts.
Result<void> read_plain(const sqlite::Statement& s, bool with_embedding, GridPhoto& g) {
  LX_TRY_ASSIGN(g.id, s.i64(kId));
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
}

Result<Unparsed> read_texts(const sqlite::Statement& s, std::size_t row) {
  Unparsed u{row, std::nullopt, std::nullopt};
  LX_TRY_ASSIGN(u.quality, s.opt_text(kQuality));
  LX_TRY_ASSIGN(u.faces, s.opt_text(kFaces));
  return u;
}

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
  return f;
}

void apply(const GridCache::Facts& f, GridPhoto& g) {
  g.quality = f.quality;
  g.faces = f.faces;
  g.closed_eyes = f.closed_eyes;
  g.faces_known = f.faces_known;
}

GridCache::Facts facts_of(const GridPhoto& g) {
  return {g.quality, static_cast<std::uint32_t>(g.faces), g.closed_eyes, g.faces_known};
}

// The first id of range k of n over the ids first..last, the ranges as
// even as whole ids allow.
std::int64_t range_start(std::int64_t first, std::int64_t last, std::size_t k, std::size_t n) {
  const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
  const std::uint64_t step = span / n, extra = span % n;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + k * step + std::min<std::uint64_t>(k, extra));
}

Result<std::int64_t> single_integer(const sqlite::Connection& db, std::string_view sql) {
  LX_TRY_ASSIGN(auto stmt, db.prepare(sql));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}


// The photo order of the SQL listing, "captured_at IS NULL, captured_at,
// id", for rows held in memory.
struct OrderKey {
  std::int64_t captured;
  std::int64_t id;
  std::uint32_t at;  // the row's place before sorting
  bool undated;
  bool operator<(const OrderKey& o) const {
    if (undated != o.undated) return !undated;
    if (captured != o.captured) return captured < o.captured;
    return id < o.id;
  }
};

// Puts the rows in photo order, moving each row once; rows already in it
// (a library stored in capture order, read in id order) are left as they are.
// Ends the readers' reads once their tasks are done, gives back each
// connection whose task did not fail (one that failed is closed), and
// answers the first failure.
template <class Readers, class GiveBack>
Result<void> end_reads(std::vector<ReadScope>& ends, Readers& readers, std::vector<Result<void>>& results,
                       const GiveBack& give_back) {
  for (ReadScope& end : ends) end.finish();
  for (std::size_t w = 0; w < results.size(); ++w) {
    if (results[w]) give_back(std::move(readers[w]));
  }
  for (Result<void>& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

void sort_in_photo_order(std::vector<GridPhoto>& rows) {
  auto key_of = [&](std::size_t i) {
    const GridPhoto& g = rows[i];
    return OrderKey{g.captured_at.value_or(0), g.id, static_cast<std::uint32_t>(i), !g.captured_at};
  };
  bool sorted = true;
  for (std::size_t i = 1; i < rows.size() && sorted; ++i) sorted = !(key_of(i) < key_of(i - 1));
  if (sorted) return;
  std::vector<OrderKey> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = key_of(i);
  tbb::parallel_sort(keys.begin(), keys.end());
  // Row keys[p].at goes to place p: follow each cycle of the permutation.
  std::vector<bool> placed(rows.size(), false);
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (placed[start] || keys[start].at == start) {
      placed[start] = true;
      continue;
    }
    GridPhoto first = std::move(rows[start]);
    std::size_t p = start;
    for (;;) {
      placed[p] = true;
      const std::size_t from = keys[p].at;
      if (from == start) {
        rows[p] = std::move(first);
        break;
      }
      rows[p] = std::move(rows[from]);
      p = from;
    }
  }
}

extern "C" void forget_changed_row(void* cache, int, const char*, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "photos") != 0) return;
  auto& c = *static_cast<GridCache*>(cache);
  ++c.changes;
  if (rowid > 0 && static_cast<std::uint64_t>(rowid) < c.held.size()) c.held[static_cast<std::size_t>(rowid)] = 0;
}

// Ids of a library stay near its size unless rows were deleted in bulk; one
// far beyond is left out rather than sizing the table for it.
bool within(std::int64_t id, std::size_t rows) {
  return id > 0 && static_cast<std::uint64_t>(id) < 2 * static_cast<std::uint64_t>(rows) + 65'536;
}

bool held_in(const std::vector<std::uint8_t>& held, std::int64_t id) {
  return id > 0 && static_cast<std::uint64_t>(id) < held.size() && held[static_cast<std::size_t>(id)] != 0;
}

// One range's rows, read and not yet in the result.
struct Part {
  std::vector<GridPhoto> rows;
  std::vector<std::size_t> parsed;  // rows whose texts were parsed, not taken from the cache
};

// Where each range's rows go in the result: after those of every range
// before it, so a range's place is known once the ranges before it are
// read. Parts are handed out to be moved into the result, outside the lock,
// once their place is known and the result's elements exist.
struct Joining {
  explicit Joining(std::size_t ranges) : sizes(ranges, kUnread), offsets(ranges, 0) {}

  // Waits until range k may be read: at most `ahead` ranges past the first
  // whose place is not known yet, so that the parts waiting aside stay few
  // even when one reader is held up. False when a reader failed: the range
  // it held will never be read, and nobody reads on.
  bool may_read(std::size_t k, std::size_t ahead) {
    std::unique_lock lock(mutex);
    placed.wait(lock, [&] { return failed || k < known + ahead; });
    return !failed;
  }
  // A reader failed.
  void fail() {
    {
      std::lock_guard lock(mutex);
      failed = true;
    }
    placed.notify_all();
  }
  // Range k was read; answers the parts now ready to be placed.
  void read(std::size_t k, Part part, std::vector<std::pair<std::size_t, Part>>& ready) {
    std::unique_lock lock(mutex);
    sizes[k] = part.rows.size();
    waiting.emplace(k, std::move(part));
    while (known < sizes.size() && sizes[known] != kUnread) {
      offsets[known] = next_offset;
      next_offset += sizes[known];
      ++known;
    }
    for (auto it = waiting.begin(); it != waiting.end() && it->first < known;) {
      ready.emplace_back(it->first, std::move(it->second));
      it = waiting.erase(it);
    }
    lock.unlock();
    placed.notify_all();
  }

  static constexpr std::size_t kUnread = static_cast<std::size_t>(-1);
  std::mutex mutex;
  std::condition_variable placed;
  std::vector<std::size_t> sizes;    // rows of each range; kUnread until read
  std::vector<std::size_t> offsets;  // valid below `known`
  std::size_t known = 0;
  std::size_t next_offset = 0;       // rows of the ranges below `known`
  bool failed = false;
  std::atomic<bool> overflow{false};

 private:
  std::map<std::size_t, Part> waiting;
};

// Sizes `rows` to n default rows. Most of that is the kernel zeroing fresh
// pages as they fault in one at a time on this thread; asking for them all
// up front, in chunks on the pool, takes a fraction of it. A hint only: on
// a kernel without MADV_POPULATE_WRITE the pages fault in as before.
void make_rows(std::vector<GridPhoto>& rows, std::size_t n) {
  rows.reserve(n);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(rows.data()) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(rows.data() + n) & ~(page - 1);
  constexpr std::size_t kChunks = 16;
  if (end > begin + kChunks * page) {
    const std::uintptr_t chunk = ((end - begin) / kChunks + page) & ~(page - 1);
    tbb::parallel_for(std::size_t{0}, kChunks, [&](std::size_t c) {
      const std::uintptr_t from = begin + c * chunk;
      if (from < end) (void)::madvise(reinterpret_cast<void*>(from), std::min(chunk, end - from), MADV_POPULATE_WRITE);
    });
  }
  rows.resize(n);
}

}  // namespace

void detail::GridCache::watch(sqlite3* db) { sqlite3_update_hook(db, &forget_changed_row, this); }

void detail::GridCache::check_version(std::int64_t version) {
  if (version == data_version) return;
  table = std::make_shared<Table>();
  held = {};
  data_version = version;
}

Result<void> detail::read_grid_rows(const sqlite::Connection& db, GridCache& cache, bool with_embedding,
                                    const ChangeWindow* window, std::vector<GridPhoto>& out, GridRead& read) {
  read.cacheable = !db.in_transaction();
  // A savepoint rather than BEGIN: it nests inside a write batch.
  LX_TRY(db.execute("SAVEPOINT grid_listing"));
  ReadScope scope;
  scope.db = &db;
  scope.end = "RELEASE grid_listing";
  // The count starts the read (from the smallest index), so the data version
  // below is that of the state the rows come from.
  LX_TRY_ASSIGN(const std::int64_t count, single_integer(db, "SELECT count(*) FROM photos"));
  read.library = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  if (!window) out.reserve(read.library);
  if (read.cacheable) {
    LX_TRY_ASSIGN(read.data_version, single_integer(db, "PRAGMA data_version"));
    cache.check_version(read.data_version);
  }
  const bool use_cache = read.cacheable;
  for (const std::string_view tail : window ? std::span<const std::string_view>(kWindow) : kPhotoOrderHalves) {
    LX_TRY_ASSIGN(auto stmt, db.prepare(select_sql(with_embedding, tail)));
    if (window) LX_TRY(stmt.bind_all(window->after, window->upto));
    LX_TRY(stmt.each_row([&](const sqlite::Statement& s) -> Result<void> {
      GridPhoto& g = out.emplace_back();
      LX_TRY(read_plain(s, with_embedding, g));
      if (use_cache && held_in(cache.held, g.id)) {
        apply((*cache.table)[static_cast<std::size_t>(g.id)], g);
      } else {
        LX_TRY_ASSIGN(auto u, read_texts(s, out.size() - 1));
        read.unparsed.push_back(std::move(u));
      }
      return {};
    }));
  }
  return {};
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
  // A published table is never changed while a listing may read it: one
  // that only the cache holds is filled in place (the few rows of a window
  // of changes), any other is copied into a new one.
  std::shared_ptr<GridCache::Table> table;
  if (cache.table.use_count() == 1) {
    // Orders this thread's writes after the last holder's reads, which
    // ended with its release of the table.
    std::atomic_thread_fence(std::memory_order_acquire);
    table = std::const_pointer_cast<GridCache::Table>(cache.table);
  } else {
    table = std::make_shared<GridCache::Table>(*cache.table);
  }
  std::int64_t last = 0;
  for (const Unparsed& u : read.unparsed) {
    if (within(out[u.row].id, read.library)) last = std::max(last, out[u.row].id);
  }
  if (static_cast<std::uint64_t>(last) >= table->size()) table->resize(static_cast<std::size_t>(last) + 1);
  if (table->size() > cache.held.size()) cache.held.resize(table->size(), 0);
  for (const Unparsed& u : read.unparsed) {
    const GridPhoto& g = out[u.row];
    if (!within(g.id, read.library)) continue;
    (*table)[static_cast<std::size_t>(g.id)] = facts_of(g);
    cache.held[static_cast<std::size_t>(g.id)] = 1;
  }
  cache.table = std::move(table);
}

Result<std::vector<GridPhoto>> Catalog::list_on_own_connection(bool with_embedding) const {
  std::vector<GridPhoto> out;
  detail::GridRead read;
  {
    std::lock_guard lock(mutex_);
    LX_TRY(detail::read_grid_rows(db_, *grid_cache_, with_embedding, nullptr, out, read));
    read.changes = grid_cache_->changes;
  }
  detail::parse_grid_texts(out, read);
  {
    std::lock_guard lock(mutex_);
    detail::keep_parsed(*grid_cache_, out, read);
  }
  return out;
}

Result<void> Catalog::read_window_rows(const ChangeWindow& window, bool with_embedding, std::vector<GridPhoto>& out,
                                       GridRead& read) const {
  // Each photograph has one change number, its latest, so ranges of
  // numbers hold different photographs. Nothing is written through the
  // catalogue while its lock is held, and it holds no transaction open, so
  // a connection that begins a read now sees what the catalogue's own sees.
  const std::uint64_t span = static_cast<std::uint64_t>(window.upto) - static_cast<std::uint64_t>(window.after);
  const char* file = sqlite3_db_filename(db_.handle(), "main");
  const std::size_t workers = static_cast<std::size_t>(
      std::min<std::uint64_t>(span / static_cast<std::uint64_t>(kReaderRows / 2), kMostReaders));
  if (workers < 2 || file == nullptr || *file == '\0' || db_.in_transaction())
    return detail::read_grid_rows(db_, *grid_cache_, with_embedding, &window, out, read);

  GridCache& cache = *grid_cache_;
  read.cacheable = true;
  LX_TRY_ASSIGN(read.data_version, single_integer(db_, "PRAGMA data_version"));
  cache.check_version(read.data_version);
  LX_TRY_ASSIGN(const std::int64_t count, single_integer(db_, "SELECT count(*) FROM photos"));
  read.library = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));

  // Every reader's state is fixed before any range is read; another
  // program's commit meanwhile (the data version moved) could leave them
  // apart, or the cache older than them: then the serial read.
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<ReadScope> ends(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    LX_TRY_ASSIGN(auto reader, take_reader());
    readers.push_back(std::move(reader));
    const sqlite::Connection& db = readers.back()->db;
    LX_TRY(db.execute("BEGIN"));
    ends[w].db = &db;
    ends[w].end = "COMMIT";
    LX_TRY(single_integer(db, "SELECT count(*) FROM sqlite_schema"));
  }
  LX_TRY_ASSIGN(const std::int64_t after, single_integer(db_, "PRAGMA data_version"));
  if (after != read.data_version) {
    for (ReadScope& end : ends) end.finish();
    for (auto& r : readers) give_back(std::move(r));
    read = {};
    return detail::read_grid_rows(db_, cache, with_embedding, &window, out, read);
  }
  // The ranges, pulled in turn by one task per reader; the cache is only
  // read meanwhile, and only changed with the lock, which this thread holds.
  const std::size_t ranges = 4 * workers;
  struct Range {
    std::vector<GridPhoto> rows;
    std::vector<Unparsed> unparsed;  // rows counted within the range
  };
  std::vector<Range> parts(ranges);
  std::atomic<std::size_t> next{0};
  std::vector<Result<void>> results(workers);
  // Isolated: while it waits with the lock held, this thread must not take
  // up other work of the pool, which might want the lock.
  tbb::this_task_arena::isolate([&] {
    tbb::task_group reading;
    for (std::size_t w = 0; w < workers; ++w) {
      reading.run([&, w] {
        results[w] = [&]() -> Result<void> {
          const sqlite::Connection& db = readers[w]->db;
          LX_TRY_ASSIGN(auto stmt, db.prepare(select_sql(with_embedding, kWindow[0])));
          for (std::size_t k = next++; k < ranges; k = next++) {
            // Numbers above lo, up to hi.
            const std::int64_t lo = range_start(window.after + 1, window.upto, k, ranges) - 1;
            const std::int64_t hi =
                k + 1 == ranges ? window.upto : range_start(window.after + 1, window.upto, k + 1, ranges) - 1;
            Range& part = parts[k];
            LX_TRY(stmt.bind_all(lo, hi));
            LX_TRY(stmt.each_row([&](const sqlite::Statement& s) -> Result<void> {
              GridPhoto& g = part.rows.emplace_back();
              LX_TRY(read_plain(s, with_embedding, g));
              if (held_in(cache.held, g.id)) {
                apply((*cache.table)[static_cast<std::size_t>(g.id)], g);
              } else {
                LX_TRY_ASSIGN(auto u, read_texts(s, part.rows.size() - 1));
                part.unparsed.push_back(std::move(u));
              }
              return {};
            }));
            stmt.reset();
          }
          return {};
        }();
        // The others go on to the end: the ranges are few and short.
      });
    }
    reading.wait();
  });
  LX_TRY(end_reads(ends, readers, results, [this](auto reader) { give_back(std::move(reader)); }));
  std::size_t total = 0;
  for (const Range& part : parts) total += part.rows.size();
  out.reserve(out.size() + total);
  for (Range& part : parts) {
    const std::size_t offset = out.size();
    std::move(part.rows.begin(), part.rows.end(), std::back_inserter(out));
    for (Unparsed& u : part.unparsed) {
      u.row += offset;
      read.unparsed.push_back(std::move(u));
    }
    part = {};
  }
  return {};
}

Result<std::vector<GridPhoto>> Catalog::list_photos_for_grid(bool with_embedding) const {
  // What the window under the lock fixes for the whole listing.
  std::vector<std::unique_ptr<Reader>> readers;
  std::shared_ptr<const GridCache::Table> table;  // the cache's facts, and
  std::vector<std::uint8_t> held;                 // which were current, as the readers' state has them
  std::int64_t version = 0, count = 0, first_id = 0, last_id = 0;
  std::uint64_t changes = 0;
  // Each reader's transaction ends however the listing ends.
  std::vector<ReadScope> ends(static_cast<std::size_t>(kMostReaders));

  // A catalogue in memory (the stand-in for a library that did not open)
  // has no file another connection could read.
  const char* file = sqlite3_db_filename(db_.handle(), "main");
  if (file == nullptr || *file == '\0') return list_on_own_connection(with_embedding);
  LX_TRY_ASSIGN(auto reader, take_reader());
  readers.push_back(std::move(reader));
  {
    std::unique_lock lock(mutex_);
    auto on_own_connection = [&] {
      lock.unlock();
      for (ReadScope& end : ends) end.finish();
      for (auto& r : readers) give_back(std::move(r));
      return list_on_own_connection(with_embedding);
    };
    if (db_.in_transaction()) return on_own_connection();
    GridCache& cache = *grid_cache_;
    LX_TRY_ASSIGN(version, single_integer(db_, "PRAGMA data_version"));
    cache.check_version(version);
    const sqlite::Connection& db0 = readers.front()->db;
    LX_TRY(db0.execute("BEGIN"));
    ends[0].db = &db0;
    ends[0].end = "COMMIT";
    LX_TRY_ASSIGN(count, single_integer(db0, "SELECT count(*) FROM photos"));
    LX_TRY_ASSIGN(first_id, single_integer(db0, "SELECT coalesce(min(id), 0) FROM photos"));
    LX_TRY_ASSIGN(last_id, single_integer(db0, "SELECT coalesce(max(id), 0) FROM photos"));
    const std::int64_t wanted = std::clamp((count + kReaderRows - 1) / kReaderRows, std::int64_t{1}, kMostReaders);
    for (std::int64_t k = 1; k < wanted; ++k) {
      LX_TRY_ASSIGN(auto more, take_reader());
      const sqlite::Connection& db = more->db;
      readers.push_back(std::move(more));
      LX_TRY(db.execute("BEGIN"));
      ends[static_cast<std::size_t>(k)].db = &db;
      ends[static_cast<std::size_t>(k)].end = "COMMIT";
      // The first read fixes the state this connection sees.
      LX_TRY(single_integer(db, "SELECT count(*) FROM sqlite_schema"));
    }
    // Another program's commit inside the window would leave the readers
    // seeing different states, or the cache older than them.
    LX_TRY_ASSIGN(const std::int64_t after, single_integer(db_, "PRAGMA data_version"));
    if (after != version) return on_own_connection();
    table = cache.table;
    held = cache.held;
    changes = cache.changes;
  }

  // The ranges, pulled in id order by one task per reader. Each range's
  // rows are moved to their place in the result, which is in id order (for
  // most libraries already the photo order), once the sizes of the ranges
  // before it are known; a range read before that waits aside meanwhile.
  // The result's elements are made first, so that no page of it faults in
  // under the joining lock.
  const std::size_t workers = readers.size();
  const std::size_t ranges = static_cast<std::size_t>(
      std::clamp((count + kRangeRows - 1) / kRangeRows, std::int64_t{1}, kMostReaders * kRangesPerReader));
  std::atomic<std::size_t> next{0};
  Joining join(ranges);
  std::vector<GridPhoto> out;
  make_rows(out, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::vector<std::vector<std::size_t>> parsed_of(ranges);
  std::vector<Result<void>> results(workers);
  auto place = [&](std::vector<std::pair<std::size_t, Part>>& parts) {
    for (auto& [k, part] : parts) {
      const std::size_t offset = join.offsets[k];
      if (offset + part.rows.size() > out.size()) {
        join.overflow = true;  // the state moved under the readers after all
        continue;
      }
      std::move(part.rows.begin(), part.rows.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
      for (std::size_t& row : part.parsed) row += offset;
      parsed_of[k] = std::move(part.parsed);
    }
    parts.clear();
  };
  tbb::task_group reading;
  for (std::size_t w = 0; w < workers; ++w) {
    reading.run([&, w] {
      results[w] = [&]() -> Result<void> {
        const sqlite::Connection& db = readers[w]->db;
        LX_TRY_ASSIGN(auto stmt, db.prepare(select_sql(with_embedding, " WHERE id BETWEEN ?1 AND ?2")));
        std::vector<std::pair<std::size_t, Part>> placeable;
        for (std::size_t k = next++; k < ranges; k = next++) {
          if (!join.may_read(k, 4 * workers)) break;
          const std::int64_t lo = range_start(first_id, last_id, k, ranges);
          const std::int64_t hi = k + 1 == ranges ? last_id : range_start(first_id, last_id, k + 1, ranges) - 1;
          Part part;
          // Ids are dense in most libraries; a sparse range holds fewer rows.
          part.rows.reserve(static_cast<std::size_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1, 2 * static_cast<std::uint64_t>(count) / ranges + 64)));
          LX_TRY(stmt.bind_all(lo, hi));
          LX_TRY(stmt.each_row([&](const sqlite::Statement& s) -> Result<void> {
            GridPhoto& g = part.rows.emplace_back();
            LX_TRY(read_plain(s, with_embedding, g));
            if (held_in(held, g.id)) {
              apply((*table)[static_cast<std::size_t>(g.id)], g);
            } else {
              // Parsed at once, so that no text outlives its row's step.
              LX_TRY_ASSIGN(const auto u, read_texts(s, part.rows.size() - 1));
              apply(parse_facts(g.id, u), g);
              part.parsed.push_back(u.row);
            }
            return {};
          }));
          stmt.reset();
          join.read(k, std::move(part), placeable);
          place(placeable);
        }
        return {};
      }();
      // The range this reader held will never be read: nobody waits on it.
      if (!results[w]) join.fail();
    });
  }
  reading.wait();
  LX_TRY(end_reads(ends, readers, results, [this](auto reader) { give_back(std::move(reader)); }));
  if (join.overflow || join.next_offset != out.size()) return list_on_own_connection(with_embedding);
  std::vector<std::size_t> parsed;
  for (auto& of_range : parsed_of) {
    parsed.insert(parsed.end(), of_range.begin(), of_range.end());
    of_range = {};
  }

  // What was parsed joins a new table, published unless a photo row changed
  // or another table was published since the readers' state.
  if (!parsed.empty()) {
    std::int64_t last = 0;
    for (const std::size_t row : parsed) {
      if (within(out[row].id, out.size())) last = std::max(last, out[row].id);
    }
    auto fresh = std::make_shared<GridCache::Table>(*table);
    if (static_cast<std::uint64_t>(last) >= fresh->size()) fresh->resize(static_cast<std::size_t>(last) + 1);
    for (const std::size_t row : parsed) {
      const GridPhoto& g = out[row];
      if (within(g.id, out.size())) (*fresh)[static_cast<std::size_t>(g.id)] = facts_of(g);
    }
    std::lock_guard lock(mutex_);
    GridCache& cache = *grid_cache_;
    if (cache.table == table && cache.changes == changes && cache.data_version == version) {
      cache.held.resize(fresh->size(), 0);
      for (const std::size_t row : parsed) {
        if (within(out[row].id, out.size())) cache.held[static_cast<std::size_t>(out[row].id)] = 1;
      }
      cache.table = std::move(fresh);
    }
  }
  sort_in_photo_order(out);
  return out;
}

}  // namespace lx_core::catalog
