// Reusable scratch buffers of the image library (private).
//
// A render's passes need large float buffers (the row-blurred frame of the
// colour ranges' judging blur, a few rows per task) for a few milliseconds
// each. Fresh allocations of that size are mapped and zeroed page by page
// by the kernel on every render; taking them from this pool instead reuses
// memory that is already mapped.
//
// Buffers of a frame's size (from 4 MiB) are aligned to 2 MiB and marked for
// transparent huge pages: a 24-megapixel plane then takes about 50 page
// faults to map instead of 24,000.
//
// The blocks of frames from 4 MiB (lx_image/samples.hpp) come from and go
// back to the same pool: a render's output frame, freed by its caller, is
// the next render's without new page faults.
//
// Invariants: a buffer is leased to one owner at a time; its contents are
// undefined when leased (callers write every sample they later read); the
// pool keeps at most kIdleCap bytes of idle buffers, freeing those idle
// longest to make room for one returned; a lease never gets a buffer more
// than four times its request, and a frame none more than an eighth over
// its size, so a small lease does not pin a frame-sized one. The mutex is taken once per
// lease and once per return, never per pixel. Contents never flow between
// owners through the pool, so results cannot depend on which buffer a lease
// gets.
#pragma once

#include <cstddef>
#include <memory>

namespace lx_image::scratch {

inline constexpr std::size_t kIdleCap = std::size_t{128} << 20;

class Floats {
 public:
  Floats() = default;
  Floats(Floats&& other) noexcept;
  Floats& operator=(Floats&& other) noexcept;
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;
  ~Floats();

  float* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }

  struct Free {
    void operator()(float* p) const noexcept;
  };
  using Buffer = std::unique_ptr<float[], Free>;

 private:
  friend Floats floats(std::size_t count);
  Buffer data_;
  std::size_t size_ = 0;  // the buffer's capacity in floats, >= the request
};

// A buffer of at least `count` floats, undefined contents.
Floats floats(std::size_t count);

// A fresh block of `count` floats, outside the pool (undefined contents,
// huge pages from 4 MiB as above; std::free releases it). Throws
// std::bad_alloc when there is no memory.
float* allocate(std::size_t count);

// Bytes of idle buffers the pool holds (for tests).
std::size_t idle_bytes();

// Frees every idle buffer: for a long job about to need more memory than
// what the pool keeps for renders (a merge loading its next frame), whose
// peak would otherwise hold those buffers beside its own.
void release_idle();

// Asks for transparent huge pages over [p, p + bytes) before it is first
// touched (a hint; a frame-sized buffer then takes a few dozen page faults
// instead of tens of thousands).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Gives the whole pages inside [p, p + bytes) back to the system: the
// process's resident memory shrinks by them, and they read as zeros (or,
// in a file mapping, as the file) when touched again. For large buffers
// whose parts are done with before the whole is freed; never frees the
// buffer itself.
void release_pages(const void* p, std::size_t bytes) noexcept;

}  // namespace lx_image::scratch
