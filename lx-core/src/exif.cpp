// The strict EXIF reader: container sniffing, the TIFF directory walk and
// typed values. See the design note in lx_core/exif.hpp.
#include "lx_core/exif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/log.hpp"

namespace lx_core::exif {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lx_core::exif";

using Fail = std::unexpected<std::string>;
// Helpers fail with a plain string and pass each other's text upward; from_source and value wrap
// it in an Error at the boundary.
template <class T>
using Expect = std::expected<T, std::string>;

// ---------------------------------------------------------------- sources

class MemorySource final : public Source {
 public:
  // Takes over the bytes, so values can still be read after the caller's vector is gone.
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  Expect<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Compared by subtraction because offset + size could wrap. With 100 bytes, offset 90 and 20
    // wanted, 20 > 10 fails; the first test keeps the subtraction from going below zero.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return Fail("unexpected end of data");
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A read-only file with one small read-ahead block: the header, the first
// directory and most short values of a photograph sit together, so a
// typical file costs a handful of reads.
class FileSource final : public Source {
 public:
  // Both the size of the read-ahead and the limit from which a read goes past the block.
  static constexpr std::size_t kBlock = 8192;

  // The size is taken once, here; later bounds checks use this figure even if the file changes,
  // and pread_all notices when bytes are missing.
  explicit FileSource(files::ReadHandle file) : file_(std::move(file)), size_(file_.size()) {}

  std::uint64_t size() const noexcept override { return size_; }

  // Serves a request from the block when it lies wholly inside it; otherwise refills the block
  // starting at the requested offset. A request that only partly overlaps the block counts as a
  // miss. Reading changes the block, so calls on one source must not overlap.
  Expect<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) return Fail("unexpected end of file");
    if (out.empty()) return {};
    // An empty block cannot match here: `out` has at least one byte, so the end test fails. That
    // is why empty requests return earlier.
    if (offset >= block_start_ && offset + out.size() <= block_start_ + block_.size()) {
      std::memcpy(out.data(), block_.data() + (offset - block_start_), out.size());
      return {};
    }
    // A large read would replace the whole block for no gain, so it goes straight to the caller's
    // buffer and leaves the block as it was.
    if (out.size() >= kBlock) return pread_all(offset, out);
    // At least out.size() bytes: the request is below kBlock and was checked against the end of
    // the file, so the copy below fits. In a file of 10000 bytes, offset 9000 gives a block of
    // 1000.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - offset));
    block_.resize(n);
    block_start_ = offset;
    if (auto r = pread_all(offset, block_); !r) {
      // The block was already resized and given its new start, so its contents no longer match the
      // file; emptying it makes the next read miss.
      block_.clear();
      return r;
    }
    std::memcpy(out.data(), block_.data(), out.size());
    return {};
  }

 private:
  // Loops because pread may return fewer bytes than asked for, and retries when a signal
  // interrupts it. It reads at a given offset and does not move the descriptor's own position.
  Expect<void> pread_all(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(file_.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("read failed: {}", std::generic_category().message(errno)));
      }
      if (n == 0) return Fail("unexpected end of file");  // the file shrank under us
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Must stay declared before size_: members are initialised in declaration order, and the
  // constructor asks file_ for its size.
  files::ReadHandle file_;
  std::uint64_t size_;
  std::vector<std::uint8_t> block_;
  std::uint64_t block_start_ = 0;
};

// ---------------------------------------------------------------- windows

