#include "lx_core/pipeline/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

fs::path in(const fs::path& cache_dir, const char* folder, std::int64_t id, const char* ext) {
  return cache_dir / folder / fmt::format("{}{}", id, ext);
}

// A name no other writer uses at the same moment: the process id keeps two
// processes apart, the counter two threads or two calls of one process. A
// leading dot keeps the half-written file out of listings.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), n);
}

}  // namespace

fs::path proxy_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "proxy", id, ".jpg"); }
fs::path mid_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "mid", id, ".jpg"); }
fs::path thumb_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "thumb", id, ".jpg"); }
fs::path depth_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "depth-v1", id, ".png"); }
fs::path labels_path(const fs::path& cache_dir, std::int64_t id) { return in(cache_dir, "labels", id, ".json"); }
fs::path clothing_path(const fs::path& cache_dir, std::int64_t id) {
  return in(cache_dir, "clothing-v6", id, ".png");
}

std::array<fs::path, 6> cache_paths(const fs::path& cache_dir, std::int64_t id) {
  return {proxy_path(cache_dir, id),  thumb_path(cache_dir, id),    mid_path(cache_dir, id),
          labels_path(cache_dir, id), clothing_path(cache_dir, id), depth_path(cache_dir, id)};
}

Result<void> replace_file(const fs::path& target, const std::function<Result<void>(const fs::path&)>& write) {
  std::error_code ec;
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return error::fail(Error::io(folder, ec));
  }
  const fs::path temporary = temporary_beside(target);
  Result<void> written = write(temporary);
  if (!written) {
    fs::remove(temporary, ec);
    return written;
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error::fail(Error::io(target, ec));
  }
  return {};
}

Result<void> replace_file(const fs::path& target, std::span<const std::byte> bytes) {
  return replace_file(target, [&](const fs::path& temporary) -> Result<void> {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return error::fail(Error::io_errno(temporary, errno));
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return error::fail(Error::io_errno(temporary, e));
      }
      at += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return error::fail(Error::io_errno(temporary, errno));
    return {};
  });
}

}  // namespace lx_core::pipeline
