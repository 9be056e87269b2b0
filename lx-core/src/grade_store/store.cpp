// The grade store's file: one table of lessons, written one statement at a
// time under the store's mutex. See grade_store.hpp for the design note.
#include <atomic>
#include <chrono>

#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/log.hpp"
#include "lx_core/text.hpp"

namespace lx_core::grade_store {

namespace {

// The primary key allows one lesson per photo within a library. The column order is a contract:
// bind_call numbers its parameters by it and calls() selects in the same order. IF NOT EXISTS
// leaves an existing table as it is, so a column changed here does not reach files already
// created.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS grade_calls ("
    " library TEXT NOT NULL,"
    " photo_key TEXT NOT NULL,"
    " score REAL NOT NULL,"
    " auto INTEGER,"
    " user INTEGER NOT NULL,"
    " at INTEGER NOT NULL,"
    " breakdown_json TEXT NOT NULL,"
    " tags TEXT NOT NULL,"
    " embedding BLOB,"
    " PRIMARY KEY (library, photo_key))";

// Whole seconds since the epoch; a clock set before it gives 0 instead of a negative time.
std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// {"a", "b"} becomes "a,b" and an empty list becomes empty text. Only tags without a comma come
// back from split_tags as they went in.
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += tags[i];
  }
  return out;
}

std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> out;
  // Without this exit, empty text would come back as one empty tag instead of no tags. Empty
  // pieces inside a text are kept: "a,,b" gives three tags, the middle one empty.
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Binds the nine columns in table order; an empty embedding as NULL.
Result<void> bind_call(sqlite::Statement& stmt, const NewCall& c, std::int64_t at) {
  std::optional<std::int64_t> auto_number;
  if (c.auto_grade) auto_number = model::grade_number(*c.auto_grade);
  LX_TRY(stmt.bind_all(c.library, c.photo_key, c.score, auto_number, std::int64_t{model::grade_number(c.user)}, at,
                       c.breakdown_json, join_tags(c.tags)));
  // Parameter 9 is bound on both paths, so a statement used for several lessons cannot carry over
  // the embedding of the one before.
  if (c.embedding.empty()) return stmt.bind(9, nullptr);
  return stmt.bind(9, sqlite::Blob{catalog::embedding_to_blob(c.embedding)});
}

// The process-wide store: written once, read by every thread after.
std::atomic<GradeStore*> g_store{nullptr};
// Serialises the changes of g_store made by init and ScopedStore; store() reads the pointer
// without taking it.
std::mutex g_init_mutex;

}  // namespace

Result<std::unique_ptr<GradeStore>> GradeStore::open(const std::filesystem::path& file) {
  LX_TRY_ASSIGN(sqlite::Connection db, sqlite::Connection::open(file));
  // Set before the other statements, so that they too wait up to five seconds for a lock held by
  // another connection.
  LX_TRY(db.set_busy_timeout(5000));
  // Every hand-set grade is a commit of its own: under the rollback journal
  // each cost several flushes to the disk (some 2 ms), so grading a large
  // selection waited minutes on them. With the write-ahead log a commit is
  // an append; a power cut may lose the last lessons, never the store.
  LX_TRY(db.execute("PRAGMA journal_mode = WAL"));
  // In WAL mode NORMAL syncs at checkpoints rather than at each commit, which is what makes a
  // commit cheap.
  LX_TRY(db.execute("PRAGMA synchronous = NORMAL"));
  LX_TRY(db.execute(kSchema));
  return std::unique_ptr<GradeStore>(new GradeStore(std::move(db)));
}

// Replaces any earlier lesson of the same photo. Unlike record_all, it renews the time and raises
// the generation even when the lesson is unchanged.
Result<void> GradeStore::record(const NewCall& c) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.reuse("INSERT OR REPLACE INTO grade_calls (library, photo_key, score, auto, user, at, "
                                     "breakdown_json, tags, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  LX_TRY(bind_call(*stmt, c, now_seconds()));
  LX_TRY(stmt->run());
  // Raised only once the write has succeeded; learned() compares this number to tell whether its
  // cached fit still matches the table.
  ++generation_;
  return {};
}

