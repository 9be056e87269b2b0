// Shared helpers of the catalogue tests: a temporary folder, a catalogue in
// it, and a second raw connection to the same file for building fixtures
// by SQL and looking at what the catalogue wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::catalog::testing {

// The photos table of the oldest catalogues: the columns every later one
// added are missing.
inline constexpr std::string_view kOldestPhotosTable = R"sql(
CREATE TABLE photos (
  id INTEGER PRIMARY KEY, raw_path TEXT, jpeg_path TEXT, pair_key TEXT NOT NULL UNIQUE,
  captured_at INTEGER, camera TEXT, lens TEXT, iso INTEGER, shutter REAL, aperture REAL,
  focal_mm REAL, exposure_bias REAL, wb_temp_asshot REAL, wb_tint_asshot REAL,
  width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
  orientation INTEGER NOT NULL DEFAULT 1, stats_json TEXT, embedding BLOB,
  sharpness REAL, aesthetic REAL, ingest_state INTEGER NOT NULL DEFAULT 0);
)sql";

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quillmere-catalog-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs SQL on its own connection to the catalogue file. Failures fail the test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    auto db = sqlite::Connection::open(file);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    if (db) db_ = std::move(*db);
    (void)db_.set_busy_timeout(5000);
  }
  void exec(std::string_view sql) const {
    auto r = db_.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n in: " << sql;
  }
  // The first column of every row, as text (NULL as "NULL").
  std::vector<std::string> column(std::string_view sql) const {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().to_string());
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
      out.push_back(cell(*stmt, 0));
    }
    return out;
  }
  // Every row, each cell as text, joined by "|".
  std::vector<std::string> rows(std::string_view sql) const {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().to_string());
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
      std::string row;
      for (int i = 0; i < stmt->column_count(); ++i) {
        if (i) row += '|';
        row += cell(*stmt, i);
      }
      out.push_back(row);
    }
    return out;
  }
  std::string one(std::string_view sql) const {
    auto c = column(sql);
    return c.empty() ? std::string("<no row>") : c.front();
  }
  const sqlite::Connection& connection() const { return db_; }

 private:
  static std::string cell(const sqlite::Statement& s, int i) {
    switch (s.column_type(i)) {
      case sqlite::ColumnType::Null: return "NULL";
      case sqlite::ColumnType::Integer: return std::to_string(*s.i64(i));
      case sqlite::ColumnType::Real: {
        std::string t = std::to_string(*s.f64(i));
        return t;
      }
      case sqlite::ColumnType::Text: return *s.text(i);
      case sqlite::ColumnType::Blob: return "blob:" + std::to_string(s.blob(i)->size());
    }
    return "?";
  }
  sqlite::Connection db_;
};

// A fresh catalogue in its own folder.
struct Fixture {
  TempDir dir;
  std::filesystem::path file = dir.path() / "catalog.db";
  std::shared_ptr<Catalog> catalog;

  Fixture() {
    auto c = Catalog::open(file);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    if (c) catalog = *c;
  }
  RawDb raw() const { return RawDb(file); }

  // Inserts a photo row with the given pair key and returns its id.
  std::int64_t add_photo(const std::string& key, std::optional<std::int64_t> captured_at = std::nullopt) {
    auto r = catalog->upsert_photo(key, std::filesystem::path("/p/" + key + ".cr2"), std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (captured_at) raw().exec("UPDATE photos SET captured_at=" + std::to_string(*captured_at) +
                                " WHERE id=" + std::to_string(r->id));
    return r ? r->id : -1;
  }
};

// Unwraps a Result in a test, failing with the error's text.
#define ASSERT_OK_AND_ASSIGN(decl, expr)                                         \
  auto LX_TEST_CAT(r_, __LINE__) = (expr);                                       \
  ASSERT_TRUE(LX_TEST_CAT(r_, __LINE__).has_value())                             \
      << LX_TEST_CAT(r_, __LINE__).error().to_string();                          \
  decl = std::move(*LX_TEST_CAT(r_, __LINE__))
#define LX_TEST_CAT_INNER(a, b) a##b
#define LX_TEST_CAT(a, b) LX_TEST_CAT_INNER(a, b)
#define ASSERT_OK(expr)                                            \
  do {                                                             \
    auto lx_ok_r_ = (expr);                                        \
    ASSERT_TRUE(lx_ok_r_.has_value()) << lx_ok_r_.error().to_string(); \
  } while (0)

}  // namespace lx_core::catalog::testing
