// The catalogue's read-only connections, kept idle between uses: the point
// read of a photograph's shown size (readers.cpp) and the ranges of a grid
// listing (grid.cpp) and whole-library reads (read_snapshot) take them.
// Private to the core library.
#pragma once

#include <mutex>

#include <sqlite3.h>

#include "catalog/common.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

// One connection, used by one thread at a time, with the size statement
// prepared once. Given back with no statement stepping and no transaction
// open, so no read holds back the log's checkpoints.
struct Catalog::Reader {
  sqlite::Connection db;
  sqlite::Statement size;
};

template <class T>
Result<T> Catalog::read_snapshot(const std::function<Result<T>(const sqlite::Connection&)>& read) const {
  const char* file = sqlite3_db_filename(db_.handle(), "main");
  if (file == nullptr || *file == '\0') {
    std::lock_guard lock(mutex_);
    return read(db_);
  }
  LX_TRY_ASSIGN(auto reader, take_reader());
  ReadScope end;
  {
    std::lock_guard lock(mutex_);
    if (db_.in_transaction()) {
      give_back(std::move(reader));
      return read(db_);
    }
    LX_TRY(reader->db.execute("BEGIN"));
    end.db = &reader->db;
    end.end = "COMMIT";
    // The first read fixes the state the transaction sees: every commit
    // made under the lock before it, none after.
    LX_TRY_ASSIGN(auto first, reader->db.prepare("SELECT count(*) FROM sqlite_schema"));
    LX_TRY(first.step());
  }
  auto out = read(reader->db);
  end.finish();
  // A connection that failed is closed rather than kept.
  if (out) give_back(std::move(reader));
  return out;
}

}  // namespace lx_core::catalog
