// Small file helpers of the decoders: positioned reads for header walks and
// a read-only memory map for RAW files, both over lx_core::files'
// open_regular (regular files only; whole files: lx_core::files::read_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "lx_core/files.hpp"

namespace lx_image::decode::detail {

// A file opened for positioned reads (closed on destruction).
class RandomAccess {
 public:
  explicit RandomAccess(const std::filesystem::path& path);
  ~RandomAccess();
  RandomAccess(const RandomAccess&) = delete;
  RandomAccess& operator=(const RandomAccess&) = delete;

  bool ok() const noexcept { return file_.has_value(); }
  int error() const noexcept { return errno_; }
  std::uint64_t size() const noexcept { return size_; }
  // Exactly n bytes at offset, or false.
  bool read(std::uint64_t offset, void* out, std::size_t n) const;

 private:
  std::optional<lx_core::files::ReadHandle> file_;
  int errno_ = 0;
  std::uint64_t size_ = 0;
};

// A read-only private memory map of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const noexcept { return data_ != nullptr || (errno_ == 0 && size_ == 0 && opened_); }
  int error() const noexcept { return errno_; }
  const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(data_); }
  std::size_t size() const noexcept { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  int errno_ = 0;
  bool opened_ = false;
};

}  // namespace lx_image::decode::detail