// The part of the source that holds the TIFF structure; every TIFF offset
// counts from `base` and must stay below `length`.
struct Window {
  std::uint64_t base = 0;
  std::uint64_t length = 0;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened to unsigned first; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The length is given because the text holds NULs; without it the view would end after "Exif".
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

// The first two bytes choose the byte order, and the number after them is read in that order.
// TiffWalker::run applies this test again to the start of the window that locate returned.
bool is_tiff_header(std::span<const std::uint8_t> h) {
  if (h.size() < 4) return false;
  const bool ii = h[0] == 'I' && h[1] == 'I';
  const bool mm = h[0] == 'M' && h[1] == 'M';
  if (!ii && !mm) return false;
  // "IIRO" gives 0x52 | 0x4F << 8 = 0x4F52, one of the numbers accepted below.
  const std::uint16_t magic = ii ? static_cast<std::uint16_t>(h[2] | h[3] << 8) : be16(&h[2]);
  // 42: TIFF; "RO"/"RS" read as numbers: Olympus ORF; 0x55: Panasonic RW2.
  return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x0055;
}

// A PNG or WebP EXIF chunk sometimes begins with the JPEG segment's
// "Exif\0\0" prefix; the TIFF header follows it.
Expect<Window> skip_exif_prefix(Source& src, Window w) {
  if (w.length >= kExifPrefix.size()) {
    std::array<std::uint8_t, 6> head{};
    if (auto r = src.read(w.base, head); !r) return Fail(r.error());
    if (std::memcmp(head.data(), kExifPrefix.data(), head.size()) == 0) {
      // Base and length move by the same six bytes, so the window still ends where the chunk ends.
      // TIFF offsets count from the header, so leaving the prefix in would shift them all.
      w.base += head.size();
      w.length -= head.size();
    }
  }
  return w;
}

// Steps from marker to marker, by the stored lengths, until an APP1 segment with the Exif prefix
// turns up. The bounds checks keep pos at or below size, so `size - pos` cannot wrap.
Expect<Window> find_in_jpeg(Source& src) {
  const std::uint64_t size = src.size();
  // Just past the two-byte start-of-image marker that locate has matched.
  std::uint64_t pos = 2;
  std::array<std::uint8_t, 10> b{};
  for (;;) {
    if (size - pos < 2) return Fail("no EXIF data");
    if (auto r = src.read(pos, std::span(b).first(2)); !r) return Fail(r.error());
    if (b[0] != 0xFF) return Fail("damaged JPEG structure");
    std::uint8_t marker = b[1];
    // Any number of 0xFF fill bytes may precede a marker.
    while (marker == 0xFF) {
      // pos stays on the last 0xFF before the marker code, so the length field is still found at
      // pos + 2.
      ++pos;
      if (size - pos < 2) return Fail("no EXIF data");
      if (auto r = src.read(pos + 1, std::span(b).first(1)); !r) return Fail(r.error());
      marker = b[0];
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return Fail("no EXIF data");  // image data or the end
    if (size - pos < 4) return Fail("no EXIF data");
    if (auto r = src.read(pos + 2, std::span(b).first(2)); !r) return Fail(r.error());
    const std::uint16_t length = be16(&b[0]);
    // The length counts its own two bytes, so a smaller value is impossible and would make the
    // subtraction for the window wrap.
    if (length < 2) return Fail("damaged JPEG structure");
    if (size - pos - 2 < length) return Fail("damaged JPEG structure");
    // APP1 also carries other data, such as XMP; a segment without the prefix is passed over and
    // the walk goes on.
    if (marker == 0xE1 && length >= 2 + kExifPrefix.size()) {
      if (auto r = src.read(pos + 4, std::span(b).first(6)); !r) return Fail(r.error());
      if (std::memcmp(b.data(), kExifPrefix.data(), kExifPrefix.size()) == 0) {
        // Four bytes of marker and length, then the six of the prefix. A segment at 2 with length
        // 5000 gives a window at 12 of 5000 - 2 - 6 = 4992 bytes.
        return Window{pos + 4 + kExifPrefix.size(), std::uint64_t{length} - 2 - kExifPrefix.size()};
      }
    }
    pos += 2 + std::uint64_t{length};
  }
}

// A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the next one starts 12
// + length further on. The CRC is stepped over without being compared.
Expect<Window> find_in_png(Source& src) {
  const std::uint64_t size = src.size();
  std::uint64_t pos = kPngSignature.size();
  std::array<std::uint8_t, 8> b{};
  for (;;) {
    if (size - pos < 8) return Fail("no EXIF data");
    if (auto r = src.read(pos, b); !r) return Fail(r.error());
    const std::uint32_t length = be32(&b[0]);
    // PNG limits a chunk length to 31 bits.
    if (length > 0x7FFFFFFFu) return Fail("damaged PNG structure");
    const std::string_view type(reinterpret_cast<const char*>(&b[4]), 4);
    if (size - pos - 8 < length) return Fail("damaged PNG structure");
    // Answered before the check for the CRC's four bytes, so a file that ends right after the EXIF
    // data can still be read.
    if (type == "eXIf") return skip_exif_prefix(src, Window{pos + 8, length});
    if (type == "IEND") return Fail("no EXIF data");
    if (size - pos - 8 - length < 4) return Fail("damaged PNG structure");  // the CRC
    pos += 12 + std::uint64_t{length};
  }
}

Expect<Window> find_in_webp(Source& src) {
  std::array<std::uint8_t, 8> b{};
  if (auto r = src.read(4, std::span(b).first(4)); !r) return Fail(r.error());
  // The RIFF size counts from byte 8; a file cut short ends the walk early.
  const std::uint64_t end = std::min<std::uint64_t>(src.size(), 8 + std::uint64_t{le32(&b[0])});
  std::uint64_t pos = 12;
  for (;;) {
    // The `end < pos` test matters: a small RIFF size can put the end before byte 12, and the
    // padding byte of a last chunk can carry pos one past it. The subtraction would then wrap.
    if (end < pos || end - pos < 8) return Fail("no EXIF data");
    if (auto r = src.read(pos, b); !r) return Fail(r.error());
    const std::uint32_t length = le32(&b[4]);
    if (end - pos - 8 < length) return Fail("damaged WebP structure");
    if (std::memcmp(b.data(), "EXIF", 4) == 0) return skip_exif_prefix(src, Window{pos + 8, length});
    // A chunk of 5 bytes moves pos by 8 + 5 + 1 = 14.
    pos += 8 + std::uint64_t{length} + (length & 1u);  // chunks are padded to even sizes
  }
}

// ISO base media (HEIF): boxes of a 32-bit size (1: a 64-bit size
// follows; 0: to the end of the holder) and a type.
struct Box {
  std::uint64_t body = 0, end = 0;  // payload start, end
  std::array<char, 4> type{};
  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
};

// Reads the box header at `pos`; `limit` is the end of the holder. The box returned lies wholly
// inside the holder and is at least as long as its header, so loops that go on from `end` move
// forward and finish.
Expect<Box> read_box(Source& src, std::uint64_t pos, std::uint64_t limit) {
  std::array<std::uint8_t, 16> h{};
  if (pos > limit || limit - pos < 8) return Fail("damaged HEIF structure");
  if (auto r = src.read(pos, std::span(h).first(8)); !r) return Fail(r.error());
  std::uint64_t size = be32(h.data());
  std::uint64_t body = pos + 8;
  if (size == 1) {
    // The long form has a 16-byte header: size, type, then the 64-bit size, which is read into the
    // second half of `h` so that the type at h[4] survives.
    if (limit - pos < 16) return Fail("damaged HEIF structure");
    if (auto r = src.read(pos + 8, std::span(h).subspan(8, 8)); !r) return Fail(r.error());
    size = std::uint64_t{be32(h.data() + 8)} << 32 | be32(h.data() + 12);
    body = pos + 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  // The size includes the header. A smaller one would put the end before the payload and could
  // leave a caller's loop standing still.
  if (size < body - pos || size > limit - pos) return Fail("damaged HEIF structure");
  Box box{body, pos + size, {}};
  std::memcpy(box.type.data(), h.data() + 4, 4);
  return box;
}

// A brand "mif1" or "msf1" among the file type box's brands.
bool heif_brand(Source& src) {
  std::array<std::uint8_t, 8> h{};
  // Failures here only mean "not this format", so they answer false and locate reports an
  // unrecognised file.
  if (src.size() < 16 || !src.read(0, h)) return false;
  if (std::memcmp(h.data() + 4, "ftyp", 4) != 0) return false;
  const std::uint32_t size = be32(h.data());
  // 16 bytes hold the header, major brand and minor version; the upper bound limits what is
  // allocated from a number in the file.
  if (size < 16 || size > 4096 || size > src.size()) return false;
  std::vector<std::uint8_t> ftyp(size);
  if (!src.read(0, ftyp)) return false;
  const auto brand = [&](std::size_t at) {
    return std::memcmp(ftyp.data() + at, "mif1", 4) == 0 || std::memcmp(ftyp.data() + at, "msf1", 4) == 0;
  };
  if (brand(8)) return true;  // the major brand
  // Compatible brands follow the minor version at 12, which is skipped. A box of 24 bytes has its
  // brands at 8, 16 and 20.
  for (std::size_t at = 16; at + 4 <= size; at += 4)
    if (brand(at)) return true;
  return false;
}

// The "Exif" item: its id from the item information box, its first extent
// from the item location box; the item opens with the offset of the TIFF
// header past its first four bytes.
Expect<Window> find_in_heif(Source& src) {
  const std::uint64_t size = src.size();
  std::optional<Box> meta;
  // Only the top level is searched here, and the first "meta" box ends the search.
  for (std::uint64_t pos = 0; pos < size;) {
    auto b = read_box(src, pos, size);
    if (!b) return Fail(b.error());
    if (b->is("meta")) {
      meta = *b;
      break;
    }
    pos = b->end;
  }
  if (!meta) return Fail("no EXIF data");
  std::optional<std::uint32_t> exif_id;
  std::optional<Box> iloc;
  // The four bytes skipped are the version and flags with which a full box opens. The two boxes
  // wanted may come in either order, so the location box is only noted here and decoded once the
  // id is known.
  for (std::uint64_t pos = meta->body + 4; pos < meta->end;) {  // meta is a full box
    auto b = read_box(src, pos, meta->end);
    if (!b) return Fail(b.error());
    if (b->is("iinf") && !exif_id) {
      std::array<std::uint8_t, 12> e{};
      if (auto r = src.read(b->body, std::span(e).first(4)); !r) return Fail(r.error());
      // Version 0 stores the number of entries in two bytes, later versions in four. The number
      // itself is not used: the entries are walked up to the end of the box.
      for (std::uint64_t p = b->body + 4 + (e[0] == 0 ? 2 : 4); p < b->end && !exif_id;) {
        auto infe = read_box(src, p, b->end);
        if (!infe) return Fail(infe.error());
        if (infe->is("infe") && infe->end - infe->body >= 4) {
          if (auto r = src.read(infe->body, std::span(e).first(4)); !r) return Fail(r.error());
          const int version = e[0];
          // Version 2 has a 16-bit item id, later ones 32 bits. Two more bytes lie between the id
          // and the item type, so id and type together take id_len + 6 bytes: 8 or 10, within the
          // 12 of `e`.
          const std::size_t id_len = version == 2 ? 2 : 4;
          if (version >= 2 && infe->end - infe->body >= 4 + id_len + 6) {
            if (auto r = src.read(infe->body + 4, std::span(e).first(id_len + 6)); !r) return Fail(r.error());
            const std::uint32_t id = id_len == 2 ? std::uint32_t{be16(e.data())} : be32(e.data());
            if (std::memcmp(e.data() + id_len + 2, "Exif", 4) == 0) exif_id = id;
          }
        }
        p = infe->end;
      }
    } else if (b->is("iloc")) {
      iloc = *b;
    }
    pos = b->end;
  }
  if (!exif_id || !iloc) return Fail("no EXIF data");

  std::array<std::uint8_t, 8> h{};
  if (iloc->end - iloc->body < 6) return Fail("damaged HEIF structure");
  if (auto r = src.read(iloc->body, std::span(h).first(6)); !r) return Fail(r.error());
  const int version = h[0];
  // Field widths in bytes, packed two to a byte: 0x44 in h[4] means 4-byte offsets and 4-byte
  // lengths.
  const int offset_size = h[4] >> 4, length_size = h[4] & 15, base_size = h[5] >> 4;
  const int index_size = (version == 1 || version == 2) ? (h[5] & 15) : 0;
  std::uint64_t p = iloc->body + 6;
  bool damaged = false;
  // A big-endian number of n bytes (0, 2, 4 or 8); 0 when n is 0.
  const auto number = [&](int n) -> std::uint64_t {
    // Once `damaged` is set, further calls answer 0 without reading, so a row of fields can be
    // read and the flag tested afterwards. A successful call moves `p` on, so calls must follow
    // the order of the fields in the box, even where the result is dropped.
    if (n == 0 || damaged) return 0;
    std::array<std::uint8_t, 8> b{};
    if ((n != 2 && n != 4 && n != 8) || iloc->end - p < static_cast<std::uint64_t>(n) ||
        !src.read(p, std::span(b).first(static_cast<std::size_t>(n)))) {
      damaged = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[static_cast<std::size_t>(i)];
    p += static_cast<std::uint64_t>(n);
    return v;
  };
  const std::uint64_t items = number(version < 2 ? 2 : 4);
  // The count comes from the file, but the loop also stops when the box runs out, because `number`
  // then sets `damaged`.
  for (std::uint64_t i = 0; i < items && !damaged; ++i) {
    const std::uint64_t id = number(version < 2 ? 2 : 4);
    if (version == 1 || version == 2) number(2);  // construction method
    number(2);                                     // data reference
    const std::uint64_t base = number(base_size);
    const std::uint64_t extents = number(2);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
    for (std::uint64_t k = 0; k < extents && !damaged; ++k) {
      // Present only in versions 1 and 2; otherwise index_size is 0 and this call reads nothing.
      number(index_size);
      const std::uint64_t offset = number(offset_size);
      const std::uint64_t length = number(length_size);
      if (k == 0) first = std::pair{offset, length};
    }
    if (damaged) break;
    // Tested only after the extents were read: entries vary in length, so another item's entry
    // must be read through to reach the next one.
    if (id != *exif_id) continue;
    // The item must hold at least the 4-byte skip count. Base and offset are checked one after the
    // other because their 64-bit sum could wrap.
    if (!first || first->second < 4 || base > size || first->first > size - base) return Fail("damaged HEIF structure");
    const std::uint64_t at = base + first->first, length = first->second;
    if (length > size - at) return Fail("damaged HEIF structure");
    std::array<std::uint8_t, 4> skip_bytes{};
    if (auto r = src.read(at, skip_bytes); !r) return Fail(r.error());
    const std::uint64_t skip = be32(skip_bytes.data());
    if (skip > length - 4) return Fail("damaged HEIF structure");
    // An item at 1000 with length 100 and a skip of 6 gives a window at 1010 of 90 bytes, which
    // still ends at 1100.
    return Window{at + 4 + skip, length - 4 - skip};
  }
  if (damaged) return Fail("damaged HEIF structure");
  return Fail("no EXIF data");
}

// Picks the container from the first twelve bytes, not from a file name. A bare TIFF structure
// gets the whole source as its window; the other formats are searched for the part that holds one.
Expect<Window> locate(Source& src) {
  std::array<std::uint8_t, 12> head{};
  // A source may be shorter than the probe, so the tests below look at `n` before touching later
  // bytes.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), src.size()));
  if (auto r = src.read(0, std::span(head).first(n)); !r) return Fail(r.error());
  const std::span<const std::uint8_t> h(head.data(), n);
  if (is_tiff_header(h)) return Window{0, src.size()};
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return find_in_jpeg(src);
  if (n >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), h.begin())) return find_in_png(src);
  if (n >= 12 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WEBP", 4) == 0) {
    return find_in_webp(src);
  }
  if (n >= 12 && std::memcmp(h.data() + 4, "ftyp", 4) == 0 && heif_brand(src)) return find_in_heif(src);
  return Fail("unrecognised file format");
}

// ---------------------------------------------------------------- TIFF walk

std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    // A rational is two 4-byte numbers, so it takes as much room as a double.
    case 5: case 10: case 12: return 8;
    default: return 0;  // unknown: the entry is passed over, as TIFF readers must
  }
}

