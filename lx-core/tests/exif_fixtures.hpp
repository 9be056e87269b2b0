// Tiny EXIF containers written byte by byte for the reader's tests: a TIFF
// structure with chosen directories and fields, and the JPEG, PNG, WebP,
// ORF and RW2 wrappings around it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace lx_core::exif::testing {

using Bytes = std::vector<std::uint8_t>;

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes data;  // in the file's byte order
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool little = true) : little_(little) {}

  std::vector<RawEntry> ifd0, exif, gps, ifd1;

  Bytes u16(std::uint16_t v) const {
    return little_ ? Bytes{std::uint8_t(v), std::uint8_t(v >> 8)} : Bytes{std::uint8_t(v >> 8), std::uint8_t(v)};
  }
  Bytes u32(std::uint32_t v) const {
    Bytes b{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    if (!little_) std::reverse(b.begin(), b.end());
    return b;
  }

  // Field makers; `text` may hold NULs, none is added.
  RawEntry ascii(std::uint16_t tag, std::string_view text) const {
    return {tag, 2, static_cast<std::uint32_t>(text.size()), Bytes(text.begin(), text.end())};
  }
  RawEntry ascii_z(std::uint16_t tag, std::string_view text) const {
    RawEntry e = ascii(tag, text);
    e.data.push_back(0);
    ++e.count;
    return e;
  }
  RawEntry shorts(std::uint16_t tag, std::vector<std::uint16_t> vs, std::uint16_t type = 3) const {
    RawEntry e{tag, type, static_cast<std::uint32_t>(vs.size()), {}};
    for (auto v : vs) append(e.data, u16(v));
    return e;
  }
  RawEntry longs(std::uint16_t tag, std::vector<std::uint32_t> vs, std::uint16_t type = 4) const {
    RawEntry e{tag, type, static_cast<std::uint32_t>(vs.size()), {}};
    for (auto v : vs) append(e.data, u32(v));
    return e;
  }
  RawEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den, std::uint16_t type = 5) const {
    RawEntry e{tag, type, 1, {}};
    append(e.data, u32(num));
    append(e.data, u32(den));
    return e;
  }
  RawEntry byte(std::uint16_t tag, std::uint8_t v) const { return {tag, 1, 1, {v}}; }

  // The whole structure; the sub-directory pointers are added here.
  Bytes build() const {
    auto size_of = [](const std::vector<RawEntry>& d) {
      std::size_t n = 2 + 12 * d.size() + 4;
      for (const auto& e : d) n += e.data.size() > 4 ? (e.data.size() + 1) / 2 * 2 : 0;
      return n;
    };
    std::vector<RawEntry> d0 = ifd0, dx = exif;
    // Pointers are placeholders first, so that sizes are known.
    if (!exif.empty()) d0.push_back(longs(34665, {0}));
    if (!gps.empty()) d0.push_back(longs(34853, {0}));
    const std::uint32_t at0 = 8;
    const std::uint32_t atx = at0 + static_cast<std::uint32_t>(size_of(d0));
    const std::uint32_t atg = atx + static_cast<std::uint32_t>(exif.empty() ? 0 : size_of(dx));
    const std::uint32_t at1 = atg + static_cast<std::uint32_t>(gps.empty() ? 0 : size_of(gps));
    for (auto& e : d0) {
      if (e.tag == 34665) e.data = u32(atx);
      if (e.tag == 34853) e.data = u32(atg);
    }
    Bytes out = little_ ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    append(out, u16(42));
    append(out, u32(at0));
    put_ifd(out, d0, ifd1.empty() ? 0 : at1);
    if (!exif.empty()) put_ifd(out, dx, 0);
    if (!gps.empty()) put_ifd(out, gps, 0);
    if (!ifd1.empty()) put_ifd(out, ifd1, 0);
    return out;
  }

  static void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

 private:
  void put_ifd(Bytes& out, const std::vector<RawEntry>& d, std::uint32_t next) const {
    const std::size_t start = out.size();
    std::uint32_t data_at = static_cast<std::uint32_t>(start + 2 + 12 * d.size() + 4);
    Bytes data;
    append(out, u16(static_cast<std::uint16_t>(d.size())));
    for (const auto& e : d) {
      append(out, u16(e.tag));
      append(out, u16(e.type));
      append(out, u32(e.count));
      if (e.data.size() <= 4) {
        Bytes inline_value = e.data;
        inline_value.resize(4, 0);
        append(out, inline_value);
      } else {
        append(out, u32(data_at + static_cast<std::uint32_t>(data.size())));
        append(data, e.data);
        if (data.size() % 2) data.push_back(0);
      }
    }
    append(out, u32(next));
    append(out, data);
  }

  bool little_;
};

