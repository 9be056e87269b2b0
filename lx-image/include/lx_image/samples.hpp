// The allocator of the library's pixel buffers: every frame's samples and
// the merge's float images.
//
// Frame-sized blocks (from 4 MiB) are aligned to 2 MiB and marked for
// transparent huge pages: a 24-megapixel plane then takes about 50 page
// faults to map instead of 24,000. An element made without a value is left
// unwritten, so a buffer that its maker writes whole costs no extra pass
// over memory, and its pages are first touched by the parallel loop that
// writes them rather than zeroed one by one on the calling thread.
//
// Who wants zeros asks for them: a vector made with a count and a value,
// resize with a value. A vector made with a count alone, or grown by
// resize(n), holds undefined samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace lx_image::samples {

// `bytes` of memory (huge pages from 4 MiB, as above), undefined contents;
// throws std::bad_alloc when there is none. free_bytes releases it (blocks
// from 4 MiB go back to the library's scratch pool, so that a frame made
// on every render finds pages already mapped); so does std::free.
void* allocate_bytes(std::size_t bytes);
void free_bytes(void* p) noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_bytes(n == 0 ? 1 : n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { free_bytes(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;

// Samples compare with plain vectors element by element.
template <class T>
bool operator==(const Vector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace lx_image::samples
