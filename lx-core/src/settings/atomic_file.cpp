/*
 * Replaces a file by writing a uniquely named sibling, syncing it and renaming it over the target.
 * Each stage runs only after the previous one succeeded, and failures once the sibling is open go
 * through one cleanup path that removes it. A process-wide probe is asked between stages and can
 * make any of them fail with an errno of its choice.
 */
#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace lx_core::settings::detail {
namespace {

std::mutex g_probe_mutex;
WriteProbe g_probe;

int probe(WriteStep step) {
  // The probe is copied under the lock and called after its release, so a probe that calls
  // set_write_probe does not deadlock.
  WriteProbe p;
  {
    std::lock_guard lock(g_probe_mutex);
    p = g_probe;
  }
  return p ? p(step) : 0;
}

// Writes all of `bytes`, across short writes and interruptions.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Best effort: makes the rename itself durable.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void set_write_probe(WriteProbe p) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(p);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.parent_path();

  // A unique name in the same folder, so the rename stays on one file system.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name collision is retried, with a new counter value; other errors end the loop at
    // once.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return fail(Error::io_errno(path, errno));
  }

  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(Error::io_errno(path, err));
  };

  struct stat st{};
  // The umask narrows the mode given to open but not fchmod, so a 0600 target stays 0600.
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

  if (int err = probe(WriteStep::Opened)) return abandon(err);
  const std::size_t half = bytes.size() / 2;
  if (int err = write_all(fd, bytes.substr(0, half))) return abandon(err);
  if (int err = probe(WriteStep::HalfWritten)) return abandon(err);
  if (int err = write_all(fd, bytes.substr(half))) return abandon(err);
  if (int err = probe(WriteStep::Written)) return abandon(err);
  // Data must reach the disk before the rename, or a crash could leave the new name on incomplete
  // contents.
  if (::fsync(fd) != 0) return abandon(errno);
  if (int err = probe(WriteStep::Synced)) return abandon(err);
  if (::close(fd) != 0) {
    // Cleared so that abandon does not close the same descriptor number twice.
    fd = -1;
    return abandon(errno);
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  sync_folder(folder);
  return {};
}

}  // namespace lx_core::settings::detail
