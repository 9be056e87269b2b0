// Bulk writing: one transaction held open across many catalogue calls.
//
// The batch takes the catalogue's lock only to begin, commit or roll back;
// between those every operation takes it as usual and writes into the open
// transaction.
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

Result<Catalog::Batch> Catalog::begin_batch() {
  // The lock is let go before a Batch exists: the moved-from ones made on
  // the way out take it when they are destroyed.
  auto tx = [&] {
    std::lock_guard lock(mutex_);
    return sqlite::Transaction::begin(db_);
  }();
  LX_TRY_ASSIGN(auto begun, std::move(tx));
  return Batch(this, std::move(begun));
}

Catalog::Batch::Batch(Batch&& other) noexcept : catalog_(other.catalog_), tx_(std::move(other.tx_)) {}

Catalog::Batch::~Batch() {
  std::lock_guard lock(catalog_->mutex_);
  // Rolled back here, under the lock, unless committed or moved away.
  sqlite::Transaction dropped(std::move(tx_));
}

Result<void> Catalog::Batch::commit() {
  std::lock_guard lock(catalog_->mutex_);
  return tx_.commit();  // a second commit is refused by the transaction itself
}

}  // namespace lx_core::catalog
