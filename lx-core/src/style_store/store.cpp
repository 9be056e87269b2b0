// The style store's file: schema, opening, and the operations on sessions
// and samples. See style_store.hpp for the design note.
#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include "catalog/common.hpp"
#include "catalog/try.hpp"
#include "lx_core/style_store.hpp"
#include "lx_core/text.hpp"
#include "lx_core/tone_dial.hpp"

namespace lx_core::style_store {

namespace {

// Runs at each opening, so each statement is harmless on an existing store. IF NOT EXISTS leaves
// an older table as it is, which is why kLaterColumns repeats some columns. The UNIQUE pair is the
// conflict target of upsert_locked, and the cascade is what removes a deleted session's samples.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS style_sessions ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " source_dir TEXT NOT NULL,"
    " learned_at INTEGER NOT NULL,"
    " elements INTEGER NOT NULL DEFAULT 1,"
    " enabled INTEGER NOT NULL DEFAULT 1,"
    " library INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS style_samples ("
    " id INTEGER PRIMARY KEY,"
    " session_id INTEGER NOT NULL REFERENCES style_sessions(id) ON DELETE CASCADE,"
    " source_path TEXT NOT NULL,"
    " finished_path TEXT NOT NULL,"
    " reliable INTEGER NOT NULL,"
    " rmse REAL NOT NULL,"
    " tags TEXT NOT NULL,"
    " tone_p01 REAL NOT NULL,"
    " tone_p50 REAL NOT NULL,"
    " tone_p99 REAL NOT NULL,"
    " record_json TEXT NOT NULL,"
    " UNIQUE (source_path, finished_path));"
    "CREATE INDEX IF NOT EXISTS idx_style_samples_session ON style_samples(session_id);"
    "CREATE TABLE IF NOT EXISTS style_meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL);";

// Columns added after the first stores were written, in the order added.
constexpr std::pair<std::string_view, std::string_view> kLaterColumns[] = {
    {"elements", "ALTER TABLE style_sessions ADD COLUMN elements INTEGER NOT NULL DEFAULT 1"},
    {"enabled", "ALTER TABLE style_sessions ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1"},
    {"library", "ALTER TABLE style_sessions ADD COLUMN library INTEGER NOT NULL DEFAULT 0"},
};

// sample_of reads these by position, so a change in the order here must be made there too. The
// query must name style_samples `s`.
constexpr std::string_view kSampleColumns =
    "s.id, s.session_id, s.source_path, s.finished_path, s.reliable, s.rmse, s.tags, s.tone_p01, s.tone_p50, "
    "s.tone_p99, s.record_json";

// {"sea", "dusk"} is stored as "sea,dusk" and split_tags reads it back. Nothing is escaped, so a
// tag must not contain a comma if it is to return as one tag.
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += tags[i];
  }
  return out;
}

// A float widened to SQLite's double and narrowed again keeps its value, so figures written from
// NewSample come back unchanged.
Result<float> f32_column(const sqlite::Statement& row, int column) {
  LX_TRY_ASSIGN(double v, row.f64(column));
  return static_cast<float>(v);
}

// Follows the order of kSampleColumns. The first cell of the wrong type ends the read with an
// error instead of giving a partly filled sample.
Result<StyleSample> sample_of(const sqlite::Statement& row) {
  StyleSample s;
  LX_TRY_ASSIGN(s.id, row.i64(0));
  LX_TRY_ASSIGN(s.session_id, row.i64(1));
  LX_TRY_ASSIGN(s.source_path, row.text(2));
  LX_TRY_ASSIGN(s.finished_path, row.text(3));
  LX_TRY_ASSIGN(std::int64_t reliable, row.i64_in(4, INT32_MIN, INT32_MAX));
  s.reliable = reliable != 0;
  LX_TRY_ASSIGN(s.rmse, f32_column(row, 5));
  LX_TRY_ASSIGN(std::string tags, row.text(6));
  s.tags = split_tags(tags);
  LX_TRY_ASSIGN(s.tone_p01, f32_column(row, 7));
  LX_TRY_ASSIGN(s.tone_p50, f32_column(row, 8));
  LX_TRY_ASSIGN(s.tone_p99, f32_column(row, 9));
  LX_TRY_ASSIGN(s.record_json, row.text(10));
  return s;
}

