// The EXIF orientation reader. Every read is bounds-checked against the
// file; offsets from the file are never trusted, and directory walks are
// limited so a looping chain cannot hang.
#include "decode/exif.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace lx_image::decode::detail {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kCompressionTag = 0x0103;
constexpr std::uint16_t kSubIfdsTag = 0x014A;
constexpr int kMaxDirectories = 64;
constexpr std::uint16_t kMaxEntries = 4096;

// A TIFF structure starting at `base` in the file.
class Tiff {
 public:
  Tiff(const RandomAccess& file, std::uint64_t base) : file_(file), base_(base) {}

  bool open() {
    std::uint8_t h[8];
    if (!file_.read(base_, h, 8)) return false;
    if (h[0] == 'I' && h[1] == 'I') le_ = true;
    else if (h[0] == 'M' && h[1] == 'M') le_ = false;
    else return false;
    if (u16(h + 2) != 42) return false;
    first_ifd_ = u32(h + 4);
    return true;
  }
  std::uint32_t first_ifd() const { return first_ifd_; }

  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint8_t value[4];
  };

  // The entries of the directory at `offset` and the next directory's offset.
  bool directory(std::uint32_t offset, std::vector<Entry>& entries, std::uint32_t& next) const {
    std::uint8_t b[12];
    if (!file_.read(base_ + offset, b, 2)) return false;
    const std::uint16_t n = u16(b);
    if (n == 0 || n > kMaxEntries) return false;
    entries.clear();
    for (std::uint16_t i = 0; i < n; ++i) {
      if (!file_.read(base_ + offset + 2 + std::uint64_t{i} * 12, b, 12)) return false;
      Entry e{u16(b), u16(b + 2), u32(b + 4), {b[8], b[9], b[10], b[11]}};
      entries.push_back(e);
    }
    next = 0;
    if (file_.read(base_ + offset + 2 + std::uint64_t{n} * 12, b, 4)) next = u32(b);
    return true;
  }

  // The first value of a BYTE, SHORT or LONG field (LONG truncated to 16
  // bits); none for other types or no values.
  std::optional<std::uint16_t> first_short(const Entry& e) const {
    if (e.count == 0) return std::nullopt;
    switch (e.type) {
      case 1: return e.value[0];
      case 3: return u16(e.value);
      case 4: return static_cast<std::uint16_t>(u32(e.value));
      default: return std::nullopt;
    }
  }

  // All LONG (or IFD) values of a field.
  std::vector<std::uint32_t> longs(const Entry& e) const {
    std::vector<std::uint32_t> out;
    if ((e.type != 4 && e.type != 13) || e.count == 0 || e.count > 64) return out;
    if (e.count == 1) {
      out.push_back(u32(e.value));
      return out;
    }
    std::vector<std::uint8_t> b(std::size_t{e.count} * 4);
    if (!file_.read(base_ + u32(e.value), b.data(), b.size())) return out;
    for (std::uint32_t i = 0; i < e.count; ++i) out.push_back(u32(b.data() + i * 4));
    return out;
  }

 private:
  std::uint16_t u16(const std::uint8_t* p) const {
    return le_ ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    return le_ ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                  (std::uint32_t{p[3]} << 24))
               : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
  }

  const RandomAccess& file_;
  std::uint64_t base_;
  bool le_ = true;
  std::uint32_t first_ifd_ = 0;
};

