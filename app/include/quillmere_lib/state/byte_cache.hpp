// The shape of every in-memory image cache of the application state: a
// least-recently-used store of shared, immutable values under 64-bit
// content keys, holding at most a byte budget.
//
// Invariants: the stored bytes never exceed the budget after a call
// returns; a value larger than the whole budget is not kept at all; a
// value handed out stays alive for its holder after eviction (entries are
// shared). One mutex per cache, held for one lookup, insert or trim and
// never while a value is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillmere_lib::state {

template <class V>
class ByteCache {
 public:
  explicit ByteCache(std::size_t budget_bytes = 0) : budget_(budget_bytes) {}
  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  // The value under `key`, now the most recently used; null when absent.
  std::shared_ptr<const V> get(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Stores `value` as `bytes` bytes (replacing what the key held), then
  // drops the least recently used entries while over budget.
  void put(std::uint64_t key, std::shared_ptr<const V> value, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
    if (!value || bytes > budget_) return;
    order_.push_front(Entry{key, std::move(value), bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    trim_locked();
  }

  void set_budget(std::size_t budget_bytes) {
    std::lock_guard lock(mutex_);
    budget_ = budget_bytes;
    trim_locked();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t budget() const {
    std::lock_guard lock(mutex_);
    return budget_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::shared_ptr<const V> value;
    std::size_t bytes;
  };
  using Order = std::list<Entry>;  // most recent first

  void erase_locked(typename Order::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    order_.erase(it);
  }
  void trim_locked() {
    while (bytes_ > budget_ && !order_.empty()) erase_locked(std::prev(order_.end()));
  }

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  Order order_;
  std::unordered_map<std::uint64_t, typename Order::iterator> index_;
};

}  // namespace quillmere_lib::state