// Only the row's presence counts; its value is not read.
Result<bool> marker_present(const sqlite::Connection& db, std::string_view key) {
  LX_TRY_ASSIGN(auto stmt, db.prepare("SELECT value FROM style_meta WHERE key=?1"));
  LX_TRY(stmt.bind(1, key));
  return stmt.step();
}

// Runs one range extension with its marker in one transaction.
Result<bool> run_extension(const sqlite::Connection& db, const tone_dial::DialMigration& migration) {
  // The marker is checked inside the transaction that will write it, so the check and the changes
  // belong together. Each early return, including the one for work already done, lets the
  // transaction's destructor roll back.
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
  LX_TRY_ASSIGN(bool done, marker_present(db, migration.key));
  if (done) return false;
  // All records are read into memory first, and the block ends the SELECT before the updates
  // begin, so no table is changed while it is being walked.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    LX_TRY_ASSIGN(auto stmt, db.prepare("SELECT id, record_json FROM style_samples"));
    LX_TRY_ASSIGN(rows, stmt.collect(catalog::id_and_text));
  }
  for (const auto& [id, text] : rows) {
    auto changed = tone_dial::shrink_record_text(migration, text);
    // With no result from the shrink there is nothing to write, and the stored text stays as it
    // was.
    if (!changed) continue;
    LX_TRY_ASSIGN(auto stmt, db.prepare("UPDATE style_samples SET record_json=?2 WHERE id=?1"));
    LX_TRY(stmt.bind_all(id, *changed));
    LX_TRY(stmt.run());
  }
  // Committed together with the changed records: after a failure neither remains and the next
  // opening tries again, and after success the same shrink is not applied twice.
  LX_TRY_ASSIGN(auto mark, db.prepare("INSERT INTO style_meta (key, value) VALUES (?1, 'done') "
                                      "ON CONFLICT(key) DO UPDATE SET value = 'done'"));
  LX_TRY(mark.bind(1, migration.key));
  LX_TRY(mark.run());
  LX_TRY(tx.commit());
  return true;
}

// A REAL bound as NaN is stored as NULL, which no later read accepts: a
// figure that is not finite would make the whole store unreadable.
Result<void> check_finite(const NewSample& s) {
  // Infinity is refused as well as NaN. These four are the figures bound to the table's REAL
  // columns.
  for (float v : {s.rmse, s.tone_p01, s.tone_p50, s.tone_p99}) {
    if (!std::isfinite(v))
      return fail(Error::message(fmt::format("the sample of {} has a figure that is not a number",
                                             text::excerpt(s.source_path))));
  }
  return {};
}

}  // namespace

// Missing parent directories are created as well, and a directory that already exists is not an
// error.
Result<std::unique_ptr<StyleStore>> StyleStore::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(dir, ec));
  LX_TRY_ASSIGN(sqlite::Connection db, sqlite::Connection::open(dir / kFileName));
  return init(std::move(db));
}

// The order matters. The timeout comes first so that later steps wait up to 5 seconds for a lock;
// foreign keys are off by default in SQLite and are set per connection, outside any transaction;
// the tables must exist before columns are added, and the records are extended after that.
Result<std::unique_ptr<StyleStore>> StyleStore::init(sqlite::Connection db) {
  LX_TRY(db.set_busy_timeout(5000));
  LX_TRY(db.execute("PRAGMA journal_mode=WAL"));
  LX_TRY(db.execute("PRAGMA foreign_keys=1"));
  LX_TRY(db.execute_batch(kSchema));
  for (const auto& [column, alter] : kLaterColumns) {
    LX_TRY_ASSIGN(bool present, has_column(db, column));
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate, hence the check. The
    // column's DEFAULT supplies the value for sessions already stored.
    if (!present) LX_TRY(db.execute(alter));
  }
  LX_TRY(extend_dials(db));
  // Sessions left without samples are dropped at each opening, for example one opened but never
  // filled. NOT IN would match nothing if the inner list held a NULL; session_id is NOT NULL, so
  // it cannot.
  LX_TRY(db.execute("DELETE FROM style_sessions WHERE id NOT IN (SELECT session_id FROM style_samples)"));
  return std::unique_ptr<StyleStore>(new StyleStore(std::move(db)));
}

