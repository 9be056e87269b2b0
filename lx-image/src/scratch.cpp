// The scratch pool; see scratch.hpp for its invariants.
#include "scratch.hpp"

#include "lx_image/samples.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>
#include <new>
#include <vector>

namespace lx_image::scratch {
namespace {

// From this size a buffer is aligned to and rounded up to huge pages.
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t huge_rounded(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

// `bytes` of fresh memory, huge pages from 4 MiB.
void* fresh_bytes(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    const std::size_t rounded = huge_rounded(bytes);
    p = std::aligned_alloc(kHuge, rounded);
    if (p != nullptr) advise_huge_pages(p, rounded);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct Idle {
  Floats::Buffer data;
  std::size_t size;
};

struct Pool {
  std::mutex mutex;
  std::vector<Idle> idle;
  std::size_t bytes = 0;
};

// Never destroyed: frames held by other statics are returned to it at exit.
Pool& pool() {
  static Pool& p = *new Pool;
  return p;
}

// The smallest idle buffer that holds `count` floats and at most `most`;
// of equal ones the one returned last, whose memory is the likeliest still
// to be in the caches. Its capacity goes to `size`; null for none.
Floats::Buffer take_idle(std::size_t count, std::size_t most, std::size_t& size) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  std::size_t best = p.idle.size();
  for (std::size_t i = 0; i < p.idle.size(); ++i) {
    const std::size_t s = p.idle[i].size;
    if (s >= count && s <= most && (best == p.idle.size() || s <= p.idle[best].size)) best = i;
  }
  if (best == p.idle.size()) return nullptr;
  Floats::Buffer data = std::move(p.idle[best].data);
  size = p.idle[best].size;
  p.bytes -= size * sizeof(float);
  p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(best));
  return data;
}

// Keeps `data` (a capacity of `size` floats) idle, the buffers idle longest
// freed to make room under the cap: the one just returned is the likeliest
// to be asked for again (the same pass of the next render). Freeing happens
// once the lock is released.
void give_back(Floats::Buffer data, std::size_t size) {
  const std::size_t bytes = size * sizeof(float);
  if (bytes > kIdleCap) return;
  std::vector<Idle> freed;
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  std::size_t oldest = 0;
  for (; p.bytes + bytes > kIdleCap; ++oldest) p.bytes -= p.idle[oldest].size * sizeof(float);
  freed.assign(std::make_move_iterator(p.idle.begin()), std::make_move_iterator(p.idle.begin() + static_cast<std::ptrdiff_t>(oldest)));
  p.idle.erase(p.idle.begin(), p.idle.begin() + static_cast<std::ptrdiff_t>(oldest));
  p.idle.push_back(Idle{std::move(data), size});
  p.bytes += bytes;
}

}  // namespace
}  // namespace lx_image::scratch

namespace lx_image::samples {

// Frame-sized blocks go through the scratch pool: a render's output frame,
// freed by the caller, would otherwise map and zero its 2 MiB pages again
// on every render, the other threads of its first pass waiting on those
// faults. A frame may live long, so it takes only a block at most an eighth
// over the size of a fresh one.
void* allocate_bytes(std::size_t bytes) {
  if (bytes >= 2 * scratch::kHuge) {
    const std::size_t fresh = scratch::huge_rounded(bytes);
    std::size_t size = 0;
    if (scratch::Floats::Buffer held = scratch::take_idle((bytes + 3) / 4, (fresh + fresh / 8) / 4, size))
      return held.release();
  }
  return scratch::fresh_bytes(bytes);
}

void free_bytes(void* p) noexcept {
  // The block's capacity in whole huge pages: at most what it holds, and
  // exactly the size of a fresh block (the allocator's slack past it, up to
  // an alignment, is not counted).
  const std::size_t bytes = p != nullptr ? ::malloc_usable_size(p) / scratch::kHuge * scratch::kHuge : 0;
  if (bytes >= 2 * scratch::kHuge) {
    scratch::give_back(scratch::Floats::Buffer(static_cast<float*>(p)), bytes / sizeof(float));
    return;
  }
  std::free(p);
}

}  // namespace lx_image::samples

namespace lx_image::scratch {

float* allocate(std::size_t count) { return static_cast<float*>(fresh_bytes(count * sizeof(float))); }

Floats floats(std::size_t count) {
  Floats f;
  if (count == 0) return f;
  // Not one more than four times larger (s / 4 <= count): a small lease
  // must not pin a frame-sized buffer.
  constexpr std::size_t kWidest = std::numeric_limits<std::size_t>::max();
  f.data_ = take_idle(count, count <= (kWidest - 3) / 4 ? count * 4 + 3 : kWidest, f.size_);
  if (!f.data_) {
    f.data_.reset(allocate(count));  // uninitialised: callers write before reading
    f.size_ = count;
  }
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
  if (data_) give_back(std::move(data_), size_);
}

std::size_t idle_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.bytes;
}

void release_idle() {
  std::vector<Idle> freed;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    freed.swap(p.idle);
    p.bytes = 0;
  }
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