// Writes the batch in one transaction: a failing lesson returns before the commit. The result is
// the number of lessons passed in, including those left unchanged.
Result<std::size_t> GradeStore::record_all(std::span<const NewCall> calls) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  // The update runs only when some column differs, so an unchanged lesson
  // keeps its row and its time ("IS NOT" compares NULLs as values).
  LX_TRY_ASSIGN(auto stmt,
                db_.prepare("INSERT INTO grade_calls (library, photo_key, score, auto, user, at, breakdown_json, tags, "
                            "embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                            "ON CONFLICT (library, photo_key) DO UPDATE SET score = excluded.score, "
                            "auto = excluded.auto, user = excluded.user, at = excluded.at, "
                            "breakdown_json = excluded.breakdown_json, tags = excluded.tags, "
                            "embedding = excluded.embedding "
                            "WHERE score IS NOT excluded.score OR auto IS NOT excluded.auto "
                            "OR user IS NOT excluded.user OR breakdown_json IS NOT excluded.breakdown_json "
                            "OR tags IS NOT excluded.tags OR embedding IS NOT excluded.embedding"));
  // The whole batch shares one time, so learn_offsets orders its lessons among themselves by hash.
  const std::int64_t now = now_seconds();
  bool changed = false;
  for (const NewCall& c : calls) {
    stmt.reset();
    LX_TRY(bind_call(stmt, c, now));
    LX_TRY(stmt.run());
    // Must be read straight after each run, since changes() covers the latest statement only; it
    // is 0 when the WHERE clause held the update back.
    changed = changed || db_.changes() > 0;
  }
  LX_TRY(tx.commit());
  if (changed) ++generation_;
  return calls.size();
}

Result<void> GradeStore::forget(std::string_view library, std::string_view photo_key) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.reuse("DELETE FROM grade_calls WHERE library = ?1 AND photo_key = ?2"));
  LX_TRY(stmt->bind_all(library, photo_key));
  LX_TRY(stmt->run());
  // Forgetting a photo that has no lesson succeeds and keeps the cached fit valid.
  if (db_.changes() > 0) ++generation_;
  return {};
}

// Pairs apply in order, each seeing the result of those before. With a single lesson under "a",
// the pairs a→b and b→c carry it to "c" and return 2, as moves are counted, not lessons. A lesson
// already under the new key gives way to the moved one.
Result<std::uint64_t> GradeStore::rekey(std::string_view library,
                                        std::span<const std::pair<std::string, std::string>> keys) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE OR REPLACE grade_calls SET photo_key = ?3 "
                                       "WHERE library = ?1 AND photo_key = ?2"));
  std::uint64_t moved = 0;
  for (const auto& [from, to] : keys) {
    stmt.reset();
    LX_TRY(stmt.bind_all(library, from, to));
    LX_TRY(stmt.run());
    moved += static_cast<std::uint64_t>(db_.changes());
  }
  LX_TRY(tx.commit());
  if (moved > 0) ++generation_;
  return moved;
}

Result<std::uint64_t> GradeStore::forget_library(std::string_view library) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM grade_calls WHERE library = ?1"));
  LX_TRY(stmt.bind(1, library));
  LX_TRY(stmt.run());
  const auto n = static_cast<std::uint64_t>(db_.changes());
  if (n > 0) ++generation_;
  return n;
}

Result<std::uint64_t> GradeStore::clear() {
  std::lock_guard lock(mutex_);
  LX_TRY(db_.execute("DELETE FROM grade_calls"));
  const auto n = static_cast<std::uint64_t>(db_.changes());
  if (n > 0) ++generation_;
  return n;
}

Result<std::int64_t> GradeStore::count() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT COUNT(*) FROM grade_calls"));
  // COUNT(*) yields one row even for an empty table, so there is a row to read after the step.
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