Result<bool> StyleStore::has_column(const sqlite::Connection& db, std::string_view name) {
  LX_TRY_ASSIGN(auto stmt, db.prepare("PRAGMA table_info(style_sessions)"));
  LX_TRY_ASSIGN(int column, stmt.column_index("name"));
  bool found = false;
  LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
    LX_TRY_ASSIGN(std::string n, row.text(column));
    if (n == name) found = true;
    return {};
  }));
  return found;
}

// Each extension has its own transaction, so those already finished stay when a later one fails,
// and their markers make the next opening skip them. Returns how many ran this time, 0 on an
// up-to-date store.
Result<int> StyleStore::extend_dials(const sqlite::Connection& db) {
  int ran = 0;
  for (const tone_dial::DialMigration& migration : tone_dial::dial_migrations()) {
    LX_TRY_ASSIGN(bool did, run_extension(db, migration));
    ran += did ? 1 : 0;
  }
  return ran;
}

// Learning the same folder again reuses its newest session, refreshing the name, time and flags.
// Whether the session is enabled is left alone, so one that was switched off stays off. An empty
// source_dir identifies no folder, so it makes a new session each time.
Result<std::int64_t> StyleStore::open_session(std::string_view name, std::string_view source_dir, bool elements,
                                              bool library) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = catalog::now_seconds();
  if (!source_dir.empty()) {
    LX_TRY_ASSIGN(auto find,
                  db_.prepare("SELECT id FROM style_sessions WHERE source_dir = ?1 ORDER BY id DESC LIMIT 1"));
    LX_TRY(find.bind(1, source_dir));
    LX_TRY_ASSIGN(bool found, find.step());
    if (found) {
      LX_TRY_ASSIGN(std::int64_t id, find.i64(0));
      LX_TRY_ASSIGN(auto update, db_.prepare("UPDATE style_sessions SET name = ?1, learned_at = ?2, elements = ?3, "
                                             "library = ?4 WHERE id = ?5"));
      LX_TRY(update.bind_all(name, now, elements, library, id));
      LX_TRY(update.run());
      return id;
    }
  }
  LX_TRY_ASSIGN(auto insert, db_.prepare("INSERT INTO style_sessions (name, source_dir, learned_at, elements, "
                                         "library) VALUES (?1, ?2, ?3, ?4, ?5)"));
  LX_TRY(insert.bind_all(name, source_dir, now, elements, library));
  LX_TRY(insert.run());
  // Read while the lock is still held, so another thread's insert through this store cannot
  // replace the id first.
  return db_.last_insert_rowid();
}

// The caller must hold mutex_. A known pair of paths is updated in place: a pair learned in
// session 3 and again in session 7 keeps its row and id but moves to session 7. Session 3 may end
// up empty, and the next opening then removes it.
Result<void> StyleStore::upsert_locked(std::int64_t session_id, const NewSample& s) {
  LX_TRY(check_finite(s));
  LX_TRY_ASSIGN(auto stmt,
                db_.prepare("INSERT INTO style_samples (session_id, source_path, finished_path, reliable, rmse, tags, "
                            "tone_p01, tone_p50, tone_p99, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                            "?10) ON CONFLICT(source_path, finished_path) DO UPDATE SET "
                            "session_id = excluded.session_id, reliable = excluded.reliable, rmse = excluded.rmse, "
                            "tags = excluded.tags, tone_p01 = excluded.tone_p01, tone_p50 = excluded.tone_p50, "
                            "tone_p99 = excluded.tone_p99, record_json = excluded.record_json"));
  LX_TRY(stmt.bind_all(session_id, s.source_path, s.finished_path, s.reliable, s.rmse, join_tags(s.tags),
                       s.tone_p01, s.tone_p50, s.tone_p99, s.record_json));
  return stmt.run();
}

