// JPEG encoding through libjpeg(-turbo)'s classic interface, which lets us
// set the sampling factors and the Huffman optimisation directly.
//
// libjpeg reports fatal errors through error_exit, which must not return;
// we leave with longjmp back into a frame that holds only plain C objects,
// so no C++ destructor is skipped.
#include "lx_image/encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <jpeglib.h>

namespace lx_image::encode {
namespace {

struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not worth a line of output

// Returns 0 and fills *out / *out_size (malloc'd) on success, else 1 with
// the reason in err->text. Only plain C objects live in this frame.
int compress(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, int quality, bool full_chroma,
             bool optimize, ErrorManager* err, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = on_error;
  err->mgr.output_message = on_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = full_chroma ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = full_chroma ? 1 : 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  cinfo.restart_interval = 0;
  cinfo.write_JFIF_header = FALSE;  // no application segments at this stage
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t{cinfo.next_scanline} * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& frame, std::uint8_t quality,
                                                                  bool full_chroma, bool optimize_huffman) {
  if (frame.width >= 65536 || frame.height >= 65536)
    return std::unexpected(fmt::format("{}×{} is past JPEG's 65535-pixel limit - export this one as TIFF or PNG",
                                       frame.width, frame.height));
  if (frame.empty()) return std::unexpected(std::string("jpeg encode failed: the image has no pixels"));
  if (frame.data.size() < frame.pixel_count() * 3)
    return std::unexpected(std::string("jpeg encode failed: the pixel buffer is shorter than the image"));
  const int q = quality == 0 ? 1 : (quality > 100 ? 100 : quality);

  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = compress(frame.data.data(), frame.width, frame.height, q, full_chroma, optimize_huffman, &err, &out,
                          &out_size);
  if (rc != 0) {
    std::free(out);
    return std::unexpected(fmt::format("jpeg encode failed: {}", err.text));
  }
  std::vector<std::uint8_t> bytes(out, out + out_size);
  std::free(out);
  return bytes;
}

}  // namespace lx_image::encode