// Lists the fields of the directories inside one window without decoding their values; only
// sub-directory pointers are read on the way. The byte order and the visited offsets belong to a
// single run, so each window needs its own walker.
class TiffWalker {
 public:
  TiffWalker(Source& src, Window w) : src_(src), w_(w) {}

  // The fields of the directories `kind` names; answers the byte order
  // (true: little-endian). `images` counts Walk::Images' directories.
  Expect<bool> run(std::vector<Field>& fields, Walk kind, std::uint16_t& images) {
    std::array<std::uint8_t, 8> h{};
    if (w_.length < h.size()) return Fail("damaged TIFF header");
    if (auto r = src_.read(w_.base, h); !r) return Fail(r.error());
    if (!is_tiff_header(h)) return Fail("damaged TIFF header");
    // Must be set before the first u16 or u32 call, since both depend on it.
    little_ = h[0] == 'I';
    const std::uint32_t ifd0 = u32(&h[4]);
    if (kind == Walk::Primary) {
      // The link to the next directory is not asked for, so a file that ends right after IFD0's
      // entries still passes in this mode.
      if (auto r = walk(ifd0, Ifd::Primary, fields, false); !r) return Fail(r.error());
      return little_;
    }
    if (kind == Walk::Images) {
      if (auto r = walk_images(ifd0, fields, images); !r) return Fail(r.error());
      return little_;
    }

    // IFD0 is required: a fault in it fails the whole read. The link after it leads to the
    // thumbnail directory, which is walked last.
    auto next = walk(ifd0, Ifd::Primary, fields, /*want_next=*/true);
    if (!next) return Fail(next.error());
    // The GPS, interoperability and thumbnail directories hold nothing a
    // photograph's facts are read from: a fault in one of them (cameras do
    // write a mistyped pointer or a value past the end there) leaves that
    // directory out instead of losing the capture time and camera with it.
    const auto optional = [&](const char* name, auto&& walk_it) {
      // The directory may have added some fields before its fault showed; cutting back to this
      // size removes them, so a directory is listed whole or left out.
      const std::size_t before = fields.size();
      if (auto r = walk_it(); !r) {
        fields.resize(before);
        log::debug(kTarget, "the {} directory is damaged ({}); reading the file without it", name, r.error());
      }
    };
    // Sub-directories hang off the directory that points at them.
    const std::size_t primary_end = fields.size();
    for (std::size_t i = 0; i < primary_end; ++i) {
      // A copy, not a reference: the walks below append to `fields`, which may move its storage.
      const Field f = fields[i];
      if (f.tag == tag::ExifIfdPointer) {
        // Unlike the directories handed to `optional`, a damaged Exif directory fails the read.
        if (auto r = walk_pointer(f, Ifd::Exif, fields); !r) return Fail(r.error());
      } else if (f.tag == tag::GpsIfdPointer) {
        optional("GPS", [&] { return walk_pointer(f, Ifd::Gps, fields); });
      }
    }
    const std::size_t sub_end = fields.size();
    // This range holds what the Exif and GPS walks added, so the directory is checked as well as
    // the tag.
    for (std::size_t i = primary_end; i < sub_end; ++i) {
      const Field f = fields[i];
      if (f.ifd == Ifd::Exif && f.tag == tag::InteropIfdPointer) {
        optional("interoperability", [&] { return walk_pointer(f, Ifd::Interop, fields); });
      }
    }
    // Zero means there is no further directory. The chain is not followed beyond this one.
    if (*next != 0) optional("thumbnail", [&] { return walk(*next, Ifd::Thumbnail, fields, false); });
    return little_;
  }

