// EXIF payloads built field by field for the metadata tests: a TIFF header
// in either byte order, IFD0, an optional GPS directory and IFD1, values of
// more than four bytes placed after the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lx_image::test {

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;  // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
  std::uint32_t count = 0;
  std::vector<std::uint32_t> numbers;  // SHORT/LONG values, or RATIONAL numerator/denominator pairs
  std::string text;                    // ASCII, written with its NUL
};

struct BuiltTiff {
  std::vector<std::uint8_t> bytes;
  std::size_t ifd0 = 0;                // offset of IFD0
  std::optional<std::size_t> gps;      // offset of the GPS directory
  std::vector<std::pair<std::size_t, std::size_t>> gps_values;  // out-of-line GPS values: offset, length
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool little) : little_(little) {}

  // IFD0's entries (a GPS pointer is added last when there is a GPS
  // directory), the GPS directory's, and whether an IFD1 follows IFD0.
  BuiltTiff build(const std::vector<TiffEntry>& ifd0, const std::vector<TiffEntry>& gps, bool with_ifd1 = false) {
    BuiltTiff out;
    std::vector<std::uint8_t>& b = out.bytes;
    b = little_ ? std::vector<std::uint8_t>{'I', 'I', 42, 0} : std::vector<std::uint8_t>{'M', 'M', 0, 42};
    put32(b, 8);
    std::vector<TiffEntry> first = ifd0;
    if (!gps.empty()) first.push_back({34853, 4, 1, {0}, {}});
    out.ifd0 = b.size();
    const std::size_t ifd0_end = out.ifd0 + 2 + 12 * first.size() + 4;
    const std::size_t gps_at = ifd0_end;
    const std::size_t gps_end = gps.empty() ? gps_at : gps_at + 2 + 12 * gps.size() + 4;
    const std::size_t ifd1_at = gps_end;
    const std::size_t ifd1_end = with_ifd1 ? ifd1_at + 2 + 12 + 4 : ifd1_at;
    std::size_t values_at = ifd1_end;
    std::vector<std::uint8_t> values;

    auto write_dir = [&](const std::vector<TiffEntry>& entries, std::uint32_t next, bool record_gps_values) {
      put16(b, static_cast<std::uint16_t>(entries.size()));
      for (const TiffEntry& e : entries) {
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, e.count);
        std::vector<std::uint8_t> v = value_bytes(e);
        if (e.tag == 34853 && !gps.empty()) {
          v.clear();
          put32(v, static_cast<std::uint32_t>(gps_at));
        }
        if (v.size() <= 4) {
          v.resize(4, 0);
          b.insert(b.end(), v.begin(), v.end());
        } else {
          put32(b, static_cast<std::uint32_t>(values_at + values.size()));
          if (record_gps_values) out.gps_values.push_back({values_at + values.size(), v.size()});
          values.insert(values.end(), v.begin(), v.end());
          if (values.size() % 2) values.push_back(0);
        }
      }
      put32(b, next);
    };
    write_dir(first, with_ifd1 ? static_cast<std::uint32_t>(ifd1_at) : 0, false);
    if (!gps.empty()) {
      out.gps = gps_at;
      write_dir(gps, 0, true);
    }
    if (with_ifd1) write_dir({{259, 3, 1, {6}, {}}}, 0, false);
    b.insert(b.end(), values.begin(), values.end());
    return out;
  }

  std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) const {
    return little_ ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
  }

 private:
  std::vector<std::uint8_t> value_bytes(const TiffEntry& e) const {
    std::vector<std::uint8_t> v;
    if (e.type == 2) {
      v.assign(e.text.begin(), e.text.end());
      v.push_back(0);
    } else if (e.type == 3) {
      for (std::uint32_t n : e.numbers) put16(v, static_cast<std::uint16_t>(n));
    } else {
      for (std::uint32_t n : e.numbers) put32(v, n);
    }
    return v;
  }
  void put16(std::vector<std::uint8_t>& b, std::uint16_t v) const {
    if (little_) {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    }
  }
  void put32(std::vector<std::uint8_t>& b, std::uint32_t v) const {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(little_ ? v >> (8 * i) : v >> (24 - 8 * i)));
  }
  bool little_;
};

}  // namespace lx_image::test
