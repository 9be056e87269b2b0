// Keys of in-memory caches: 64-bit SipHash-1-3 digests with both keys zero,
// over the little-endian bytes of the inputs (floats as their IEEE-754 bit
// patterns). One hasher for every cache key, so two caches that hash the same
// inputs agree and a key written in one place can be recomputed in another.
//
// SipHash-1-3 (one compression round per 8-byte word, three finalisation
// rounds) is what CPython uses for bytes; with PYTHONHASHSEED=0 its keys are
// zero, which makes `hash(b"...")` a ready referee for tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace lx_core::hash {

class SipHasher13 {
 public:
  SipHasher13() noexcept = default;

  // Appends raw bytes.
  void write(const void* data, std::size_t len) noexcept;
  void write(std::span<const std::uint8_t> bytes) noexcept { write(bytes.data(), bytes.size()); }

  // Fixed-width little-endian integers and floats as their bit patterns.
  void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
  void write_u16(std::uint16_t v) noexcept { write_le(v); }
  void write_u32(std::uint32_t v) noexcept { write_le(v); }
  void write_u64(std::uint64_t v) noexcept { write_le(v); }
  void write_i64(std::int64_t v) noexcept { write_le(static_cast<std::uint64_t>(v)); }
  void write_f32(float v) noexcept { write_le(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) noexcept { write_le(std::bit_cast<std::uint64_t>(v)); }

  // A text as its UTF-8 bytes, without a length prefix: callers that need
  // one write it themselves, in the order their key is defined.
  void write_str(std::string_view s) noexcept { write(s.data(), s.size()); }

  // The digest of everything written so far; the hasher may go on.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  template <class U>
  void write_le(U v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    write(&v, sizeof v);
  }

  // Keys zero: v0..v3 start as the constants alone.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;     // bytes not yet forming a whole word
  std::size_t ntail_ = 0;      // how many of them
  std::uint64_t length_ = 0;   // all bytes written
};

// SipHash-1-3 with zero keys of one byte string.
[[nodiscard]] std::uint64_t siphash13(const void* data, std::size_t len) noexcept;
[[nodiscard]] inline std::uint64_t siphash13(std::string_view s) noexcept {
  return siphash13(s.data(), s.size());
}

}  // namespace lx_core::hash