std::optional<std::uint16_t> orientation_of_tiff(const RandomAccess& file, std::uint64_t base) {
  Tiff tiff(file, base);
  if (!tiff.open()) return std::nullopt;
  std::vector<Tiff::Entry> entries;
  std::uint32_t next = 0;
  if (!tiff.directory(tiff.first_ifd(), entries, next)) return std::nullopt;
  for (const auto& e : entries)
    if (e.tag == kOrientationTag) return tiff.first_short(e);
  return std::nullopt;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The TIFF header offset inside an EXIF payload at `pos` of `size` bytes,
// skipping an optional "Exif\0\0" prefix.
std::uint64_t skip_exif_prefix(const RandomAccess& file, std::uint64_t pos, std::uint64_t size) {
  std::uint8_t p[6];
  if (size >= 6 && file.read(pos, p, 6) && std::memcmp(p, "Exif\0\0", 6) == 0) return pos + 6;
  return pos;
}

std::optional<std::uint16_t> jpeg(const RandomAccess& file) {
  std::uint64_t pos = 2;
  std::uint8_t seg[10];
  for (int guard = 0; guard < 1000; ++guard) {
    if (!file.read(pos, seg, 4) || seg[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = seg[1];
    if (marker == 0xFF) {
      pos += 1;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data: no EXIF before it
    const std::uint32_t length = (std::uint32_t{seg[2]} << 8) | seg[3];
    if (length < 2) return std::nullopt;
    if (marker == 0xE1 && length >= 8 && file.read(pos + 4, seg, 6) && std::memcmp(seg, "Exif\0\0", 6) == 0)
      return orientation_of_tiff(file, pos + 10);
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> png(const RandomAccess& file) {
  std::uint64_t pos = 8;
  std::uint8_t h[8];
  for (int guard = 0; guard < 100000; ++guard) {
    if (!file.read(pos, h, 8)) return std::nullopt;
    const std::uint32_t length = be32(h);
    if (std::memcmp(h + 4, "eXIf", 4) == 0) return orientation_of_tiff(file, skip_exif_prefix(file, pos + 8, length));
    if (std::memcmp(h + 4, "IEND", 4) == 0) return std::nullopt;
    pos += 12 + std::uint64_t{length};
  }
  return std::nullopt;
}

std::optional<std::uint16_t> webp(const RandomAccess& file) {
  std::uint64_t pos = 12;
  std::uint8_t h[8];
  for (int guard = 0; guard < 10000; ++guard) {
    if (!file.read(pos, h, 8)) return std::nullopt;
    const std::uint32_t length = le32(h + 4);
    if (std::memcmp(h, "EXIF", 4) == 0) return orientation_of_tiff(file, skip_exif_prefix(file, pos + 8, length));
    pos += 8 + std::uint64_t{length} + (length & 1);
  }
  return std::nullopt;
}

// ISO base media (HEIF): the "Exif" item found through the meta box's item
// information and item locations.
struct Box {
  std::uint64_t start, body, end;  // box start, payload start, end
  char type[4];
};

bool read_box(const RandomAccess& file, std::uint64_t pos, std::uint64_t limit, Box& box) {
  std::uint8_t h[16];
  if (pos + 8 > limit || !file.read(pos, h, 8)) return false;
  std::uint64_t size = be32(h);
  std::uint64_t body = pos + 8;
  if (size == 1) {
    if (!file.read(pos + 8, h + 8, 8)) return false;
    size = (std::uint64_t{be32(h + 8)} << 32) | be32(h + 12);
    body = pos + 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  if (size < body - pos || pos + size > limit) return false;
  box = Box{pos, body, pos + size, {}};
  std::memcpy(box.type, h + 4, 4);
  return true;
}

std::optional<std::uint16_t> heif(const RandomAccess& file) {
  const std::uint64_t size = file.size();
  Box meta{};
  bool found = false;
  for (std::uint64_t pos = 0; pos < size;) {
    Box b{};
    if (!read_box(file, pos, size, b)) return std::nullopt;
    if (std::memcmp(b.type, "meta", 4) == 0) {
      meta = b;
      found = true;
      break;
    }
    pos = b.end;
  }
  if (!found) return std::nullopt;
  std::uint32_t exif_id = 0;
  std::uint64_t exif_offset = 0, exif_length = 0;
  bool have_id = false;
  Box iloc{};
  bool have_iloc = false;
  for (std::uint64_t pos = meta.body + 4; pos < meta.end;) {  // meta is a full box
    Box b{};
    if (!read_box(file, pos, meta.end, b)) return std::nullopt;
    if (std::memcmp(b.type, "iinf", 4) == 0) {
      std::uint8_t v[4];
      if (!file.read(b.body, v, 4)) return std::nullopt;
      std::uint64_t p = b.body + 4 + (v[0] == 0 ? 2 : 4);
      while (p < b.end && !have_id) {
        Box infe{};
        if (!read_box(file, p, b.end, infe)) break;
        std::uint8_t e[12];
        if (std::memcmp(infe.type, "infe", 4) == 0 && file.read(infe.body, e, 4)) {
          const int version = e[0];
          if (version >= 2) {
            const std::size_t id_len = version == 2 ? 2 : 4;
            if (file.read(infe.body + 4, e, id_len + 2 + 4)) {
              const std::uint32_t id = id_len == 2 ? (std::uint32_t{e[0]} << 8 | e[1]) : be32(e);
              if (std::memcmp(e + id_len + 2, "Exif", 4) == 0) {
                exif_id = id;
                have_id = true;
              }
            }
          }
        }
        p = infe.end;
      }
    } else if (std::memcmp(b.type, "iloc", 4) == 0) {
      iloc = b;
      have_iloc = true;
    }
    pos = b.end;
  }
  if (!have_id || !have_iloc) return std::nullopt;
  // iloc: version, flags, then the field sizes.
  std::uint8_t h[8];
  if (!file.read(iloc.body, h, 6)) return std::nullopt;
  const int version = h[0];
  const int offset_size = h[4] >> 4, length_size = h[4] & 15, base_size = h[5] >> 4;
  const int index_size = (version == 1 || version == 2) ? (h[5] & 15) : 0;
  std::uint64_t p = iloc.body + 6;
  const auto read_n = [&](int n, std::uint64_t& out) {
    out = 0;
    if (n == 0) return true;
    if (n != 4 && n != 8) return false;
    std::uint8_t b[8];
    if (p + n > iloc.end || !file.read(p, b, static_cast<std::size_t>(n))) return false;
    for (int i = 0; i < n; ++i) out = (out << 8) | b[i];
    p += static_cast<std::uint64_t>(n);
    return true;
  };
  const auto read_16 = [&](std::uint64_t& out) {
    std::uint8_t b[2];
    if (p + 2 > iloc.end || !file.read(p, b, 2)) return false;
    out = (std::uint64_t{b[0]} << 8) | b[1];
    p += 2;
    return true;
  };
  std::uint64_t count = 0;
  if (version < 2 ? !read_16(count) : !read_n(4, count)) return std::nullopt;
  for (std::uint64_t i = 0; i < count && i < 100000; ++i) {
    std::uint64_t id = 0, skip = 0, base = 0, extents = 0;
    if (version < 2 ? !read_16(id) : !read_n(4, id)) return std::nullopt;
    if (version == 1 || version == 2) {
      if (!read_16(skip)) return std::nullopt;  // construction method
    }
    if (!read_16(skip) || !read_n(base_size, base) || !read_16(extents)) return std::nullopt;  // data reference
    for (std::uint64_t k = 0; k < extents; ++k) {
      std::uint64_t index = 0, off = 0, len = 0;
      if (index_size > 0 && !read_n(index_size, index)) return std::nullopt;
      if (!read_n(offset_size, off) || !read_n(length_size, len)) return std::nullopt;
      if (id == exif_id && k == 0) {
        exif_offset = base + off;
        exif_length = len;
      }
    }
    if (id == exif_id) break;
  }
  if (exif_length < 4) return std::nullopt;
  // The item starts with the offset of the TIFF header past these 4 bytes.
  if (!file.read(exif_offset, h, 4)) return std::nullopt;
  const std::uint64_t skip = be32(h);
  if (skip > exif_length - 4) return std::nullopt;
  return orientation_of_tiff(file, exif_offset + 4 + skip);
}

bool heif_brand(const RandomAccess& file) {
  std::uint8_t h[8];
  if (!file.read(0, h, 8) || std::memcmp(h + 4, "ftyp", 4) != 0) return false;
  const std::uint32_t size = be32(h);
  if (size < 16 || size > 4096) return false;
  std::vector<std::uint8_t> ftyp(size);
  if (!file.read(0, ftyp.data(), size)) return false;
  const auto brand = [](const std::uint8_t* b) { return std::memcmp(b, "mif1", 4) == 0 || std::memcmp(b, "msf1", 4) == 0; };
  if (brand(ftyp.data() + 8)) return true;
  for (std::uint32_t o = 16; o + 4 <= size; o += 4)
    if (brand(ftyp.data() + o)) return true;
  return false;
}

}  // namespace

std::optional<std::uint16_t> file_orientation(const RandomAccess& file) {
  std::uint8_t h[12] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(12, file.size()));
  if (!file.ok() || !file.read(0, h, n)) return std::nullopt;
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                 (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42)))
    return orientation_of_tiff(file, 0);
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xD8) return jpeg(file);
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return png(file);
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return webp(file);
  if (heif_brand(file)) return heif(file);
  return std::nullopt;
}

namespace {
// Visits every image directory (IFD chain and SubIFDs) once, at most
// kMaxDirectories of them; stops when `visit` returns true.
template <class Visit>
bool each_directory(const RandomAccess& file, Visit&& visit) {
  Tiff tiff(file, 0);
  if (!tiff.open()) return false;
  std::vector<std::uint32_t> pending{tiff.first_ifd()};
  std::vector<Tiff::Entry> entries;
  int visited = 0;
  while (!pending.empty() && visited < kMaxDirectories) {
    const std::uint32_t offset = pending.back();
    pending.pop_back();
    ++visited;
    std::uint32_t next = 0;
    if (offset == 0 || !tiff.directory(offset, entries, next)) continue;
    if (visit(tiff, entries)) return true;
    for (const auto& e : entries)
      if (e.tag == kSubIfdsTag)
        for (std::uint32_t sub : tiff.longs(e)) pending.push_back(sub);
    if (next != 0) pending.push_back(next);
  }
  return false;
}
}  // namespace

std::optional<std::uint16_t> tiff_raw_photometric(const RandomAccess& file) {
  std::optional<std::uint16_t> best;
  std::uint64_t best_area = 0;
  each_directory(file, [&](const Tiff& tiff, const std::vector<Tiff::Entry>& entries) {
    std::uint32_t subfile = 0, w = 0, h = 0;
    std::optional<std::uint16_t> photometric;
    for (const auto& e : entries) {
      const auto v = tiff.first_short(e);
      if (e.tag == 0x00FE && v) subfile = *v;
      if (e.tag == 0x0100 && v) w = *v;
      if (e.tag == 0x0101 && v) h = *v;
      if (e.tag == 0x0106) photometric = v;
    }
    if (subfile == 0 && photometric && std::uint64_t{w} * h > best_area) {
      best_area = std::uint64_t{w} * h;
      best = photometric;
    }
    return false;
  });
  return best;
}

bool tiff_uses_compression(const RandomAccess& file, std::uint16_t compression) {
  return each_directory(file, [&](const Tiff& tiff, const std::vector<Tiff::Entry>& entries) {
    for (const auto& e : entries)
      if (e.tag == kCompressionTag && tiff.first_short(e) == compression) return true;
    return false;
  });
}

}  // namespace lx_image::decode::detail
