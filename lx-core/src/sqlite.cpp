/*
 * Wraps SQLite's C handles in owning types that report failures as Result values instead of bare
 * codes. A Connection opens the file and compiles SQL into Statements; a caller binds parameters
 * from index 1, steps, and reads columns from index 0 with typed reads that refuse a mismatched
 * type. A Transaction rolls back unless commit succeeds. Connections open without SQLite's own
 * mutex, so one thread at a time may use a connection and its statements. A process-wide countdown
 * can make a chosen write fail, and both step and commit consult it.
 */
#include "lx_core/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace lx_core::sqlite {

namespace {

// The write-fault countdown. 0: disarmed. Otherwise the number of writes
// still allowed plus one; the write that brings it to 1 fails.
std::atomic<std::uint64_t> g_fault_countdown{0};
// Set by the write that was made to fail and cleared when the next ScopedWriteFault is armed, so
// it stays readable after the countdown has gone back to 0.
std::atomic<bool> g_fault_fired{false};

// True when this write must fail. One relaxed load when disarmed.
bool consume_write() noexcept {
  // Armed with 3, the first write takes the count to 2, the second to 1, and the third finds 1,
  // sets 0 and fails. Later writes find 0 and pass.
  std::uint64_t left = g_fault_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    const std::uint64_t next = left == 1 ? 0 : left - 1;
    // When another thread has changed the count, or the weak exchange fails spuriously, `left` is
    // reloaded and the loop tries again. Each successful exchange thus counts one write, and one
    // thread alone can take the count from 1 to 0.
    if (g_fault_countdown.compare_exchange_weak(left, next, std::memory_order_relaxed)) {
      if (left == 1) {
        g_fault_fired.store(true, std::memory_order_relaxed);
        return true;
      }
      return false;
    }
  }
  return false;
}

// Carries a genuine SQLite I/O code, so callers handle it on the same path as a failed disk write.
Error injected_fault() { return Error::database(SQLITE_IOERR_WRITE, "injected write fault"); }

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// SQLite's message for `rc` on `db`, or its generic text when the
// connection holds none (no connection at all, or a code from elsewhere).
Error database_error(sqlite3* db, int rc) {
  // A connection keeps the text of its latest failure, which may belong to another call. The text
  // is used only when its extended code equals `rc`, which works because open_with turns extended
  // result codes on.
  const char* text = db != nullptr && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::database(rc, text != nullptr ? text : "unknown error");
}

}  // namespace

std::string_view column_type_name(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only by a value outside the enumeration; the switch has a case for each named type.
  return "Null";
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

// The statement held so far is finalized first, or its handle would leak. The source is left with
// null handles, so its destructor does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Finalizing a null handle is a no-op in SQLite, which covers moved-from statements.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error_of(int rc) const { return database_error(db_, rc); }

// Reports the type found in the row, not the one asked for, with the column's index and name, so a
// bad cell can be traced to its place in the query.
Error Statement::type_error(int column, ColumnType got) const {
  return Error::database(SQLITE_MISMATCH, fmt::format("invalid column type {} at index: {}, name: {}",
                                                      column_type_name(got), column, column_name(column)));
}

std::unexpected<Error> Statement::out_of_range_bind(int index) const {
  return std::unexpected(Error::database(SQLITE_RANGE, fmt::format("integer parameter {} out of range", index)));
}

// Forms the whole body of a bind: it returns on success as well as on failure, so nothing placed
// after it would run.
#define LX_SQLITE_BIND(call)                               \
  do {                                                     \
    const int rc = (call);                                 \
    if (rc != SQLITE_OK) return std::unexpected(error_of(rc)); \
    return {};                                             \
  } while (0)

Result<void> Statement::bind(int index, std::nullptr_t) { LX_SQLITE_BIND(sqlite3_bind_null(stmt_, index)); }
Result<void> Statement::bind(int index, std::int64_t value) {
  LX_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) { LX_SQLITE_BIND(sqlite3_bind_double(stmt_, index, value)); }
Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  LX_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, Blob blob) {
  // A zero-length BLOB must stay a BLOB, not become NULL: SQLite binds NULL
  // for a null pointer, so give it a valid one.
  static const std::byte empty{};
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  LX_SQLITE_BIND(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
}

#undef LX_SQLITE_BIND

// True means a row is ready to read, false that the statement has finished. A statement that can
// write asks the fault countdown before SQLite is called, so an injected failure changes nothing
// in the database. SQLite counts BEGIN DEFERRED and COMMIT as read-only, which is why
// Transaction::commit asks the countdown itself.
Result<bool> Statement::step() {
  if (!sqlite3_stmt_readonly(stmt_) && consume_write()) return std::unexpected(injected_fault());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, because the message belongs to the connection and later SQLite calls
  // may replace it.
  Error e = error_of(rc);
  // A failed step leaves the statement to be reset before it can run again.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Rewinds the statement but keeps its bound values. The code returned repeats the last step's
// failure, which step has already reported, so it is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The view points into memory the statement owns, so copy it if it must outlive the statement. A
// null from SQLite becomes an empty view.
std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// Compares names exactly, case included, and gives the first match when two columns share a name.
Result<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::unexpected(Error::database(SQLITE_RANGE, fmt::format("invalid column name: {}", name)));
}

ColumnType Statement::column_type(int column) const { return to_column_type(sqlite3_column_type(stmt_, column)); }

// The typed reads fetch a column's value once and read its type and
// contents from it: each sqlite3_column_* call pays for finding the column
// and checking for a failed allocation again, which was most of a large
// listing's reading. The value is SQLite's own cell of the current row,
// valid until the next step or reset like the pointers column_text gives;
// the connection is used by one thread at a time, as the value asks. The
// type is checked before anything is read, so no read converts (and none
// can fail to allocate).
namespace {

struct Cell {
  sqlite3_value* value;
  ColumnType type;
};

Cell cell_of(sqlite3_stmt* stmt, int column) {
  sqlite3_value* v = sqlite3_column_value(stmt, column);
  return {v, to_column_type(sqlite3_value_type(v))};
}

}  // namespace

// Accepts INTEGER cells alone: a REAL 3.0 or the text '3' is a type error, and so is NULL, which
// opt_i64 accepts.
Result<std::int64_t> Statement::i64(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type != ColumnType::Integer) return std::unexpected(type_error(column, c.type));
  return static_cast<std::int64_t>(sqlite3_value_int64(c.value));
}

