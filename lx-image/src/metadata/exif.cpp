// Carrying the camera's EXIF into an export: reading it from the
// photograph's JPEG, the two byte-exact edits (orientation reset, GPS
// removal) and setting it into the encoded file.
//
// The edits need the positions of IFD0's entries and write into the payload
// in place; the core's EXIF reader answers values, not entry positions, and
// refuses a whole block for damage in any directory, while these edits need
// IFD0 (and, for GPS, its directory) only. So a small bounds-checked view of
// those two tables lives here.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lx_core/files.hpp"
#include "lx_image/metadata.hpp"

namespace lx_image::metadata {
namespace {

using lx_core::settings::ExportFormat;

constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kGpsPointerTag = 34853;
constexpr std::uint16_t kExifPointerTag = 34665;
constexpr std::uint16_t kInteropPointerTag = 40965;
constexpr std::uint16_t kImageWidthTag = 256;
constexpr std::uint16_t kImageLengthTag = 257;
constexpr std::uint16_t kColorSpaceTag = 40961;
constexpr std::uint16_t kPixelXTag = 40962;
constexpr std::uint16_t kPixelYTag = 40963;
constexpr std::uint16_t kInteropIndexTag = 1;
constexpr std::uint16_t kSrgb = 1;
// IFD0 fields that describe the layout of uncompressed image data (width,
// length, bits and samples per pixel, compression, photometric
// interpretation, strips, planar configuration, chroma subsampling): the
// EXIF standard leaves them out of a JPEG, whose own frame header holds the
// truth, and readers warn about a JPEG that carries them.
constexpr std::uint16_t kJpegLayoutTags[] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 530};
// The most EXIF one JPEG segment holds after "Exif\0\0" and its length.
constexpr std::size_t kMaxJpegExif = 65533 - 6;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
// The segments before a JPEG's first scan are read up to this much.
constexpr std::size_t kMaxHeaderBytes = 16u << 20;

bool has_exif_header(std::span<const std::uint8_t> b) {
  return b.size() >= 6 && std::memcmp(b.data(), kExifHeader, 6) == 0;
}

// IFD0 (or another directory) of a TIFF structure inside a byte span.
class Tiff {
 public:
  static std::optional<Tiff> open(std::span<std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    Tiff t(bytes);
    if (bytes[0] == 'I' && bytes[1] == 'I')
      t.little_ = true;
    else if (bytes[0] == 'M' && bytes[1] == 'M')
      t.little_ = false;
    else
      return std::nullopt;
    if (t.u16(2) != 42) return std::nullopt;
    return t;
  }

  std::uint16_t u16(std::size_t at) const {
    return little_ ? static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8)
                   : static_cast<std::uint16_t>(b_[at] << 8 | b_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return little_ ? (std::uint32_t{b_[at]} | std::uint32_t{b_[at + 1]} << 8 | std::uint32_t{b_[at + 2]} << 16 |
                      std::uint32_t{b_[at + 3]} << 24)
                   : (std::uint32_t{b_[at]} << 24 | std::uint32_t{b_[at + 1]} << 16 | std::uint32_t{b_[at + 2]} << 8 |
                      b_[at + 3]);
  }
  void put_u16(std::size_t at, std::uint16_t v) {
    b_[at] = static_cast<std::uint8_t>(little_ ? v : v >> 8);
    b_[at + 1] = static_cast<std::uint8_t>(little_ ? v >> 8 : v);
  }
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b_[at + i] = static_cast<std::uint8_t>(little_ ? v >> (8 * i) : v >> (24 - 8 * i));
  }

