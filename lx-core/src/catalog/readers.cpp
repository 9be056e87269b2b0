// The catalogue's lock-free point read: the shown size of one photograph,
// asked for by every thumbnail the grid shows; and the pool of read-only
// connections it shares with the grid listing's ranges.
//
// A screenful asks for dozens at once while an ingest may hold the
// catalogue's lock for a long write, so these reads run on read-only
// connections of their own. Each connection keeps its statement prepared;
// a connection is used by one thread at a time (taken from the idle list,
// given back after its statement is reset, so no read transaction stays
// open to hold back the log's checkpoints).
#include "catalog/grid_cache.hpp"
#include "catalog/readers.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

// Idle connections kept for reuse: as many as requests the application
// serves at once; a burst beyond that opens more and closes them after.
constexpr std::size_t kIdleReaders = 8;
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Catalog::Catalog(sqlite::Connection db, std::filesystem::path path)
    : grid_cache_(std::make_unique<detail::GridCache>()), db_(std::move(db)), path_(std::move(path)) {
  grid_cache_->watch(db_.handle());
}

Catalog::~Catalog() = default;

Result<std::unique_ptr<Catalog::Reader>> Catalog::take_reader() const {
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      auto reader = std::move(readers_.back());
      readers_.pop_back();
      return reader;
    }
  }
  LX_TRY_ASSIGN(sqlite::Connection db, sqlite::Connection::open_read_only(path_));
  LX_TRY(db.set_busy_timeout(kBusyTimeoutMs));
  LX_TRY_ASSIGN(sqlite::Statement size, db.prepare("SELECT width, height FROM photos WHERE id=?1"));
  return std::make_unique<Reader>(Reader{std::move(db), std::move(size)});
}

void Catalog::give_back(std::unique_ptr<Reader> reader) const {
  std::lock_guard lock(readers_mutex_);
  if (readers_.size() < kIdleReaders) readers_.push_back(std::move(reader));
}

Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> Catalog::shown_size(std::int64_t id) const {
  LX_TRY_ASSIGN(auto reader, take_reader());
  sqlite::Statement& s = reader->size;
  auto read = [&]() -> Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> {
    LX_TRY(s.bind(1, id));
    LX_TRY_ASSIGN(const bool row, s.step());
    if (!row) return std::nullopt;
    // Sizes keep the stored integer's low bits, as whole rows read them.
    LX_TRY_ASSIGN(const std::int64_t width, s.i64(0));
    LX_TRY_ASSIGN(const std::int64_t height, s.i64(1));
    return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  };
  auto answer = read();
  s.reset();
  // A connection that failed is closed rather than kept.
  if (answer) give_back(std::move(reader));
  return answer;
}

}  // namespace lx_core::catalog