Result<std::optional<std::int64_t>> Statement::opt_i64(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type == ColumnType::Null) return std::optional<std::int64_t>();
  if (c.type != ColumnType::Integer) return std::unexpected(type_error(column, c.type));
  return std::optional<std::int64_t>(sqlite3_value_int64(c.value));
}

Result<std::int64_t> Statement::i64_in(int column, std::int64_t lo, std::int64_t hi) const {
  auto v = i64(column);
  // Both bounds are inclusive. A cell of the wrong type has already failed in i64, and that error
  // passes through unchanged.
  if (v && (*v < lo || *v > hi)) {
    return std::unexpected(Error::database(
        SQLITE_RANGE, fmt::format("integer {} out of range at index: {}, name: {}", *v, column, column_name(column))));
  }
  return v;
}

namespace {

// Whole numbers may be stored as INTEGER, so the double reads take both kinds; text that looks
// like a number is still refused.
bool is_number(ColumnType t) { return t == ColumnType::Integer || t == ColumnType::Real; }

std::string text_of(const Cell& c) {
  // The text is fetched before its length, the order SQLite asks for, so that the byte count
  // describes the UTF-8 form. Building the string from that count keeps any NUL inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(c.value));
  const int n = sqlite3_value_bytes(c.value);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

std::span<const std::byte> blob_of(const Cell& c) {
  const auto* p = static_cast<const std::byte*>(sqlite3_value_blob(c.value));
  const int n = sqlite3_value_bytes(c.value);
  // SQLite gives a null pointer for a zero-length BLOB, which becomes an empty span. opt_blob
  // therefore returns an engaged, empty span for it and nullopt for NULL.
  return std::span<const std::byte>(p, p != nullptr ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

Result<double> Statement::f64(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (!is_number(c.type)) return std::unexpected(type_error(column, c.type));
  return sqlite3_value_double(c.value);
}

Result<std::optional<double>> Statement::opt_f64(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type == ColumnType::Null) return std::optional<double>();
  if (!is_number(c.type)) return std::unexpected(type_error(column, c.type));
  return std::optional<double>(sqlite3_value_double(c.value));
}

Result<std::string> Statement::text(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type != ColumnType::Text) return std::unexpected(type_error(column, c.type));
  return text_of(c);
}

Result<std::optional<std::string>> Statement::opt_text(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type == ColumnType::Null) return std::optional<std::string>();
  if (c.type != ColumnType::Text) return std::unexpected(type_error(column, c.type));
  return std::optional<std::string>(text_of(c));
}

// Returns a view of SQLite's memory without copying. It ends with the next step, reset or
// finalize, whereas text() hands back its own copy.
Result<std::span<const std::byte>> Statement::blob(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type != ColumnType::Blob) return std::unexpected(type_error(column, c.type));
  return blob_of(c);
}

Result<std::optional<std::span<const std::byte>>> Statement::opt_blob(int column) const {
  const Cell c = cell_of(stmt_, column);
  if (c.type == ColumnType::Null) return std::optional<std::span<const std::byte>>();
  if (c.type != ColumnType::Blob) return std::unexpected(type_error(column, c.type));
  return std::optional<std::span<const std::byte>>(blob_of(c));
}

// ---- Connection ------------------------------------------------------------