  // A directory at `offset` whose count and entries lie inside the bytes.
  struct Dir {
    std::size_t offset = 0;
    std::uint16_t count = 0;
    std::size_t entry(std::size_t i) const { return offset + 2 + 12 * i; }
  };
  std::optional<Dir> dir_at(std::uint64_t offset) const {
    if (offset + 2 > b_.size()) return std::nullopt;
    const std::uint16_t n = u16(static_cast<std::size_t>(offset));
    if (offset + 2 + 12ull * n > b_.size()) return std::nullopt;
    return Dir{static_cast<std::size_t>(offset), n};
  }
  std::optional<Dir> ifd0() const { return dir_at(u32(4)); }
  // The first entry of `dir` with `tag`, as its position.
  std::optional<std::size_t> find(const Dir& dir, std::uint16_t tag) const {
    for (std::size_t i = 0; i < dir.count; ++i)
      if (u16(dir.entry(i)) == tag) return dir.entry(i);
    return std::nullopt;
  }
  // The directory a pointer entry of `dir` leads to.
  std::optional<Dir> sub_dir(const Dir& dir, std::uint16_t pointer_tag) const {
    const auto e = find(dir, pointer_tag);
    if (!e) return std::nullopt;
    return dir_at(u32(*e + 8));
  }
  // Takes entry `i` out of `dir`: the later entries move up a slot and the
  // count drops by one. With `keep_next` the next-directory offset moves up
  // with them, so the chain (IFD1, the thumbnail) stays; without it, it is
  // left where it was and the zeroed slot ends the chain. The 12 bytes freed
  // are zeroed; the length never changes.
  void drop(Dir& dir, std::size_t i, bool keep_next) {
    const std::size_t e = dir.entry(i);
    const std::size_t end = dir.entry(dir.count) + (keep_next && dir.entry(dir.count) + 4 <= b_.size() ? 4 : 0);
    std::memmove(b_.data() + e, b_.data() + e + 12, end - e - 12);
    std::memset(b_.data() + end - 12, 0, 12);
    --dir.count;
    put_u16(dir.offset, dir.count);
  }

  std::span<std::uint8_t> bytes() { return b_; }
  std::size_t size() const { return b_.size(); }

 private:
  explicit Tiff(std::span<std::uint8_t> b) : b_(b) {}
  std::span<std::uint8_t> b_;
  bool little_ = true;
};

// Bytes of one value of each TIFF field type; 0 for a type we do not know.
std::uint32_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

void zero(std::span<std::uint8_t> b, std::uint64_t at, std::uint64_t n) {
  if (at >= b.size()) return;
  n = std::min<std::uint64_t>(n, b.size() - at);
  std::memset(b.data() + at, 0, static_cast<std::size_t>(n));
}

// The GPS directory's table and every value it points to, zeroed in place.
void zero_gps_directory(Tiff& t, std::uint32_t gps_offset) {
  const auto gps = t.dir_at(gps_offset);
  if (!gps) return;
  for (std::size_t i = 0; i < gps->count; ++i) {
    const std::size_t e = gps->entry(i);
    const std::uint64_t bytes = std::uint64_t{type_size(t.u16(e + 2))} * t.u32(e + 4);
    if (bytes > 4) zero(t.bytes(), t.u32(e + 8), bytes);
  }
  zero(t.bytes(), gps->offset, 2 + 12ull * gps->count + 4);
}

// The bytes of a JPEG file up to its first scan (or all of a smaller file).
std::optional<Bytes> jpeg_head(const std::filesystem::path& path) {
  const auto file = lx_core::files::open_regular(path);
  if (!file) return std::nullopt;
  const int fd = file->fd();
  Bytes head;
  std::size_t parsed = 2;  // the next marker's position once SOI is in
  bool done = false;
  std::uint8_t buf[65536];
  while (!done && head.size() < kMaxHeaderBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.insert(head.end(), buf, buf + n);
    // Walk the complete segments read so far; stop at the first scan.
    while (parsed + 4 <= head.size()) {
      if (head[parsed] != 0xFF) { done = true; break; }
      const std::uint8_t marker = head[parsed + 1];
      if (marker == 0xDA || marker == 0xD9) { done = true; break; }
      if (marker == 0xFF) { ++parsed; continue; }
      parsed += 2 + (std::size_t{head[parsed + 2]} << 8 | head[parsed + 3]);
    }
  }
  if (head.size() < 4) return std::nullopt;
  return head;
}

