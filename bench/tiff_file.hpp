// An uncompressed 16-bit RGB TIFF, as a raw converter writes one: the input
// the benchmarks hand to peer tools and to our own loaders. Rows come from
// `row`(y, out), which fills the 3 x width samples of row y.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

template <class Row>
bool write_tiff16(const std::string& path, std::uint32_t w, std::uint32_t h, Row&& row) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<std::uint16_t> samples(std::size_t{w} * 3);
  bool ok = true;
  for (std::uint32_t y = 0; y < h && ok; ++y) {
    row(y, samples.data());
    ok = TIFFWriteScanline(t, samples.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  return ok;
}

}  // namespace bench