Result<std::vector<StoredCall>> GradeStore::calls() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT library, photo_key, score, auto, user, at, breakdown_json, tags, "
                                       "embedding FROM grade_calls ORDER BY library, photo_key"));
  // Result columns count from 0, while the parameters in bind_call count from 1.
  return stmt.collect([](const sqlite::Statement& row) -> Result<StoredCall> {
    StoredCall s;
    LX_TRY_ASSIGN(s.call.library, row.text(0));
    LX_TRY_ASSIGN(s.call.photo_key, row.text(1));
    LX_TRY_ASSIGN(double score, row.f64(2));
    s.call.score = static_cast<float>(score);
    LX_TRY_ASSIGN(auto auto_number, row.opt_i64(3));
    // A NULL leaves auto_grade at its default.
    if (auto_number) s.call.auto_grade = model::grade_from_stored(*auto_number);
    LX_TRY_ASSIGN(std::int64_t user, row.i64(4));
    s.call.user = model::grade_from_stored(user);
    LX_TRY_ASSIGN(s.at, row.i64(5));
    LX_TRY_ASSIGN(s.call.breakdown_json, row.text(6));
    LX_TRY_ASSIGN(std::string tags, row.text(7));
    s.call.tags = split_tags(tags);
    LX_TRY_ASSIGN(auto blob, row.opt_blob(8));
    if (blob) s.call.embedding = catalog::embedding_from_blob(*blob);
    return s;
  });
}

std::uint64_t GradeStore::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The fit runs with neither mutex held, so writes can go on meanwhile. Two threads that both miss
// the cache may each fit; the later one's entry stays.
std::optional<Learned> GradeStore::learned(const grade::ScoreConfig& base) {
  // The generation is read before the lessons: a write landing in between
  // makes the cached result look older than it is, never newer.
  const std::uint64_t gen = generation();
  {
    std::lock_guard lock(cache_mutex_);
    // The single entry serves one generation and one config. If a write raises the generation from
    // 7 to 8 after it was read here, the result is stored under 7 and the next call fits again. An
    // empty result is cached as well, so too few lessons are not refitted each time.
    if (cache_ && cache_->generation == gen && cache_->base == base) return cache_->result;
  }
  auto rows = calls();
  if (!rows) {
    log::warn("lx_core::grade_store", "could not read the grade store: {}", rows.error().to_string());
    // Nothing is cached on a failed read, so the next call tries again.
    return std::nullopt;
  }
  std::optional<Learned> result = learn(*rows, base);
  std::lock_guard lock(cache_mutex_);
  cache_ = Cache{gen, base, result};
  return result;
}

void init(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_init_mutex);
  // A repeated call keeps the first store. After a failed open the pointer is still null, so a
  // later call can try again.
  if (g_store.load()) return;
  const std::filesystem::path file = data_dir / kFileName;
  auto opened = GradeStore::open(file);
  if (!opened) {
    log::warn("lx_core::grade_store", "no grade store at {}: {}", text::utf8_lossy(file.native()), opened.error().to_string());
    return;
  }
  // Lives as long as the process, like the settings store.
  g_store.store(opened->release());
}

// Null until init has succeeded or a ScopedStore has put one in; callers must check, and do not
// own the result.
GradeStore* store() { return g_store.load(); }

// Takes ownership of the replacement and sets the current store aside without deleting it. A null
// replacement means no store for the length of the scope.
ScopedStore::ScopedStore(std::unique_ptr<GradeStore> replacement) {
  std::lock_guard lock(g_init_mutex);
  previous_ = g_store.exchange(replacement.release());
}

// Deletes whichever store is installed now, then restores the earlier one. Nested scopes must
// therefore end in reverse order, and pointers obtained from store() within the scope must not
// outlive it.
ScopedStore::~ScopedStore() {
  std::lock_guard lock(g_init_mutex);
  delete g_store.exchange(previous_);
}

// An empty result can mean no store, a failed read or nothing worth offering; the caller cannot
// tell which.
std::optional<Learned> learned(const grade::ScoreConfig& base) {
  GradeStore* s = store();
  if (!s) return std::nullopt;
  return s->learned(base);
}

}  // namespace lx_core::grade_store
