// Lossless WebP (VP8L) through libwebp, in the simple RIFF layout.
#include <fmt/format.h>
#include <webp/encode.h>

#include "lx_image/encode.hpp"

namespace lx_image::encode {
namespace {

// Encodes an RGB frame as lossless WebP in memory and turns libwebp's error codes into readable
// text. The encoder first rejects frames that are empty, too large or short of data, then imports
// the pixels into a libwebp picture and encodes it into a growing memory writer. Picture and
// writer own library memory, which a guard frees on return, so the result is copied out first.
std::string_view reason(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_OK:
      return "no error";
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_NULL_PARAMETER:
      return "a parameter is missing";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
      return "the configuration is invalid";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "the picture's size is not allowed";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "a partition is too big";
    case VP8_ENC_ERROR_BAD_WRITE:
      return "the output could not be written";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the file would be larger than 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT:
      return "stopped";
    case VP8_ENC_ERROR_LAST:
      break;
  }
  // Also reached by a code that this switch does not list.
  return "unknown error";
}

// Must be created only after both objects are initialised, or it would free pointers that were
// never set.
struct Closer {
  WebPPicture* picture;
  WebPMemoryWriter* writer;
  ~Closer() {
    WebPPictureFree(picture);
    WebPMemoryWriterClear(writer);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(const RgbImage& frame) {
  if (frame.empty()) return std::unexpected(std::string("webp encode failed: the image has no pixels"));
  if (frame.width > WEBP_MAX_DIMENSION || frame.height > WEBP_MAX_DIMENSION)
    return std::unexpected(fmt::format("webp encode failed: {}×{} is past WebP's {}-pixel limit", frame.width,
                                       frame.height, WEBP_MAX_DIMENSION));
  if (frame.data.size() < frame.pixel_count() * 3)
    return std::unexpected(std::string("webp encode failed: the pixel buffer is shorter than the image"));

  WebPConfig config;
  WebPPicture picture;
  WebPMemoryWriter writer;
  // Both calls return 0 when the header and the library differ in ABI. They also fill in defaults,
  // so the fields below must be set afterwards.
  if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0)
    return std::unexpected(std::string("webp encode failed: the library version does not match"));
  WebPMemoryWriterInit(&writer);
  Closer closer{&picture, &writer};
  config.lossless = 1;
  config.exact = 0;
  // Must be set before the import: otherwise the pixels would be converted to YUV with reduced
  // chroma, and the result would not be lossless.
  picture.use_argb = 1;
  picture.width = static_cast<int>(frame.width);
  picture.height = static_cast<int>(frame.height);
  picture.writer = WebPMemoryWrite;
  // WebPMemoryWrite finds its writer through this pointer.
  picture.custom_ptr = &writer;
  // A failed import skips the encode; either way the cause is read from picture.error_code. The
  // width limit of 16,383 keeps a packed row at 49,149 bytes, well within int.
  if (WebPPictureImportRGB(&picture, frame.data.data(), static_cast<int>(frame.row_stride())) == 0 ||
      WebPEncode(&config, &picture) == 0)
    return std::unexpected(fmt::format("webp encode failed: {}", reason(picture.error_code)));
  return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

}  // namespace lx_image::encode