Result<void> StyleStore::add_sample(std::int64_t session_id, const NewSample& sample) {
  std::lock_guard lock(mutex_);
  return upsert_locked(session_id, sample);
}

Result<void> StyleStore::add_library_sample(std::int64_t session_id, const NewSample& sample) {
  std::lock_guard lock(mutex_);
  // Checked before anything is deleted, so a sample with a bad figure is refused without opening a
  // transaction.
  LX_TRY(check_finite(sample));
  // Keeps the delete and the insert together: if the insert fails, the rollback brings the old
  // sample back.
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  LX_TRY(replace_library_sample_locked(session_id, sample));
  return tx.commit();
}

// Leaves one sample per source within the session. If a.raw was stored with old.jpg and now comes
// with new.jpg, the UNIQUE pair would allow both rows, so the old one is deleted first. The caller
// must hold mutex_ and an open transaction or savepoint, or a failed insert would lose the old
// row.
Result<void> StyleStore::replace_library_sample_locked(std::int64_t session_id, const NewSample& sample) {
  LX_TRY_ASSIGN(auto del, db_.prepare("DELETE FROM style_samples WHERE session_id = ?1 AND source_path = ?2"));
  LX_TRY(del.bind_all(session_id, sample.source_path));
  LX_TRY(del.run());
  return upsert_locked(session_id, sample);
}

// The outer result speaks for the transaction and the inner ones for the samples, one per sample
// in the given order. A sample that fails does not stop the others, but if the commit fails, none
// is stored and the outer error is returned.
Result<std::vector<Result<void>>> StyleStore::add_library_samples(std::int64_t session_id,
                                                                  std::span<const NewSample> samples) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  std::vector<Result<void>> each;
  each.reserve(samples.size());
  for (const NewSample& sample : samples) {
    if (auto finite = check_finite(sample); !finite) {
      each.push_back(std::move(finite));
      continue;
    }
    // Marks the state before this sample, so its delete can be undone without losing the samples
    // already added.
    LX_TRY(db_.execute("SAVEPOINT library_sample"));
    Result<void> added = replace_library_sample_locked(session_id, sample);
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE below closes it in
    // both cases, so savepoints do not pile up over the loop. If either command fails, the whole
    // batch is given up.
    if (!added) LX_TRY(db_.execute("ROLLBACK TO library_sample"));
    LX_TRY(db_.execute("RELEASE library_sample"));
    each.push_back(std::move(added));
  }
  LX_TRY(tx.commit());
  return each;
}

// The caller must hold mutex_. The newest session comes first, with its samples in id order.
// choose() keeps the given order among equals, so with this list a tie goes to the newer session.
Result<std::vector<StyleSample>> StyleStore::read_samples_locked(bool enabled_only) const {
  const std::string sql =
      enabled_only ? fmt::format("SELECT {} FROM style_samples s JOIN style_sessions t ON t.id = s.session_id "
                                 "WHERE t.enabled != 0 ORDER BY s.session_id DESC, s.id ASC",
                                 kSampleColumns)
                   : fmt::format("SELECT {} FROM style_samples s ORDER BY s.session_id DESC, s.id ASC", kSampleColumns);
  LX_TRY_ASSIGN(auto stmt, db_.prepare(sql));
  return stmt.collect(sample_of);
}

// Takes the lock and leaves the work to the locked form, which sessions() calls directly because
// it holds the lock already.
Result<std::vector<StyleSample>> StyleStore::read_samples(bool enabled_only) const {
  std::lock_guard lock(mutex_);
  return read_samples_locked(enabled_only);
}

