/*
 * Both classes open the file in their constructor and record a failure as an errno value, so
 * callers check ok() first. RandomAccess keeps its handle and the size taken at opening;
 * MappedFile lets the handle go when its constructor ends, since a mapping outlives its
 * descriptor.
 */
#include "decode/file_bytes.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "lx_core/files.hpp"

namespace lx_image::decode::detail {
namespace {

// The errno of a refused open (EIO when the error is not the system's).
int errno_of(const lx_core::Error& e) {
  const auto* io = e.get_if<lx_core::Error::Io>();
  return io ? io->source.value() : EIO;
}

}  // namespace

RandomAccess::RandomAccess(const std::filesystem::path& path) {
  auto file = lx_core::files::open_regular(path);
  if (!file) {
    errno_ = errno_of(file.error());
    return;
  }
  size_ = file->size();
  file_.emplace(std::move(*file));
}

RandomAccess::~RandomAccess() = default;

bool RandomAccess::read(std::uint64_t offset, void* out, std::size_t n) const {
  // Subtracting avoids the overflow offset + n could hit: with size 100, offset 90 and n 20, 20 >
  // 10 refuses the read.
  if (!file_ || offset > size_ || n > size_ - offset) return false;
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(file_->fd(), p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for example when cut since opening.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

MappedFile::MappedFile(const std::filesystem::path& path) {
  auto file = lx_core::files::open_regular(path);
  if (!file) {
    errno_ = errno_of(file.error());
    return;
  }
  // mmap refuses a zero length, so an empty file stays unmapped and this flag lets ok() accept it.
  opened_ = true;
  size_ = static_cast<std::size_t>(file->size());
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (p == MAP_FAILED) {
      errno_ = errno;
      opened_ = false;
      size_ = 0;
    } else {
      data_ = p;
    }
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace lx_image::decode::detail
