// The scratch pool; see scratch.hpp for its invariants.
#include "scratch.hpp"

#include "lx_image/samples.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <new>
#include <vector>

namespace lx_image::samples {
namespace {

// From this size a buffer is aligned to and rounded up to huge pages.
constexpr std::size_t kHuge = std::size_t{2} << 20;

}  // namespace

void* allocate_bytes(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    if (p != nullptr) scratch::advise_huge_pages(p, rounded);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_bytes(void* p) noexcept { std::free(p); }

}  // namespace lx_image::samples

namespace lx_image::scratch {

float* allocate(std::size_t count) { return static_cast<float*>(samples::allocate_bytes(count * sizeof(float))); }

namespace {

struct Idle {
  Floats::Buffer data;
  std::size_t size;
};

struct Pool {
  std::mutex mutex;
  std::vector<Idle> idle;
  std::size_t bytes = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

Floats floats(std::size_t count) {
  Floats f;
  if (count == 0) return f;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The smallest idle buffer that holds the request and is not far larger;
    // of equal ones the one returned last, whose memory is the likeliest
    // still to be in the caches.
    std::size_t best = p.idle.size();
    for (std::size_t i = 0; i < p.idle.size(); ++i) {
      const std::size_t s = p.idle[i].size;
      if (s >= count && s / 4 <= count && (best == p.idle.size() || s <= p.idle[best].size)) best = i;
    }
    if (best < p.idle.size()) {
      f.data_ = std::move(p.idle[best].data);
      f.size_ = p.idle[best].size;
      p.bytes -= f.size_ * sizeof(float);
      p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(best));
      return f;
    }
  }
  f.data_.reset(allocate(count));  // uninitialised: callers write before reading
  f.size_ = count;
  return f;
}

void Floats::Free::operator()(float* p) const noexcept { std::free(p); }

Floats::Floats(Floats&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }

Floats& Floats::operator=(Floats&& other) noexcept {
  if (this != &other) {
    Floats old(std::move(*this));
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

Floats::~Floats() {
  if (!data_) return;
  const std::size_t bytes = size_ * sizeof(float);
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  if (p.bytes + bytes > kIdleCap) return;  // freed after the lock is released (data_'s destructor)
  p.idle.push_back(Idle{std::move(data_), size_});
  p.bytes += bytes;
}

std::size_t idle_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.bytes;
}

namespace {

// The whole pages inside [p, p + bytes): their start and length (0: none).
std::pair<void*, std::size_t> inner_pages(const void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  return {reinterpret_cast<void*>(start), end > start ? end - start : 0};
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  const auto [start, length] = inner_pages(p, bytes);
  if (length > 0) ::madvise(start, length, MADV_HUGEPAGE);  // a hint; failure changes nothing
}

void release_pages(const void* p, std::size_t bytes) noexcept {
  // A failure leaves the pages resident, nothing more.
  const auto [start, length] = inner_pages(p, bytes);
  if (length > 0) ::madvise(start, length, MADV_DONTNEED);
}

}  // namespace lx_image::scratch