namespace {

Result<sqlite3*> open_with(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  // c_str() would end the name at the NUL and open a different file from the one asked for.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(Error::database(SQLITE_CANTOPEN, "path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Extended codes are not on yet, so comparing `rc` with the extended code could miss; the
    // message is read directly from the handle. It must be copied before the close frees it.
    // SQLite can hand back a handle even when opening fails, hence the close.
    Error e = db != nullptr ? Error::database(rc, sqlite3_errmsg(db)) : database_error(nullptr, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // Creates the file when it is missing, unlike open_read_only. With SQLITE_OPEN_URI, a name
  // beginning with "file:" is read as a URI.
  auto db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  auto db = open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The kept statements belong to the old connection, so they are finalized before it is closed.
    // sqlite3_close_v2 would otherwise keep it alive until its last statement went.
    kept_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  kept_.reset();
  sqlite3_close_v2(db_);
}

// Hands the statement back ready for the next user: rewound, with its old bindings cleared so none
// can leak into a later query. Only then is the kept entry marked free. A statement that did not
// come from the cache has no busy flag to clear.
Reused::~Reused() {
  Statement& s = **this;
  if (s.stmt_ != nullptr) {
    sqlite3_reset(s.stmt_);
    sqlite3_clear_bindings(s.stmt_);
  }
  if (busy_) *busy_ = false;
}

// Keeps one compiled statement per SQL text until the connection closes, so it suits a fixed set
// of texts rather than ones built with values inside. The returned object refers to the cache
// entry and must go before the connection does.
Result<Reused> Connection::reuse(std::string_view sql) const {
  if (!kept_) kept_ = std::make_unique<Cache>();
  auto at = kept_->find(sql);
  if (at != kept_->end() && at->second.busy) {
    // The kept statement is still in use further up, perhaps in the middle of its rows, and
    // sharing it would disturb that reader. This caller gets one of its own, which is not kept.
    auto fresh = prepare(sql);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return Reused(std::move(*fresh));
  }
  if (at == kept_->end()) {
    auto made = prepare(sql);
    if (!made) return std::unexpected(std::move(made.error()));
    at = kept_->emplace(std::string(sql), Kept{std::move(*made), false}).first;
  }
  at->second.busy = true;
  return Reused(&at->second.statement, &at->second.busy);
}

Error Connection::error(int rc) const { return database_error(db_, rc); }

// Compiles only the first statement in the text; anything after it is ignored, so use
// execute_batch for several.
Result<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  // SQLite reports success with no statement for text that is empty or holds just white space or
  // comments. Refusing it here keeps a null handle out of Statement.
  if (stmt == nullptr) return std::unexpected(Error::database(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt, db_);
}

Result<void> Connection::execute(std::string_view sql) const {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// Compiles each statement after the previous one has run, so a later one can use a table created
// earlier in the same text. It stops at the first failure, and what ran before stays unless the
// caller holds a transaction.
Result<void> Connection::execute_batch(std::string_view sql) const {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(error(rc));
    }
    p = tail;
    if (raw == nullptr) continue;  // white space or a comment
    Statement stmt(raw, db_);
    if (auto r = stmt.run(); !r) return r;
  }
  return {};
}

Result<void> Connection::set_busy_timeout(int milliseconds) const {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite leaves autocommit mode while an explicit transaction is open, so 0 means inside one.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(const Connection& connection) {
  // DEFERRED takes no lock until the first read or write, so a busy database shows up at a later
  // statement. The transaction keeps the connection's address: the connection must neither move
  // nor end before it.
  if (auto r = connection.execute("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() noexcept {
  // A null connection marks a finished transaction, which makes rollback harmless to repeat and
  // lets the destructor call it after a commit.
  if (connection_ == nullptr) return;
  // SQLite may already have rolled back by itself (some I/O and memory
  // errors do); a second ROLLBACK would only fail.
  if (connection_->in_transaction()) sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  connection_ = nullptr;
}

// A failed commit ends the transaction too. COMMIT can fail and leave it open, for example when
// the database is busy, so it is rolled back here; a second commit then returns SQLITE_MISUSE
// rather than retrying.
Result<void> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(Error::database(SQLITE_MISUSE, "transaction already finished"));
  Result<void> r;
  if (consume_write()) {
    r = std::unexpected(injected_fault());
  } else {
    r = connection_->execute("COMMIT");
  }
  if (!r) {
    rollback();
    return r;
  }
  connection_ = nullptr;
  return {};
}

// ---- ScopedWriteFault ------------------------------------------------------

ScopedWriteFault::ScopedWriteFault(std::uint64_t nth) {
  // The flag is cleared before the countdown is armed, so fired() reports on this scope alone. The
  // nth write from here fails, on whichever connection it happens; 0 leaves the fault disarmed.
  g_fault_fired.store(false, std::memory_order_relaxed);
  g_fault_countdown.store(nth, std::memory_order_relaxed);
}

ScopedWriteFault::~ScopedWriteFault() { g_fault_countdown.store(0, std::memory_order_relaxed); }

bool ScopedWriteFault::fired() const { return g_fault_fired.load(std::memory_order_relaxed); }

}  // namespace lx_core::sqlite