Result<std::vector<StyleSession>> StyleStore::sessions() const {
  std::lock_guard lock(mutex_);
  // All samples are read once, those of disabled sessions included, and each session then picks
  // out its own. The cost is sessions times samples, but no further query is needed per session.
  LX_TRY_ASSIGN(auto samples, read_samples_locked(false));
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT id, name, source_dir, learned_at, elements, enabled, library "
                                       "FROM style_sessions ORDER BY learned_at DESC, id DESC"));
  return stmt.collect([&](const sqlite::Statement& row) -> Result<StyleSession> {
    StyleSession s;
    LX_TRY_ASSIGN(s.id, row.i64(0));
    LX_TRY_ASSIGN(s.name, row.text(1));
    LX_TRY_ASSIGN(s.source_dir, row.text(2));
    LX_TRY_ASSIGN(s.learned_at, row.i64(3));
    LX_TRY_ASSIGN(std::int64_t elements, row.i64(4));
    LX_TRY_ASSIGN(std::int64_t enabled, row.i64(5));
    LX_TRY_ASSIGN(std::int64_t library, row.i64(6));
    s.elements = elements != 0;
    s.enabled = enabled != 0;
    s.library = library != 0;
    std::vector<float> rmse;
    std::vector<std::string> tags;
    for (const StyleSample& sample : samples) {
      if (sample.session_id != s.id) continue;
      // Pairs and tags count every sample of the session; the rmse figures come from the reliable
      // ones alone.
      ++s.pairs;
      if (sample.reliable) rmse.push_back(sample.rmse);
      tags.insert(tags.end(), sample.tags.begin(), sample.tags.end());
    }
    s.reliable = rmse.size();
    // Figures stored are finite (see check_finite), so `<` orders them.
    std::stable_sort(rmse.begin(), rmse.end(), [](float a, float b) { return a < b; });
    // For an even count this is the upper of the two middle values: with 0.1, 0.2, 0.3 and 0.4,
    // index 4 / 2 = 2 gives 0.3. A session without reliable samples reports 0.
    s.median_rmse = rmse.empty() ? 0.0f : rmse[rmse.size() / 2];
    s.tags = common_tags(tags, 6);
    return s;
  });
}

// Counts disabled sessions' samples too. COUNT(*) gives one row even for an empty table, so the
// step's answer needs no test.
Result<std::int64_t> StyleStore::count_reliable() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT COUNT(*) FROM style_samples WHERE reliable = 1"));
  LX_TRY(stmt.step());
  return stmt.i64(0);
}

// An id that does not exist is a success with nothing deleted. A session that loses its last
// sample stays listed until the next opening removes it.
Result<void> StyleStore::delete_sample(std::int64_t id) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM style_samples WHERE id=?1"));
  LX_TRY(stmt.bind(1, id));
  return stmt.run();
}

// The samples go with the session through ON DELETE CASCADE, which works because init turned
// foreign keys on for this connection.
Result<void> StyleStore::delete_session(std::int64_t id) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM style_sessions WHERE id=?1"));
  LX_TRY(stmt.bind(1, id));
  return stmt.run();
}

// Changes the flag alone. The samples stay stored, and read_samples(true) leaves them out while
// the session is disabled.
Result<void> StyleStore::set_session_enabled(std::int64_t id, bool enabled) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("UPDATE style_sessions SET enabled=?2 WHERE id=?1"));
  LX_TRY(stmt.bind_all(id, enabled));
  return stmt.run();
}

// style_meta is kept, so the range extensions already marked as done are not run over records
// learned after the clearing.
Result<void> StyleStore::clear() {
  std::lock_guard lock(mutex_);
  LX_TRY(db_.execute("DELETE FROM style_sessions"));
  return db_.execute("DELETE FROM style_samples");
}

// Pieces are trimmed and empty ones dropped: " a, ,b," gives {"a", "b"}, and an empty text gives
// an empty list.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the text's length; substr allows that and yields an
    // empty piece, which ends the loop without adding a tag.
    start = comma + 1;
  }
  return out;
}

// Returns up to n tags, the most frequent first. The stable sort keeps the map's byte order among
// equal counts: sea, dusk, sea, boat with n = 2 gives sea (2), then boat, which precedes dusk at 1
// each.
std::vector<std::string> common_tags(std::span<const std::string> tags, std::size_t n) {
  std::map<std::string_view, std::size_t> counts;  // byte order of keys
  for (const std::string& t : tags) ++counts[t];
  std::vector<std::pair<std::string_view, std::size_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  // The counted keys are views into the caller's strings, so the results are copied out as strings
  // of their own.
  for (std::size_t i = 0; i < ranked.size() && i < n; ++i) out.emplace_back(ranked[i].first);
  return out;
}

}  // namespace lx_core::style_store
