// SipHash-1-3 (Aumasson and Bernstein's SipHash with c = 1, d = 3).
#include "lx_core/hash.hpp"

namespace lx_core::hash {
namespace {

// Computes a 64-bit hash over bytes that may arrive in pieces. Each write compresses whole
// little-endian words and keeps up to seven leftover bytes in tail_ for the next call; finish
// mixes those in with the length.
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}

inline void compress(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                     std::uint64_t m) noexcept {
  v3 ^= m;
  round(v0, v1, v2, v3);
  v0 ^= m;
}

}  // namespace

void SipHasher13::write(const void* data, std::size_t len) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  length_ += len;
  // Fill a started word first.
  while (ntail_ != 0 && len != 0) {
    tail_ |= std::uint64_t{*p++} << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      compress(v0_, v1_, v2_, v3_, tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (len >= 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    compress(v0_, v1_, v2_, v3_, m);
    p += 8;
    len -= 8;
  }
  // Starts with ntail_ at 0 whenever bytes remain, since a word still part-filled above means len
  // ran out. Writes of 5 and then 6 bytes compress one word and leave 3 bytes here.
  for (; len != 0; --len) tail_ |= std::uint64_t{*p++} << (8 * ntail_++);
}

std::uint64_t SipHasher13::finish() const noexcept {
  // Works on copies, so more bytes may be written afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The length's low byte takes the top byte, which seven tail bytes never reach: 11 bytes give
  // 0x0b there.
  const std::uint64_t b = (length_ << 56) | tail_;
  compress(v0, v1, v2, v3, b);
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const void* data, std::size_t len) noexcept {
  SipHasher13 h;
  h.write(data, len);
  return h.finish();
}

}  // namespace lx_core::hash