 private:
  std::uint16_t u16(const std::uint8_t* p) const {
    return little_ ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : be16(p);
  }
  std::uint32_t u32(const std::uint8_t* p) const { return little_ ? le32(p) : be32(p); }

  // Depth first from IFD0: a directory's SubIFDs, then the directory
  // chained after it. A directory met twice fails the walk (walk refuses
  // it); past kMaxImages directories the rest are not read.
  Expect<void> walk_images(std::uint32_t ifd0, std::vector<Field>& fields, std::uint16_t& count) {
    constexpr std::uint16_t kMaxImages = 64;
    std::vector<std::uint32_t> pending{ifd0};
    while (!pending.empty() && count < kMaxImages) {
      const std::uint32_t offset = pending.back();
      pending.pop_back();
      const std::size_t first = fields.size();
      auto next = walk(offset, Ifd::Image, fields, true);
      if (!next) return Fail(next.error());
      // Pushed before the SubIFDs so that it comes off the stack after them and whatever they lead
      // to.
      if (*next != 0) pending.push_back(*next);
      std::vector<std::uint32_t> subs;
      for (std::size_t i = first; i < fields.size(); ++i) {
        Field& f = fields[i];
        // The index of the directory the field came from. It equals the number of directories
        // finished so far, so `count` is raised only after this loop.
        f.directory = count;
        if (f.tag != tag::SubIfds) continue;
        // The limit on the count also keeps the buffer below at 256 bytes or less.
        if ((f.type != Type::Long && f.type != Type::Ifd) || f.count > kMaxImages) {
          return Fail("damaged sub-directory pointer");
        }
        std::vector<std::uint8_t> b(std::size_t{f.count} * 4);
        // f.offset already counts from the start of the source, as walk stores it, so w_.base must
        // not be added again.
        if (auto r = src_.read(f.offset, b); !r) return Fail(r.error());
        for (std::size_t k = 0; k < f.count; ++k) subs.push_back(u32(b.data() + k * 4));
      }
      // Last in, first out: the first SubIFD is walked first.
      pending.insert(pending.end(), subs.rbegin(), subs.rend());
      ++count;
    }
    return {};
  }

