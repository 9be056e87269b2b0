#include "lx_core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog_fixture.hpp"

namespace lx_core::sqlite {
namespace {

using catalog::testing::TempDir;

Connection memory_db() {
  auto db = Connection::open(":memory:");
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// One row holding a value of every storage class.
Statement row_of_every_type(const Connection& db) {
  auto stmt = db.prepare("SELECT 7, 2.5, 'txt', x'0102', NULL");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_EQ(stmt->step().value_or(false), true);
  return std::move(*stmt);
}

TEST(SqliteColumns, TypedReadsAcceptOnlyTheirStorageClasses) {
  const Connection db = memory_db();
  Statement s = row_of_every_type(db);
  // Columns: 0 INTEGER, 1 REAL, 2 TEXT, 3 BLOB, 4 NULL.
  struct Case {
    const char* reader;
    std::array<bool, 5> accepts;
    std::function<bool(int)> read;
  };
  const std::vector<Case> cases{
      {"i64", {true, false, false, false, false}, [&](int c) { return s.i64(c).has_value(); }},
      {"opt_i64", {true, false, false, false, true}, [&](int c) { return s.opt_i64(c).has_value(); }},
      {"f64", {true, true, false, false, false}, [&](int c) { return s.f64(c).has_value(); }},
      {"opt_f64", {true, true, false, false, true}, [&](int c) { return s.opt_f64(c).has_value(); }},
      {"text", {false, false, true, false, false}, [&](int c) { return s.text(c).has_value(); }},
      {"opt_text", {false, false, true, false, true}, [&](int c) { return s.opt_text(c).has_value(); }},
      {"blob", {false, false, false, true, false}, [&](int c) { return s.blob(c).has_value(); }},
      {"opt_blob", {false, false, false, true, true}, [&](int c) { return s.opt_blob(c).has_value(); }},
  };
  for (const Case& c : cases) {
    for (int col = 0; col < 5; ++col) EXPECT_EQ(c.read(col), c.accepts[col]) << c.reader << " on column " << col;
  }
  EXPECT_EQ(*s.f64(0), 7.0);  // an INTEGER reads as its value
  EXPECT_FALSE(s.opt_text(4)->has_value());
  const Error e = s.i64(2).error();
  ASSERT_NE(e.get_if<Error::Database>(), nullptr);
  EXPECT_EQ(e.get_if<Error::Database>()->code, SQLITE_MISMATCH);
  EXPECT_EQ(e.to_string(), "database error: invalid column type Text at index: 2, name: 'txt'");
}

TEST(SqliteColumns, RangeCheckedReadRefusesValuesOutsideTheRange) {
  const Connection db = memory_db();
  auto s = db.prepare("SELECT 4294967296, -1, 4294967295");
  ASSERT_TRUE(s && s->step().value_or(false));
  EXPECT_FALSE(s->i64_in(0, 0, UINT32_MAX).has_value());
  EXPECT_FALSE(s->i64_in(1, 0, UINT32_MAX).has_value());
  EXPECT_EQ(s->i64_in(2, 0, UINT32_MAX).value_or(0), 4294967295);
}

// Row walks: every row in order, and the first failure (a column of the
// wrong type in row three, or a step that fails) ends the walk with it.
TEST(SqliteRows, CollectReadsEveryRowAndStopsAtTheFirstFailure) {
  const Connection db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), ('three'), (4);"));
  auto all = db.prepare("SELECT v FROM t WHERE typeof(v) = 'integer' ORDER BY rowid");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->collect([](const Statement& row) { return row.i64(0); }).value(),
            (std::vector<std::int64_t>{1, 2, 4}));

  auto mixed = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(mixed);
  int seen = 0;
  const auto walked = mixed->each_row([&](const Statement& row) -> Result<void> {
    ++seen;
    if (auto v = row.i64(0); !v) return std::unexpected(v.error());
    return {};
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(walked.error().get_if<Error::Database>()->code, SQLITE_MISMATCH);

  // A step that fails (abs of the smallest integer overflows) answers its
  // error before any row is read.
  auto failing = db.prepare("SELECT abs(-9223372036854775807 - 1) FROM t");
  ASSERT_TRUE(failing);
  int rows = 0;
  const auto failed = failing->collect([&](const Statement& row) {
    ++rows;
    return row.i64(0);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(failed.error().to_string(), "database error: integer overflow");
}

TEST(SqliteBinding, EmptyBlobStaysABlobAndOversizedUnsignedIsRefused) {
  const Connection db = memory_db();
  auto s = db.prepare("SELECT typeof(?1), length(?1)");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->bind(1, Blob{}).has_value());
  ASSERT_TRUE(s->step().value_or(false));
  EXPECT_EQ(*s->text(0), "blob");
  EXPECT_EQ(*s->i64(1), 0);
  EXPECT_FALSE(s->bind(1, std::uint64_t{1} << 63).has_value());
}

TEST(SqliteConnection, FailuresCarrySqlitesMessage) {
  const Connection db = memory_db();
  auto r = db.execute("SELECT * FROM nowhere");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "database error: no such table: nowhere");
  // The connection stays usable.
  EXPECT_TRUE(db.execute("CREATE TABLE t (x)").has_value());
  auto open = Connection::open("/nonexistent-folder/sub/catalog.db");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().to_string(), "database error: unable to open database file");
}

TEST(SqliteTransaction, DroppedGuardRollsBackAndCommitKeeps) {
  const Connection db = memory_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)").has_value());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)").has_value());
  }  // an early return: no commit
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto s = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s->step().value_or(false));
  EXPECT_EQ(*s->text(0), "2");
}