// The canvas of a simple-layout WebP, from its one image chunk: width and
// height less one, and whether a lossless image says it uses alpha.
struct Canvas {
  std::uint32_t width_less_one = 0, height_less_one = 0;
  bool alpha = false;
};
std::optional<Canvas> canvas_of(const WebpFile::Chunk& image) {
  const Bytes& d = image.data;
  if (image.fourcc == "VP8L" && d.size() >= 5 && d[0] == 0x2F) {
    const std::uint32_t bits = std::uint32_t{d[1]} | std::uint32_t{d[2]} << 8 | std::uint32_t{d[3]} << 16 |
                               std::uint32_t{d[4]} << 24;
    return Canvas{bits & 0x3FFF, (bits >> 14) & 0x3FFF, ((bits >> 28) & 1) != 0};
  }
  if (image.fourcc == "VP8 " && d.size() >= 10 && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
    const std::uint32_t w = (std::uint32_t{d[6]} | std::uint32_t{d[7]} << 8) & 0x3FFF;
    const std::uint32_t h = (std::uint32_t{d[8]} | std::uint32_t{d[9]} << 8) & 0x3FFF;
    if (w == 0 || h == 0) return std::nullopt;
    return Canvas{w - 1, h - 1, false};
  }
  return std::nullopt;
}

// VP8X flags.
constexpr std::uint8_t kVp8xExif = 0x08;
constexpr std::uint8_t kVp8xAlpha = 0x10;

// The file in the extended layout with one "EXIF" chunk holding `payload`,
// placed after the image data and before an XMP chunk.
std::optional<Bytes> webp_with_exif(WebpFile webp, std::span<const std::uint8_t> payload) {
  std::erase_if(webp.chunks, [](const WebpFile::Chunk& c) { return c.fourcc == "EXIF"; });
  if (webp.chunks.empty()) return std::nullopt;
  if (webp.chunks.front().fourcc != "VP8X") {
    if (webp.chunks.size() != 1) return std::nullopt;
    const auto canvas = canvas_of(webp.chunks.front());
    if (!canvas) return std::nullopt;
    WebpFile::Chunk vp8x{"VP8X", Bytes(10, 0)};
    vp8x.data[0] = canvas->alpha ? kVp8xAlpha : 0;
    for (int i = 0; i < 3; ++i) {
      vp8x.data[4 + i] = static_cast<std::uint8_t>(canvas->width_less_one >> (8 * i));
      vp8x.data[7 + i] = static_cast<std::uint8_t>(canvas->height_less_one >> (8 * i));
    }
    webp.chunks.insert(webp.chunks.begin(), std::move(vp8x));
  }
  WebpFile::Chunk& header = webp.chunks.front();
  if (header.data.size() < 10) return std::nullopt;
  header.data[0] |= kVp8xExif;
  auto at = std::find_if(webp.chunks.begin(), webp.chunks.end(), [](const WebpFile::Chunk& c) { return c.fourcc == "XMP "; });
  webp.chunks.insert(at, {"EXIF", Bytes(payload.begin(), payload.end())});
  return webp.write();
}

}  // namespace

bool reset_orientation(std::span<std::uint8_t> tiff) {
  auto t = Tiff::open(tiff);
  if (!t) return false;
  const auto ifd0 = t->ifd0();
  if (!ifd0) return false;
  for (std::size_t i = 0; i < ifd0->count; ++i) {
    const std::size_t e = ifd0->entry(i);
    if (t->u16(e) != kOrientationTag) continue;
    t->put_u16(e + 8, 1);  // the entry's value field lies inside: checked with the table
    return true;
  }
  return false;
}

Bytes strip_gps(std::span<const std::uint8_t> payload) {
  Bytes out(payload.begin(), payload.end());
  std::size_t start = 0;
  if (has_exif_header(out)) {
    if (out.size() < 8) return out;
    start = 6;
  }
  auto t = Tiff::open(std::span<std::uint8_t>(out).subspan(start));
  if (!t) return out;
  const auto ifd0 = t->ifd0();
  if (!ifd0) return out;
  for (std::size_t i = 0; i < ifd0->count; ++i) {
    const std::size_t e = ifd0->entry(i);
    if (t->u16(e) != kGpsPointerTag) continue;
    zero_gps_directory(*t, t->u32(e + 8));
    // The shortened table is followed by a next-directory offset of zero.
    Tiff::Dir dir = *ifd0;
    t->drop(dir, i, false);
    return out;
  }
  return out;
}

std::optional<Bytes> jpeg_exif_payload(const std::filesystem::path& jpeg) {
  auto head = jpeg_head(jpeg);
  if (!head) return std::nullopt;
  auto file = JpegFile::leading_segments(*head);
  if (!file) return std::nullopt;
  for (const JpegFile::Segment& s : file->segments)
    if (s.marker == kApp1 && has_exif_header(s.data)) return Bytes(s.data.begin() + 6, s.data.end());
  return std::nullopt;
}