inline Bytes jpeg_with(const Bytes& tiff) {
  Bytes out{0xFF, 0xD8};
  // A JFIF segment first, as most writers put it.
  TiffBuilder::append(out, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  const std::size_t len = 2 + 6 + tiff.size();
  TiffBuilder::append(out, {0xFF, 0xE1, std::uint8_t(len >> 8), std::uint8_t(len), 'E', 'x', 'i', 'f', 0, 0});
  TiffBuilder::append(out, tiff);
  TiffBuilder::append(out, {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
  return out;
}

inline Bytes jpeg_without_exif() {
  return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9};
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  TiffBuilder::append(out, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void put_le32(Bytes& out, std::uint32_t v) {
  TiffBuilder::append(out, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

inline void png_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  TiffBuilder::append(out, data);
  put_be32(out, 0);  // the CRC is not checked by the reader
}

inline Bytes png_with(const Bytes& tiff) {
  Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  png_chunk(out, "IHDR", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
  png_chunk(out, "IDAT", Bytes{0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1});
  png_chunk(out, "eXIf", tiff);  // after the image data, as some writers put it
  png_chunk(out, "IEND", {});
  return out;
}

inline Bytes webp_with(const Bytes& tiff, bool exif_prefix = false) {
  Bytes body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  TiffBuilder::append(body, {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes exif_data;
  if (exif_prefix) exif_data = {'E', 'x', 'i', 'f', 0, 0};
  TiffBuilder::append(exif_data, tiff);
  TiffBuilder::append(body, {'E', 'X', 'I', 'F'});
  put_le32(body, static_cast<std::uint32_t>(exif_data.size()));
  TiffBuilder::append(body, exif_data);
  if (exif_data.size() % 2) body.push_back(0);
  Bytes out{'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  TiffBuilder::append(out, body);
  return out;
}

inline void heif_box(Bytes& out, std::string_view type, const Bytes& body) {
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), type.begin(), type.end());
  TiffBuilder::append(out, body);
}

// A HEIF file as phones write it: ftyp (heic, compatible mif1), meta { hdlr,
// iinf { infe version 2, item 1 of type "Exif" }, iloc version 0 with one
// extent }, then the item in mdat: the 4-byte offset of the TIFF header
// (6), "Exif\0\0" and the structure.
inline Bytes heif_with(const Bytes& tiff) {
  Bytes item;
  put_be32(item, 6);
  TiffBuilder::append(item, {'E', 'x', 'i', 'f', 0, 0});
  TiffBuilder::append(item, tiff);
  Bytes infe{2, 0, 0, 0, 0, 1, 0, 0, 'E', 'x', 'i', 'f', 0};  // version 2, item 1, no protection
  Bytes iinf{0, 0, 0, 0, 0, 1};
  heif_box(iinf, "infe", infe);
  const auto build = [&](std::uint32_t item_offset) {
    Bytes iloc{0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 1, 0, 0, 0, 1};  // 4-byte offsets and lengths; item 1, one extent
    put_be32(iloc, item_offset);
    put_be32(iloc, static_cast<std::uint32_t>(item.size()));
    Bytes meta{0, 0, 0, 0};
    heif_box(meta, "hdlr", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    heif_box(meta, "iinf", iinf);
    heif_box(meta, "iloc", iloc);
    Bytes out;
    heif_box(out, "ftyp", Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
    heif_box(out, "meta", meta);
    heif_box(out, "mdat", item);
    return out;
  };
  return build(static_cast<std::uint32_t>(build(0).size() - item.size()));
}

// The same structure under another camera maker's TIFF-like header.
inline Bytes with_header(Bytes tiff, std::string_view four) {
  std::copy(four.begin(), four.end(), tiff.begin());
  return tiff;
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The folder of real camera files beside the project or beside a folder
// above it (a worktree sits one level deeper than the main clone), or ""
// when absent.
inline std::filesystem::path fixtures_dir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("QUILLMERE_FIXTURES"); env && fs::is_directory(env)) return env;
  const fs::path built = QUILLMERE_FIXTURES_DIR;
  if (fs::is_directory(built)) return built;
  for (fs::path p = fs::path(QUILLMERE_SOURCE_DIR); p.has_relative_path(); p = p.parent_path())
    if (fs::is_directory(p / "shared" / "fixtures")) return p / "shared" / "fixtures";
  return {};
}

}  // namespace lx_core::exif::testing
