/*
 * Pins the exact text of the image errors and checks that converting one to lx_core::Error keeps
 * that text, both directly and when a Result is handed on.
 */
#include "lx_image/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace lx_image {
namespace {

TEST(ImageError, DisplayTexts) {
  EXPECT_EQ(Error::codec("bad Huffman code").to_string(), "image error: bad Huffman code");
  EXPECT_EQ(Error::raw_decode("unsupported camera").to_string(), "raw decode error: unsupported camera");
  EXPECT_EQ(Error::message("").to_string(), "");
  // The byte 0xFF is not valid UTF-8, so the path shows U+FFFD, the three bytes EF BF BD, in its
  // place.
  EXPECT_EQ(Error::io_errno("/x/\xFF.cr2", EACCES).to_string(), "io error on /x/\xEF\xBF\xBD.cr2: Permission denied");
}

TEST(ImageError, ConvertsToCoreMessageReadingLikeACoreIoError) {
  const auto path = "/photos/IMG_0001.CR2";
  const lx_core::Error converted = Error::io_errno(path, ENOENT);
  EXPECT_EQ(converted.kind(), lx_core::Error::Kind::Message);
  EXPECT_EQ(converted.to_string(), lx_core::Error::io_errno(path, ENOENT).to_string());
  const lx_core::Error codec = Error::codec("truncated");
  EXPECT_EQ(codec.to_string(), "image error: truncated");
}

TEST(ImageError, ConvertsInsideExpected) {
  auto image_op = []() -> Result<int> { return std::unexpected(Error::raw_decode("x")); };
  auto core_op = [&]() -> lx_core::Result<int> {
    auto r = image_op();
    // Naming lx_core::Error here makes std::unexpected convert the image error as it is built.
    if (!r) return std::unexpected<lx_core::Error>(r.error());
    return *r;
  };
  EXPECT_EQ(core_op().error().to_string(), "raw decode error: x");
}

}  // namespace
}  // namespace lx_image