std::optional<Bytes> with_exif(std::span<const std::uint8_t> file, ExportFormat format,
                               std::span<const std::uint8_t> payload) {
  switch (format) {
    case ExportFormat::Jpeg: {
      auto jpeg = JpegFile::parse(file);
      if (!jpeg) return std::nullopt;
      std::erase_if(jpeg->segments, [](const JpegFile::Segment& s) { return s.marker == kApp1 && has_exif_header(s.data); });
      JpegFile::Segment exif{kApp1, Bytes(kExifHeader, kExifHeader + 6)};
      exif.data.insert(exif.data.end(), payload.begin(), payload.end());
      auto at = jpeg->segments.begin();
      if (at != jpeg->segments.end() && at->marker == kApp0) ++at;  // JFIF stays first
      jpeg->segments.insert(at, std::move(exif));
      return jpeg->write();
    }
    case ExportFormat::Png: {
      auto png = PngFile::parse(file);
      if (!png) return std::nullopt;
      std::erase_if(png->chunks, [](const PngFile::Chunk& c) { return c.type == "eXIf"; });
      png->insert_before_image({"eXIf", Bytes(payload.begin(), payload.end())});
      return png->write();
    }
    case ExportFormat::Webp: {
      auto webp = WebpFile::parse(file);
      if (!webp) return std::nullopt;
      return webp_with_exif(std::move(*webp), payload);
    }
    case ExportFormat::Tiff:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Writes a pixel count into a SHORT or LONG entry holding one value; a
// count a SHORT cannot hold, or an entry of another shape, takes the entry
// out rather than leave the source's number standing.
void set_count(Tiff& t, Tiff::Dir& dir, std::size_t i, std::uint32_t value) {
  const std::size_t e = dir.entry(i);
  const std::uint16_t type = t.u16(e + 2);
  if (t.u32(e + 4) == 1 && type == kLong) {
    t.put_u32(e + 8, value);
  } else if (t.u32(e + 4) == 1 && type == kShort && value <= 0xFFFF) {
    t.put_u16(e + 8, static_cast<std::uint16_t>(value));
    t.put_u16(e + 10, 0);
  } else {
    t.drop(dir, i, true);
  }
}

// One entry of a directory with its value inline: tag, type, the value.
struct Inline {
  std::uint16_t tag;
  std::uint16_t type;  // kShort or kLong
  std::uint32_t value;
};

// The EXIF directory with `added` entries (tags it lacks, ascending): its
// table (count, entries in tag order, next offset) is copied to the end of
// the payload with the new entries in place, and IFD0's pointer is turned
// to the copy. Every value keeps its offset, since nothing before the end
// moves; the old table stays behind, unreferenced. Nothing when the grown
// payload would not fit `limit`.
void add_entries(Bytes& payload, std::size_t start, std::size_t pointer_entry, const Tiff::Dir& dir,
                 std::span<const Inline> added, std::size_t limit) {
  if (added.empty() || std::size_t{dir.count} + added.size() > 0xFFFF) return;
  const std::size_t table = 2 + 12 * (dir.count + added.size()) + 4;
  const std::size_t pad = (payload.size() - start) % 2;
  if (payload.size() + pad + table > limit || payload.size() - start + pad + table > 0xFFFFFFFFu) return;
  const std::size_t at = payload.size() + pad;
  payload.resize(at + table, 0);
  auto t = Tiff::open(std::span<std::uint8_t>(payload).subspan(start));
  const std::size_t offset = at - start;
  t->put_u16(offset, static_cast<std::uint16_t>(dir.count + added.size()));
  std::size_t out = offset + 2;
  std::size_t next = 0;
  const auto put_added = [&] {
    const Inline& a = added[next++];
    t->put_u16(out, a.tag);
    t->put_u16(out + 2, a.type);
    t->put_u32(out + 4, 1);
    t->put_u32(out + 8, 0);
    if (a.type == kShort) {
      t->put_u16(out + 8, static_cast<std::uint16_t>(a.value));
    } else {
      t->put_u32(out + 8, a.value);
    }
    out += 12;
  };
  for (std::size_t i = 0; i < dir.count; ++i) {
    while (next < added.size() && added[next].tag < t->u16(dir.entry(i))) put_added();
    std::memmove(payload.data() + start + out, payload.data() + start + dir.entry(i), 12);
    out += 12;
  }
  while (next < added.size()) put_added();
  // The next-directory offset, when the old table had room for one.
  if (dir.entry(dir.count) + 4 <= at - start)
    std::memmove(payload.data() + start + out, payload.data() + start + dir.entry(dir.count), 4);
  t->put_u32(pointer_entry + 8, static_cast<std::uint32_t>(offset));
}

}  // namespace

void describe_pixels(Bytes& payload, ExportFormat format, Pixels pixels) {
  const std::size_t start = has_exif_header(payload) ? 6 : 0;
  if (payload.size() < start + 8) return;
  auto t = Tiff::open(std::span<std::uint8_t>(payload).subspan(start));
  if (!t) return;
  auto ifd0 = t->ifd0();
  if (!ifd0) return;
  for (std::size_t i = ifd0->count; i-- > 0;) {
    const std::uint16_t tag = t->u16(ifd0->entry(i));
    if (format == ExportFormat::Jpeg) {
      if (std::find(std::begin(kJpegLayoutTags), std::end(kJpegLayoutTags), tag) != std::end(kJpegLayoutTags))
        t->drop(*ifd0, i, true);
    } else if (tag == kImageWidthTag || tag == kImageLengthTag) {
      set_count(*t, *ifd0, i, tag == kImageWidthTag ? pixels.width : pixels.height);
    }
  }
  const auto exif_pointer = t->find(*ifd0, kExifPointerTag);
  auto exif = t->sub_dir(*ifd0, kExifPointerTag);
  if (!exif_pointer || !exif) return;
  for (std::size_t i = exif->count; i-- > 0;) {
    const std::size_t e = exif->entry(i);
    const std::uint16_t tag = t->u16(e);
    if (tag == kPixelXTag || tag == kPixelYTag) {
      set_count(*t, *exif, i, tag == kPixelXTag ? pixels.width : pixels.height);
    } else if (tag == kColorSpaceTag) {
      if (t->u16(e + 2) == kShort && t->u32(e + 4) == 1)
        t->put_u16(e + 8, kSrgb);
      else
        t->drop(*exif, i, true);
    }
  }
  // The DCF interoperability index names the colour space too: "R03" is
  // Adobe RGB, "R98" sRGB.
  if (auto interop = t->sub_dir(*exif, kInteropPointerTag)) {
    if (const auto e = t->find(*interop, kInteropIndexTag); e && t->u16(*e + 2) == 2 && t->u32(*e + 4) == 4) {
      std::uint8_t* v = t->bytes().data() + *e + 8;
      if (std::memcmp(v, "R03", 4) == 0) std::memcpy(v, "R98", 4);
    }
  }
  // The three the EXIF standard asks of every file with an EXIF directory,
  // added when the source left them out.
  std::vector<Inline> added;
  for (const Inline& wanted : {Inline{kColorSpaceTag, kShort, kSrgb}, Inline{kPixelXTag, kLong, pixels.width},
                               Inline{kPixelYTag, kLong, pixels.height}})
    if (!t->find(*exif, wanted.tag)) added.push_back(wanted);
  const std::size_t limit = format == ExportFormat::Jpeg ? kMaxJpegExif : 0xFFFFFFFFu;
  add_entries(payload, start, *exif_pointer, *exif, added, limit);
}

Bytes carry_exif(Bytes encoded, ExportFormat format, const std::filesystem::path& jpeg, bool strip, Pixels pixels) {
  if (format == ExportFormat::Tiff) return encoded;
  auto payload = jpeg_exif_payload(jpeg);
  if (!payload) return encoded;
  const std::size_t start = has_exif_header(*payload) ? 6 : 0;
  reset_orientation(std::span<std::uint8_t>(*payload).subspan(start));
  if (strip) *payload = strip_gps(*payload);
  describe_pixels(*payload, format, pixels);
  if (auto with = with_exif(encoded, format, *payload)) return std::move(*with);
  return encoded;
}

}  // namespace lx_image::metadata