  // The field's value is the offset of a directory, so exactly one 32-bit number is accepted. The
  // value is read through f.offset whether it sits in the entry or elsewhere.
  Expect<std::uint32_t> walk_pointer(const Field& f, Ifd ifd, std::vector<Field>& fields) {
    if ((f.type != Type::Long && f.type != Type::Ifd) || f.count != 1) return Fail("damaged sub-directory pointer");
    std::array<std::uint8_t, 4> b{};
    if (auto r = src_.read(f.offset, b); !r) return Fail(r.error());
    return walk(u32(b.data()), ifd, fields, false);
  }

  // Reads one directory's entries into `fields`; answers the offset of the
  // next directory when `want_next`, else 0.
  Expect<std::uint32_t> walk(std::uint32_t offset, Ifd ifd, std::vector<Field>& fields, bool want_next) {
    // Offsets are remembered for the whole run, not just along the current path, so two pointers
    // to one directory also count as a loop. This keeps a directory that points back at IFD0 from
    // being read again and again.
    if (std::find(visited_.begin(), visited_.end(), offset) != visited_.end()) return Fail("directory loop");
    visited_.push_back(offset);
    std::array<std::uint8_t, 4> b{};
    // Two bytes are needed for the entry count; the length is tested first so that the subtraction
    // cannot wrap.
    if (w_.length < 2 || offset > w_.length - 2) return Fail("directory out of range");
    if (auto r = src_.read(w_.base + offset, std::span(b).first(2)); !r) return Fail(r.error());
    const std::uint64_t n = u16(b.data());
    const std::uint64_t table = std::uint64_t{offset} + 2;
    // An entry has 12 bytes: tag 2, type 2, count 4, and 4 for the value or its offset. Ten
    // entries with the link take 124 bytes.
    const std::uint64_t table_bytes = n * 12 + (want_next ? 4 : 0);
    // Checked before the buffer is allocated. The test above makes `table` at most the window's
    // length, so the subtraction cannot wrap.
    if (table_bytes > w_.length - table) return Fail("directory out of range");
    std::vector<std::uint8_t> entries(table_bytes);
    if (auto r = src_.read(w_.base + table, entries); !r) return Fail(r.error());

    const std::size_t first = fields.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* e = entries.data() + i * 12;
      const std::uint16_t t = u16(e);
      const std::uint16_t type = u16(e + 2);
      const std::uint32_t count = u32(e + 4);
      const std::uint64_t unit = type_size(type);
      if (unit == 0) continue;
      // A 64-bit product: the largest count times 8 would not fit in 32 bits.
      const std::uint64_t bytes = unit * count;
      std::uint64_t value_at = table + i * 12 + 8;  // short values sit in the entry itself
      // Three shorts take 6 bytes and are stored elsewhere, with their offset in the entry; two
      // shorts take 4 and stay inside it.
      if (bytes > 4) {
        value_at = u32(e + 8);
        if (value_at > w_.length || bytes > w_.length - value_at) return Fail("value out of range");
      }
      // The first entry with a tag wins. The search starts at `first`, so the same tag in another
      // directory is kept. A repeated entry has still had to pass the range check above.
      const bool repeated = std::any_of(fields.begin() + static_cast<std::ptrdiff_t>(first), fields.end(),
                                        [&](const Field& f) { return f.tag == t; });
      if (repeated) continue;
      // The offset is stored from the start of the source, so Exif::value can read it later
      // without the window.
      fields.push_back({t, ifd, static_cast<Type>(type), count, w_.base + value_at});
    }
    return want_next ? u32(entries.data() + n * 12) : 0u;
  }

  Source& src_;
  Window w_;
  bool little_ = true;
  std::vector<std::uint32_t> visited_;
};

