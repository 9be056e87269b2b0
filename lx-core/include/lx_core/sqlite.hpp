// A thin RAII layer over SQLite's C API: one connection, prepared
// statements (and ones the connection keeps prepared for reuse), binding,
// typed column reads and a transaction guard.
//
// Every failure comes back as `Error::database(code, text)`: SQLite's own
// extended result code and message for its failures, SQLITE_MISMATCH or
// SQLITE_RANGE with a text of ours for a column of the wrong type or a value
// that does not fit. Nothing here throws, retries or logs.
//
// Typed reads are strict on purpose: `i64` accepts only an INTEGER value,
// `f64` an INTEGER or a REAL, `text` only TEXT, `blob` only a BLOB; the
// `opt_` forms also accept NULL. A reader that wants to be lenient asks for
// the column's type first.
//
// The write-fault seam (`ScopedWriteFault`) lets tests make the Nth write of
// the process fail the way a full disk would, to prove that a failed
// operation rolls back whole and leaves a catalogue that still opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lx_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lx_core::sqlite {

// A BLOB argument: bytes borrowed for the length of the bind call.
struct Blob {
  std::span<const std::byte> bytes;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

std::string_view column_type_name(ColumnType type) noexcept;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, Blob blob);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, float value) { return bind(index, static_cast<double>(value)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t>)
  Result<void> bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return out_of_range_bind(index);
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds every argument in order to ?1, ?2, ...
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // One step: true when a row is ready to be read, false when done.
  Result<bool> step();
  // Steps through every row, calling `on_row(row)` with this statement as
  // a const reference for each; `on_row` answers Result<void>. Stops at the
  // first failure, of a step or of `on_row`, and answers it.
  template <class F>
  Result<void> each_row(F&& on_row) {
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto r = on_row(static_cast<const Statement&>(*this)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Every row as `read(row)` makes it (a Result<T>), in order; the first
  // failure instead.
  template <class F>
  auto collect(F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type> out;
    auto done = each_row([&](const Statement& row) -> Result<void> {
      auto item = read(row);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  // Steps to the end, ignoring rows; for statements run for their effect.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  int column_count() const;
  std::string_view column_name(int column) const;
  // The index of the result column called `name`, or a database error.
  Result<int> column_index(std::string_view name) const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::Null; }

  Result<std::int64_t> i64(int column) const;
  Result<std::optional<std::int64_t>> opt_i64(int column) const;
  Result<double> f64(int column) const;
  Result<std::optional<double>> opt_f64(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  // The view lives until the next step, reset or destruction.
  Result<std::span<const std::byte>> blob(int column) const;
  Result<std::optional<std::span<const std::byte>>> opt_blob(int column) const;

  // The i64 of the column checked to lie in [lo, hi].
  Result<std::int64_t> i64_in(int column, std::int64_t lo, std::int64_t hi) const;

 private:
  friend class Connection;
  friend class Reused;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error error_of(int rc) const;
  Error type_error(int column, ColumnType got) const;
  std::unexpected<Error> out_of_range_bind(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection;

// A statement the connection keeps prepared, held by one caller at a time:
// preparing a statement compiles it, and one that writes a table with
// triggers compiles the triggers' programs too, which cost several times
// the write itself. Letting go of the holder resets the statement and
// clears its bindings, so nothing is carried over to the next holder and no
// read transaction stays open. Used like a Statement through -> and *.
class Reused {
 public:
  Reused(Reused&& other) noexcept
      : own_(std::move(other.own_)), kept_(std::exchange(other.kept_, nullptr)), busy_(std::exchange(other.busy_, nullptr)) {}
  Reused& operator=(Reused&&) = delete;
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  ~Reused();

  Statement& operator*() { return kept_ ? *kept_ : own_; }
  Statement* operator->() { return &**this; }

 private:
  friend class Connection;
  // The connection's kept statement, marked busy until let go.
  Reused(Statement* kept, bool* busy) : kept_(kept), busy_(busy) {}
  // A statement of its own, when the kept one is already held.
  explicit Reused(Statement own) : own_(std::move(own)) {}

  Statement own_;
  Statement* kept_ = nullptr;
  bool* busy_ = nullptr;
};

class Connection {
 public:
  // Opens or creates `path` read-write, file names may be URIs, without
  // SQLite's per-connection mutex (the owner serialises every use), with
  // extended result codes on.
  static Result<Connection> open(const std::filesystem::path& path);
  // The same, read-only, for a file that exists: never creates it.
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql) const;
  // The statement of `sql` as this connection keeps it prepared: prepared
  // on first use and kept until the connection closes. For the program's
  // own fixed texts only (each text is kept for good). A statement already
  // held (the same text asked for again before the first is let go) is
  // prepared afresh for the second holder.
  Result<Reused> reuse(std::string_view sql) const;
  // Prepares and runs one statement, ignoring any rows.
  Result<void> execute(std::string_view sql) const;
  // Runs several statements in order; stops at the first failure.
  Result<void> execute_batch(std::string_view sql) const;
  Result<void> set_busy_timeout(int milliseconds) const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  // A database error carrying SQLite's current message for this connection.
  Error error(int rc) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Kept {
    Statement statement;
    bool busy = false;
  };
  using Cache = std::map<std::string, Kept, std::less<>>;
  sqlite3* db_ = nullptr;
  // Made on first use; behind a pointer so that a moved connection keeps
  // its statements where their holders point. Finalised before the
  // connection closes.
  mutable std::unique_ptr<Cache> kept_;
};

// Rolls back on destruction unless committed, so every early return of a
// failing operation leaves nothing of it behind.
class Transaction {
 public:
  // "BEGIN DEFERRED".
  static Result<Transaction> begin(const Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". On failure the transaction is rolled back and the error returned.
  Result<void> commit();

 private:
  explicit Transaction(const Connection* connection) : connection_(connection) {}
  void rollback() noexcept;
  const Connection* connection_;
};

// Test seam: while armed, the Nth write from now (1-based) fails with
// SQLITE_IOERR "injected write fault" instead of running. A write is a step
// of a statement that changes the database, or a COMMIT; ROLLBACK is never
// failed, so recovery always runs. Process-wide; one at a time.
class ScopedWriteFault {
 public:
  explicit ScopedWriteFault(std::uint64_t nth);
  ~ScopedWriteFault();
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

  // Whether the armed write was reached and failed.
  bool fired() const;
};

}  // namespace lx_core::sqlite
