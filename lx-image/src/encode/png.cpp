// PNG encoding through libpng's write interface into memory.
//
// libpng reports fatal errors through its error function, which must not
// return; we leave with longjmp back into a frame that holds only plain C
// objects, so no C++ destructor is skipped.
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>
#include <png.h>

#include "lx_image/encode.hpp"

namespace lx_image::encode {
namespace {

// Turns 8-bit or 16-bit pixel frames into a PNG file held in memory. The public overloads pass
// their image to one template, which checks its size, runs the libpng calls in a plain C frame and
// copies the finished file into a vector. One sink is shared by the whole run: the write callback
// appends to its buffer and the error callback leaves its message there. The sink has no
// destructor, so the template frees the buffer itself.
struct Sink {
  unsigned char* data = nullptr;  // malloc'd
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool out_of_memory = false;
  char text[256] = {};
};

void on_write(png_structp png, png_bytep bytes, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->size + n > sink->capacity) {
    // Doubling keeps the number of reallocations low. With 4000 bytes held, a capacity of 4096 and
    // 5000 more to come, 9000 are needed, so cap goes through 8192 to 16384.
    std::size_t cap = sink->capacity ? sink->capacity : 4096;
    while (cap < sink->size + n) cap *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(sink->data, cap));
    if (!grown) {
      sink->out_of_memory = true;
      // Does not return: on_error jumps back to write_png, so the memcpy below is never reached
      // with a null pointer. A failed realloc leaves the old block alive in sink->data, and encode
      // frees it.
      png_error(png, "out of memory");
    }
    sink->data = grown;
    sink->capacity = cap;
  }
  std::memcpy(sink->data + sink->size, bytes, n);
  sink->size += n;
}

// Has to exist although there is nothing to flush: given a null flush function, libpng's default
// would treat the io pointer as a FILE.
void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  // The message is copied because the write struct is destroyed before encode reads it. It is cut
  // to 255 characters and a terminator.
  std::snprintf(sink->text, sizeof sink->text, "%s", message);
  png_longjmp(png, 1);
}

// An empty handler keeps warnings quiet; with none set, libpng prints them to stderr.
void on_warning(png_structp, png_const_charp) {}

// zlib's levels: 1 fastest, 6 its default, 9 smallest.
int level_of(lx_core::settings::PngCompression c) {
  switch (c) {
    case lx_core::settings::PngCompression::Fast:
      return 1;
    case lx_core::settings::PngCompression::Best:
      return 9;
    case lx_core::settings::PngCompression::Default:
      break;
  }
  // Default, and a value outside the enum, end here.
  return 6;
}

// 0 on success; 1 with the reason in sink->text. Only plain C objects live
// in this frame.
int write_png(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, int channels, int depth, int level,
              Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (!png) {
    std::snprintf(sink->text, sizeof sink->text, "could not start the encoder");
    return 1;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when first called and 1 when on_error jumps back, so this block also cleans
  // up after a failure in the calls below. If info is null, setjmp is not called at all.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // The text starts zeroed, so an empty one means that on_error never ran, as when info could
    // not be allocated.
    if (!sink->text[0]) std::snprintf(sink->text, sizeof sink->text, "could not start the encoder");
    return 1;
  }
  png_set_write_fn(png, sink, on_write, on_flush);
  const int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // libpng tries every filter type on each row and keeps the one it estimates will compress best,
  // which costs time for a smaller file.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Transformations such as this swap must be set after png_write_info and before the first row.
  if (depth == 16) png_set_swap(png);  // our samples are little-endian, the file's big-endian
  // Bytes in a tightly packed row: 100 pixels of 3 channels at depth 8 take 300, of 1 channel at
  // depth 16 take 200. Rows with padding would be read askew.
  const std::size_t stride = std::size_t{w} * static_cast<std::size_t>(channels) * static_cast<std::size_t>(depth / 8);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, pixels + std::size_t{y} * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

template <class T, unsigned C>
std::expected<std::vector<std::uint8_t>, std::string> encode(const Image<T, C>& frame,
                                                             lx_core::settings::PngCompression compression) {
  if (frame.width == 0 || frame.height == 0)
    return std::unexpected(fmt::format("png encode failed: {}x{} has no pixels", frame.width, frame.height));
  // The product is formed in size_t, so it does not wrap at 32 bits where size_t is wider. A
  // longer buffer is accepted and its tail ignored.
  if (frame.data.size() < std::size_t{frame.width} * frame.height * C)
    return std::unexpected(std::string("png encode failed: the pixels are fewer than the frame's size"));
  Sink sink;
  const int failed = write_png(reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.width, frame.height, C,
                               static_cast<int>(8 * sizeof(T)), level_of(compression), &sink);
  std::vector<std::uint8_t> bytes;
  if (!failed) bytes.assign(sink.data, sink.data + sink.size);
  // After a failure this may be a partial file or still null; free takes either.
  std::free(sink.data);
  if (failed) return std::unexpected(fmt::format("png encode failed: {}", sink.text));
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> png(const RgbImage& f, lx_core::settings::PngCompression c) {
  return encode(f, c);
}
std::expected<std::vector<std::uint8_t>, std::string> png(const GrayImage& f, lx_core::settings::PngCompression c) {
  return encode(f, c);
}
std::expected<std::vector<std::uint8_t>, std::string> png(const RgbaImage& f, lx_core::settings::PngCompression c) {
  return encode(f, c);
}
std::expected<std::vector<std::uint8_t>, std::string> png(const Gray16Image& f, lx_core::settings::PngCompression c) {
  return encode(f, c);
}

}  // namespace lx_image::encode