// ---------------------------------------------------------------- values

template <class T>
std::vector<T> decode_numbers(std::span<const std::uint8_t> b, bool little) {
  // Whole numbers only: 7 bytes read as 16-bit values give 3, and the last byte is dropped.
  std::vector<T> out(b.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::array<std::uint8_t, sizeof(T)> raw{};
    std::memcpy(raw.data(), b.data() + i * sizeof(T), sizeof(T));
    // Bytes are turned round only when the file's order differs from the machine's. Copying
    // through `raw` also avoids reading a number from an unaligned address.
    if (little != (std::endian::native == std::endian::little)) std::reverse(raw.begin(), raw.end());
    std::memcpy(&out[i], raw.data(), sizeof(T));
  }
  return out;
}

template <class R, class Part>
std::vector<R> decode_rationals(std::span<const std::uint8_t> b, bool little) {
  // Numerator and denominator alternate, so two parts make one value. They are not divided, and a
  // denominator of 0 is kept as it is.
  const auto parts = decode_numbers<Part>(b, little);
  std::vector<R> out(parts.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {parts[2 * i], parts[2 * i + 1]};
  return out;
}

// Cuts the bytes at NULs: "AB", NUL, "CD", NUL, NUL gives "AB", "CD" and an empty string, which is
// then dropped. An empty string between two filled ones stays.
std::vector<std::string> split_ascii(std::span<const std::uint8_t> b) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == 0) {
      out.emplace_back(reinterpret_cast<const char*>(b.data()) + start, i - start);
      start = i + 1;
    }
  }
  // Text without a closing NUL still counts as a string.
  if (start < b.size()) out.emplace_back(reinterpret_cast<const char*>(b.data()) + start, b.size() - start);
  // Cameras pad text fields with NULs to a fixed size; the padding is not
  // a run of empty strings.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Keeps printable ASCII, puts a backslash before quotes and backslashes, and writes other bytes in
