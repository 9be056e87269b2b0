// The segment editor: JPEG marker segments, PNG chunks and WebP RIFF
// chunks read into lists and written back. Every length is checked against
// the bytes present before anything is copied; a file that does not follow
// its container's structure is refused whole (nullopt), never half-read.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "lx_image/metadata.hpp"

namespace lx_image::metadata {
namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Markers that stand alone, without a length: TEM and the restart markers.
bool standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

}  // namespace

namespace {

// The marker walk shared by parse and leading_segments: the segments from
// SOI up to the first scan. With `whole`, the file must reach a scan (its
// rest becomes the tail); without, a walk that runs out of bytes ends
// there, keeping the complete segments met so far.
std::optional<JpegFile> walk(std::span<const std::uint8_t> file, bool whole) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != kSoi) return std::nullopt;
  JpegFile out;
  std::size_t at = 2;
  auto ran_out = [&]() -> std::optional<JpegFile> {
    if (whole) return std::nullopt;
    return out;
  };
  for (;;) {
    if (at >= file.size()) return ran_out();
    if (file[at] != 0xFF) return std::nullopt;
    while (at < file.size() && file[at] == 0xFF) ++at;  // fill bytes
    if (at >= file.size()) return ran_out();
    const std::uint8_t marker = file[at];
    if (marker == kSos) {
      // The first scan and everything after it stay as they are, from its marker on.
      out.tail.assign(file.begin() + static_cast<std::ptrdiff_t>(at - 1), file.end());
      return out;
    }
    if (marker == kEoi || marker == kSoi || marker == 0x00) return std::nullopt;  // no image before its end
    ++at;
    if (standalone(marker)) {
      out.segments.push_back({marker, {}});
      continue;
    }
    if (at + 2 > file.size()) return ran_out();
    const std::size_t length = std::size_t{file[at]} << 8 | file[at + 1];
    if (length < 2) return std::nullopt;
    if (at + length > file.size()) return ran_out();
    out.segments.push_back({marker, Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                          file.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
}

}  // namespace

std::optional<JpegFile> JpegFile::parse(std::span<const std::uint8_t> file) { return walk(file, true); }

std::optional<JpegFile> JpegFile::leading_segments(std::span<const std::uint8_t> head) { return walk(head, false); }

std::optional<Bytes> JpegFile::write() const {
  Bytes out;
  std::size_t total = 2 + tail.size();
  for (const Segment& s : segments) total += 4 + s.data.size();
  out.reserve(total);
  out.push_back(0xFF);
  out.push_back(kSoi);
  for (const Segment& s : segments) {
    out.push_back(0xFF);
    out.push_back(s.marker);
    if (standalone(s.marker)) continue;
    if (s.data.size() > 0xFFFF - 2) return std::nullopt;
    const std::size_t length = s.data.size() + 2;
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::optional<PngFile> PngFile::parse(std::span<const std::uint8_t> file) {
  if (file.size() < 8 || std::memcmp(file.data(), kPngSignature, 8) != 0) return std::nullopt;
  PngFile out;
  std::size_t at = 8;
  while (at < file.size()) {
    if (file.size() - at < 12) return std::nullopt;
    const std::uint32_t length = be32(file.data() + at);
    if (length > 0x7FFFFFFFu || file.size() - at - 12 < length) return std::nullopt;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    c.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    out.chunks.push_back(std::move(c));
    at += 12 + std::size_t{length};
  }
  if (out.chunks.empty() || out.chunks.front().type != "IHDR") return std::nullopt;
  return out;
}

Bytes PngFile::write() const {
  Bytes out(kPngSignature, kPngSignature + 8);
  for (const Chunk& c : chunks) {
    put_be32(out, static_cast<std::uint32_t>(c.data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4 + c.data.size()));
    put_be32(out, static_cast<std::uint32_t>(crc));
  }
  return out;
}

void PngFile::insert_before_image(Chunk chunk) {
  auto at = std::find_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "IDAT"; });
  if (at == chunks.end() && !chunks.empty() && chunks.back().type == "IEND") at = chunks.end() - 1;
  chunks.insert(at, std::move(chunk));
}

std::optional<WebpFile> WebpFile::parse(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WEBP", 4) != 0)
    return std::nullopt;
  const std::uint64_t riff_end = std::uint64_t{le32(file.data() + 4)} + 8;
  if (riff_end > file.size() || riff_end < 12) return std::nullopt;
  WebpFile out;
  std::size_t at = 12;
  while (at < riff_end) {
    if (riff_end - at < 8) return std::nullopt;
    const std::uint32_t size = le32(file.data() + at + 4);
    if (size > riff_end - at - 8) return std::nullopt;
    Chunk c;
    c.fourcc.assign(reinterpret_cast<const char*>(file.data() + at), 4);
    c.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
    out.chunks.push_back(std::move(c));
    at += 8 + std::size_t{size} + (size & 1);  // chunks are padded to an even length
  }
  if (out.chunks.empty()) return std::nullopt;
  return out;
}

Bytes WebpFile::write() const {
  Bytes out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.fourcc.begin(), c.fourcc.end());
    put_le32(out, static_cast<std::uint32_t>(c.data.size()));
    out.insert(out.end(), c.data.begin(), c.data.end());
    if (c.data.size() & 1) out.push_back(0);
  }
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return out;
}

}  // namespace lx_image::metadata
