// The catalogue's read-only connections, kept idle between uses: the point
// read of a photograph's shown size (readers.cpp) and the ranges of a grid
// listing (grid.cpp) take them. Private to the core library.
#pragma once

#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

// One connection, used by one thread at a time, with the size statement
// prepared once. Given back with no statement stepping and no transaction
// open, so no read holds back the log's checkpoints.
struct Catalog::Reader {
  sqlite::Connection db;
  sqlite::Statement size;
};

}  // namespace lx_core::catalog