// hex: a line feed becomes \x0a. Text in UTF-8 is therefore shown byte by byte.
void escape_into(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c <= 0x7E) {
      out += ch;
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Exif

Result<Exif> Exif::open(const fs::path& path, Walk walk) {
  auto file = files::open_regular(path);
  if (!file) {
    const auto* io = file.error().get_if<Error::Io>();
    // Two system errors get one plain message; other failures are passed on with their own text.
    if (io && (io->source.value() == EINVAL || io->source.value() == EISDIR)) {
      return fail(Error::message("not a regular file"));
    }
    return fail(std::move(file.error()));
  }
  return from_source(std::make_unique<FileSource>(std::move(*file)), walk);
}

Result<Exif> Exif::from_memory(std::vector<std::uint8_t> bytes, Walk walk) {
  return from_source(std::make_unique<MemorySource>(std::move(bytes)), walk);
}

// Finds the TIFF window, lists its fields, then hands the source to the Exif object, because
// values are read only on demand.
Result<Exif> Exif::from_source(std::unique_ptr<Source> source, Walk walk) {
  auto window = locate(*source);
  if (!window) return fail(Error::message(window.error()));
  Exif exif;
  TiffWalker walker(*source, *window);
  auto little = walker.run(exif.fields_, walk, exif.image_directories_);
  if (!little) return fail(Error::message(little.error()));
  exif.little_endian_ = *little;
  // Moved only after the walk, since the walker holds a reference to the source.
  exif.source_ = std::move(source);
  return exif;
}

// Answers the first match in walk order. With Walk::Images several directories share Ifd::Image,
// so this finds the tag in the earliest one that has it. The pointer refers into fields_.
const Field* Exif::find(std::uint16_t t, Ifd ifd) const noexcept {
  for (const Field& f : fields_) {
    if (f.tag == t && f.ifd == ifd) return &f;
  }
  return nullptr;
}

// Reads and decodes one field. The variant's type follows from the field's type, and a count of 0
// gives an empty list.
Result<Value> Exif::value(const Field& f, std::size_t max_bytes) const {
  const std::uint64_t bytes = type_size(static_cast<std::uint16_t>(f.type)) * f.count;
  // Tested before allocating, since the count comes from the file.
  if (bytes > max_bytes) return fail(Error::message(fmt::format("field {} too large", f.tag)));
  std::vector<std::uint8_t> b(static_cast<std::size_t>(bytes));
  if (auto r = source_->read(f.offset, b); !r) return fail(Error::message(r.error()));
  const bool le = little_endian_;
  switch (f.type) {
    case Type::Byte:
    // Both give plain bytes, so the result alone no longer tells them apart; display takes the
    // type as well for that reason.
    case Type::Undefined: return Value(std::move(b));
    case Type::Ascii: return Value(split_ascii(b));
    case Type::Short: return Value(decode_numbers<std::uint16_t>(b, le));
    case Type::Long:
    case Type::Ifd: return Value(decode_numbers<std::uint32_t>(b, le));
    case Type::Rational: return Value(decode_rationals<Rational, std::uint32_t>(b, le));
    case Type::SByte: return Value(decode_numbers<std::int8_t>(b, le));
    case Type::SShort: return Value(decode_numbers<std::int16_t>(b, le));
    case Type::SLong: return Value(decode_numbers<std::int32_t>(b, le));
    case Type::SRational: return Value(decode_rationals<SRational, std::int32_t>(b, le));
    case Type::Float: return Value(decode_numbers<float>(b, le));
    case Type::Double: return Value(decode_numbers<double>(b, le));
  }
  return fail(Error::message("unknown field type"));
}

std::optional<std::uint32_t> first_unsigned(const Exif& exif, const Field& field) {
  if (field.count == 0 || !(field.type == Type::Byte || field.type == Type::Short || field.type == Type::Long)) {
    return std::nullopt;
  }
  // Only the first value is needed: ask for it alone.
  Field one = field;
  // Values lie one after another from the field's offset, so a shorter count reads just the first.
  // A long list then cannot run into the size limit.
  one.count = 1;
  auto v = exif.value(one);
  if (!v) return std::nullopt;
  // The visitor must compile for every alternative of the variant; those that are not one of the
  // three unsigned types answer nothing.
  return std::visit(
      []<class V>(const std::vector<V>& list) -> std::optional<std::uint32_t> {
        if constexpr (std::is_same_v<V, std::uint8_t> || std::is_same_v<V, std::uint16_t> ||
                      std::is_same_v<V, std::uint32_t>) {
          if (!list.empty()) return list.front();
        }
        return std::nullopt;
      },
      *v);
}

// Joins the values with ", ": strings in quotes, rationals as 1/250, numbers in decimal. An empty
// list gives empty text.
std::string display(const Value& value, Type type) {
  std::string out;
  auto sep = [&](std::size_t i) {
    if (i > 0) out += ", ";
  };
  std::visit(
      [&]<class V>(const std::vector<V>& list) {
        if constexpr (std::is_same_v<V, std::string>) {
          for (std::size_t i = 0; i < list.size(); ++i) {
            sep(i);
            out += '"';
            escape_into(out, list[i]);
            out += '"';
          }
        } else if constexpr (std::is_same_v<V, Rational> || std::is_same_v<V, SRational>) {
          for (std::size_t i = 0; i < list.size(); ++i) {
            sep(i);
            out += fmt::format("{}/{}", list[i].num, list[i].den);
          }
        } else if constexpr (std::is_same_v<V, std::uint8_t>) {
          // Undefined data is often text, so it is shown as escaped characters without quotes;
          // Byte values are listed as numbers.
          if (type == Type::Undefined) {
            escape_into(out, std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
          } else {
            for (std::size_t i = 0; i < list.size(); ++i) {
              sep(i);
              out += fmt::format("{}", list[i]);
            }
          }
        } else {
          for (std::size_t i = 0; i < list.size(); ++i) {
            sep(i);
            if constexpr (std::is_same_v<V, std::int8_t>) {
              out += fmt::format("{}", static_cast<int>(list[i]));
            } else {
              out += fmt::format("{}", list[i]);
            }
          }
        }
      },
      value);
  return out;
}

// Turns "YYYY:MM:DD HH:MM:SS" into seconds since 1970-01-01 00:00:00, taking the clock time as it
// stands, with no time zone applied. Text after the nineteenth character is ignored.
std::optional<std::int64_t> parse_date(std::string_view t) noexcept {
  if (t.size() < 19) return std::nullopt;
  t = t.substr(0, 19);
  // A camera without a set clock writes spaces, sometimes keeping the colons.
  bool blank = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool colon_slot = i == 4 || i == 7 || i == 13 || i == 16;
    if (!(t[i] == ' ' || (colon_slot && t[i] == ':'))) blank = false;
  }
  if (blank) return std::nullopt;
  if (t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // Accepts digits alone: a sign or a space inside a number makes the whole date unreadable.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const auto hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  // Days from the civil date in the proleptic Gregorian calendar, with the
  // year starting in March so that the leap day falls last; floor division
  // keeps years before 0 right.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  std::int64_t y = *year;
  std::int64_t m = 0;
  // January and February become months 10 and 11 of the year before; March is month 0.
  if (*month < 3) {
    y -= 1;
    m = *month + 9;
  } else {
    m = *month - 3;
  }
  // The calendar repeats every 400 years, or 146097 days. January of year 0 has y = -1, so era is
  // -1 and yoe 399; yoe stays within 0 to 399.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, counted from March: 0 for March, 31
  // for April, 337 for February.
  const std::int64_t doy = floor_div(153 * m + 2, 5) + *day - 1;
  const std::int64_t doe = yoe * 365 + floor_div(yoe, 4) - floor_div(yoe, 100) + doy;
  // 719468 moves day 0 to 1970-01-01. For that date y = 1969 and m = 10, so era = 4, yoe = 369,
  // doy = 306 and doe = 135080; 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  // The parts are simply added, so a second of 60 lands on the start of the next minute.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace lx_core::exif