// Whether any statement of the connection is part-way through its rows
// (and so holds a read transaction open).
bool any_statement_running(const Connection& db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

std::string all_rows(const Connection& db) {
  auto s = db.prepare("SELECT group_concat(coalesce(a, '-') || ':' || coalesce(b, '-'), ' ') FROM t");
  EXPECT_TRUE(s && s->step().value_or(false));
  return s->opt_text(0).value().value_or("");
}

TEST(SqliteReused, EachHolderStartsFromAFreshResetWithNoBindings) {
  const Connection db = memory_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER, b TEXT)").has_value());
  constexpr std::string_view kInsert = "INSERT INTO t (a, b) VALUES (?1, ?2)";
  {
    auto ins = db.reuse(kInsert);
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE((*ins)->bind_all(std::int64_t{1}, "x").has_value());
    ASSERT_TRUE((*ins)->run().has_value());
  }
  {
    // Only ?1 bound: the last holder's "x" must not be written again.
    auto ins = db.reuse(kInsert);
    ASSERT_TRUE((*ins)->bind(1, std::int64_t{2}).has_value());
    ASSERT_TRUE((*ins)->run().has_value());
  }
  EXPECT_EQ(all_rows(db), "1:x 2:-");

  constexpr std::string_view kSelect = "SELECT a FROM t ORDER BY a";
  {
    auto sel = db.reuse(kSelect);
    ASSERT_TRUE((*sel)->step().value_or(false));  // left part-way, on the first row
    EXPECT_TRUE(any_statement_running(db));
  }
  EXPECT_FALSE(any_statement_running(db));
  auto sel = db.reuse(kSelect);
  auto firsts = (*sel)->collect([](const Statement& row) { return row.i64(0); });
  EXPECT_EQ(firsts.value(), (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteReused, TheSameTextHeldTwiceGivesTwoStatements) {
  const Connection db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'p'), (2, 'q');").has_value());
  constexpr std::string_view kSelect = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  auto outer = db.reuse(kSelect);
  ASSERT_TRUE((*outer)->bind(1, std::int64_t{1}).has_value());
  ASSERT_TRUE((*outer)->step().value_or(false));
  {
    auto inner = db.reuse(kSelect);
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE((*inner)->bind(1, std::int64_t{2}).has_value());
    ASSERT_TRUE((*inner)->step().value_or(false));
    EXPECT_EQ((*inner)->i64(0).value(), 2);
  }
  // The outer walk goes on where it was.
  EXPECT_EQ((*outer)->i64(0).value(), 1);
  ASSERT_TRUE((*outer)->step().value_or(false));
  EXPECT_EQ((*outer)->i64(0).value(), 2);
}

TEST(SqliteReused, KeptStatementsFollowSchemaChangesAndAMovedConnection) {
  TempDir dir;
  Connection db = Connection::open(dir.path() / "kept.db").value();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'p');").has_value());
  constexpr std::string_view kAll = "SELECT * FROM t";
  auto columns = [&](const Connection& c) {
    auto s = c.reuse(kAll);
    EXPECT_TRUE(s && (*s)->step().value_or(false));
    return s ? (*s)->column_count() : -1;
  };
  EXPECT_EQ(columns(db), 2);
  ASSERT_TRUE(db.execute("ALTER TABLE t ADD COLUMN c INTEGER").has_value());
  EXPECT_EQ(columns(db), 3);
  Connection moved = std::move(db);
  EXPECT_EQ(columns(moved), 3);
  // A connection moved over another finalises the other's statements first.
  Connection second = Connection::open(dir.path() / "other.db").value();
  ASSERT_TRUE(second.execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (9);").has_value());
  EXPECT_EQ(columns(second), 1);
  second = std::move(moved);
  EXPECT_EQ(columns(second), 3);
}

TEST(SqliteWriteFault, TheNthWriteFailsAndNoOtherDoes) {
  const Connection db = memory_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)").has_value());
  {
    ScopedWriteFault fault(3);
    // Reads are not writes.
    EXPECT_TRUE(db.execute("SELECT * FROM t").has_value());
    EXPECT_TRUE(db.execute("INSERT INTO t VALUES (1)").has_value());
    EXPECT_TRUE(db.execute("INSERT INTO t VALUES (2)").has_value());
    EXPECT_FALSE(fault.fired());
    auto third = db.execute("INSERT INTO t VALUES (3)");
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().to_string(), "database error: injected write fault");
    EXPECT_TRUE(fault.fired());
    EXPECT_TRUE(db.execute("INSERT INTO t VALUES (4)").has_value());
  }
  auto s = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s->step().value_or(false));
  EXPECT_EQ(*s->text(0), "1,2,4");
}

TEST(SqliteWriteFault, AFailedCommitRollsBackWhole) {
  TempDir dir;
  const auto file = dir.path() / "t.db";
  {
    auto db = Connection::open(file);
    ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)").has_value());
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)").has_value());
    ScopedWriteFault fault(1);  // the COMMIT
    EXPECT_FALSE(tx->commit().has_value());
    EXPECT_TRUE(fault.fired());
    EXPECT_FALSE(db->in_transaction());
  }
  auto db = Connection::open(file);
  auto s = db->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(s->step().value_or(false));
  EXPECT_EQ(*s->i64(0), 0);
}

}  // namespace
}  // namespace lx_core::sqlite
