/*
 * Checks the text and kind of Error for cancellation, plain messages and system, SQLite and JSON
 * failures. Several cases provoke a real failure first and hand its result to Error, so the
 * expected strings also depend on the wording of the C library, SQLite and the JSON reader.
 */
#include "lx_core/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lx_core/json_record.hpp"

namespace lx_core::error {
namespace {

TEST(CoreError, CancelledReadsJobCancelled) { EXPECT_EQ(Error::cancelled().to_string(), "job cancelled"); }

TEST(CoreError, MessageIsShownUnchangedEvenWhenEmpty) {
  EXPECT_EQ(Error::message("no such photo").to_string(), "no such photo");
  EXPECT_EQ(Error::message("").to_string(), "");
}

TEST(CoreError, IoErrorNamesPathAndSystemTextOfARealFailure) {
  const char* path = "/nonexistent-quillmere-dir/photo.jpg";
  ASSERT_EQ(::open(path, O_RDONLY), -1);
  // Copied at once, because a later library call may overwrite errno.
  const int err = errno;
  ASSERT_EQ(err, ENOENT);
  const Error e = Error::io_errno(path, err);
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.to_string(), "io error on /nonexistent-quillmere-dir/photo.jpg: No such file or directory");
}

TEST(CoreError, IoErrorShowsInvalidUtf8PathWithReplacementCharacters) {
  // E9, FF and FE are invalid UTF-8 here, and each of the three bytes must become its own EF BF BD
  // (U+FFFD).
  const std::string bad = std::string("/tmp/caf\xE9/") + "x\xFF\xFEy.jpg";
  const Error e = Error::io_errno(bad, ENOENT);
  EXPECT_EQ(e.to_string(), "io error on /tmp/caf\xEF\xBF\xBD/x\xEF\xBF\xBD\xEF\xBF\xBDy.jpg: No such file or directory");
}

TEST(CoreError, DatabaseErrorCarriesSqliteOwnText) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELEC 1", -1, &stmt, nullptr);
  ASSERT_NE(rc, SQLITE_OK);
  // The message belongs to the connection, yet the text is compared after sqlite3_close, so Error
  // has to keep its own copy.
  const Error e = Error::database(rc, sqlite3_errmsg(db));
  sqlite3_close(db);
  EXPECT_EQ(e.kind(), Error::Kind::Database);
  EXPECT_EQ(e.to_string(), "database error: near \"SELEC\": syntax error");
}

TEST(CoreError, JsonErrorOfARealReadIsPrefixedAndPositioned) {
  auto r = json::from_text<std::vector<float>>("[1.0,\n nul]");
  ASSERT_FALSE(r);
  const Error e = r.error();
  EXPECT_EQ(e.kind(), Error::Kind::Json);
  EXPECT_EQ(e.to_string(), "json error: expected ident at line 2 column 5");
}

TEST(CoreError, FormatsThroughFmt) { EXPECT_EQ(fmt::format("[{}]", Error::cancelled()), "[job cancelled]"); }

TEST(CoreError, MovesAcrossThreadsByValue) {
  Result<int> r = fail(Error::message("x"));
  Result<int> moved = std::move(r);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "x");
}

}  // namespace
}  // namespace lx_core::error
