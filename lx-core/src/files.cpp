/*
 * Puts whole files in place by writing a temporary in the target's own folder and then moving it
 * onto the target's name, and reads regular files back whole. Both ways of writing first make the
 * folder, which also sweeps out temporaries of dead processes, then write, fsync if the durability
 * asks for it, and finish in rename_into_place. A step that fails after the temporary exists
 * unlinks it, so the target keeps its earlier state. Test probes, guarded by one mutex, can make
 * chosen steps fail with an errno.
 */
#include "lx_core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"

namespace lx_core::files {

namespace {

namespace fs = std::filesystem;

std::mutex g_probe_mutex;
testing::WriteProbe g_probe;
testing::MoveProbe g_move_probe;

// The probe in `slot` asked with `args`, outside the lock (a probe may
// write files itself).
template <class Probe, class... Args>
int ask(const Probe& slot, Args&&... args) {
  Probe p;
  {
    std::lock_guard lock(g_probe_mutex);
    p = slot;
  }
  // An empty slot answers 0, which callers read as "carry on"; any other value is taken as an
  // errno.
  return p ? p(std::forward<Args>(args)...) : 0;
}

template <class Probe>
void install(Probe& slot, Probe p) {
  std::lock_guard lock(g_probe_mutex);
  slot = std::move(p);
}

int probe(testing::WriteStep step) { return ask(g_probe, step); }

}  // namespace

// Returns 0 or an errno value, EEXIST when `to` is taken; on failure `from` stays where it was.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = ask(g_move_probe, from)) return err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS are the answers of a file system or kernel without RENAME_NOREPLACE; any
  // other error is final. link() keeps the same promise, since it refuses an existing name, but it
  // works for files and not for folders.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

namespace {

// Bytes of the target's name kept in its temporary's: with the dot, the
// process id, the counter and ".tmp" the name stays within the 255 bytes of
// a Linux file name.
constexpr std::size_t kNameInTemporary = 200;

// Best effort: makes the rename itself durable; the file is whole either way.
void sync_folder(const fs::path& folder) {
  // A target given as a bare file name has an empty parent path, which stands for the current
  // directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The process that named `file`, when it is one of our temporaries
// (".{name}.{pid}-{n}.tmp").
std::optional<pid_t> temporary_owner(std::string_view file) {
  if (file.size() < 2 || file.front() != '.' || !file.ends_with(".tmp")) return std::nullopt;
  file.remove_suffix(4);
  const std::size_t dash = file.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == file.size()) return std::nullopt;
  for (char c : file.substr(dash + 1))
    if (c < '0' || c > '9') return std::nullopt;
  // Searching from the right lets the name itself hold dots and dashes: ".a-b.jpg.412-7.tmp" still
  // yields 412.
  const std::size_t dot = file.rfind('.', dash);
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == dash) return std::nullopt;
  pid_t pid = 0;
  const char* first = file.data() + dot + 1;
  const char* last = file.data() + dash;
  const auto [end, ec] = std::from_chars(first, last, pid);
  // A pid of 0 or below must not get through, because kill() reads such values as process groups.
  // Trailing characters and numbers too large for pid_t are refused as well.
  if (ec != std::errc() || end != last || pid <= 0) return std::nullopt;
  return pid;
}

Result<void> make_folder(const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error::fail(Error::io(folder, ec));
  sweep_temporaries(folder);
  return {};
}

enum class Existing : std::uint8_t { Replace, Keep };


Result<void> rename_into_place(const fs::path& temporary, const fs::path& target, Durability durability,
                               Existing existing = Existing::Replace) {
  // The errno is kept in `err` at once, since the unlink below may overwrite it.
  const int err = existing == Existing::Replace
                      ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                      : move_without_replacing(temporary, target);
  if (err != 0) {
    ::unlink(temporary.c_str());
    return error::fail(Error::io_errno(target, err));
  }
  // The folder is synced only after the move, as it is the new directory entry that has to reach
  // the disk.
  if (durability == Durability::Kept) sync_folder(target.parent_path());
  return {};
}

}  // namespace

namespace testing {

void set_write_probe(WriteProbe p) { install(g_probe, std::move(p)); }
void set_move_probe(MoveProbe p) { install(g_move_probe, std::move(p)); }

}  // namespace testing

// A write killed half-way leaves its temporary, which nothing else would
// ever remove. Never a living process's: it may be writing at this moment.
// Once per folder, so a folder of many previews is listed once.
std::size_t sweep_temporaries(const fs::path& folder) {
  static std::mutex swept_mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(swept_mutex);
    // The folder is marked before it is listed, so a second thread returns at once without
    // waiting, and a folder that could not be opened is not tried again.
    if (!swept.insert(folder.native()).second) return 0;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const auto owner = temporary_owner(e->d_name);
    if (!owner || *owner == self) continue;
    // Signal 0 sends nothing and only tests for the process. EPERM means it exists under another
    // user, so ESRCH alone proves the owner gone.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // Links are not followed, and anything but a regular file stays, even if its name fits the
    // pattern.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0)
    log::info("lx_core::files", "removed {} temporary file(s) that interrupted writes left in {}", removed,
              text::utf8_lossy(folder.native()));
  return removed;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than offered: if 4 of 10 go through, the next turn offers the
    // other 6.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The process id keeps two processes apart, the counter two threads or two
// calls of one process. The leading dot keeps the half-written file out of
// listings.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const std::string name = target.filename().string();
  // At its longest the name has 1 + 200 + 1 + 10 + 1 + 20 + 4 = 237 bytes. It shares the target's
  // folder because rename() cannot cross file systems.
  return target.parent_path() /
         fmt::format(".{}.{}-{}.tmp", std::string_view(name).substr(0, kNameInTemporary), ::getpid(), n);
}

Result<void> replace_file(const fs::path& target, const std::function<Result<void>(const fs::path&)>& write,
                          Durability durability) {
  if (auto made = make_folder(target); !made) return made;
  const fs::path temporary = temporary_beside(target);
  // The callback gets a path at which nothing has been created yet, and must have written out all
  // its data by the time it returns.
  if (auto written = write(temporary); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (durability == Durability::Kept) {
    // fsync works on the file, not on the descriptor that wrote it, so a fresh read-only one will
    // do.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = fd < 0 ? errno : (::fsync(fd) != 0 ? errno : 0);
    if (fd >= 0) ::close(fd);
    if (err != 0) {
      ::unlink(temporary.c_str());
      return error::fail(Error::io_errno(target, err));
    }
  }
  return rename_into_place(temporary, target, durability);
}

namespace {

Result<void> write_beside(const fs::path& target, std::string_view bytes, Durability durability, Existing existing) {
  using testing::WriteStep;
  if (auto made = make_folder(target); !made) return made;
  // A leftover of a crashed process that had the same id can hold the
  // name: take the next one.
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_beside(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL reports a taken name as EEXIST, and the next turn draws a new counter value; other
    // errors end the loop at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return error::fail(Error::io_errno(target, errno));
  }

  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return error::fail(Error::io_errno(target, err));
  };

  if (durability == Durability::Kept) {
    struct stat st{};
    // The move would otherwise give the target the temporary's fresh mode, so an existing target's
    // permission bits are carried over.
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  }
  if (int err = probe(WriteStep::Opened)) return abandon(err);
  // Split so that a probe can stop between the halves: 5 bytes go out as 2 and 3.
  const std::size_t half = bytes.size() / 2;
  if (int err = write_all(fd, bytes.substr(0, half))) return abandon(err);
  if (int err = probe(WriteStep::HalfWritten)) return abandon(err);
  if (int err = write_all(fd, bytes.substr(half))) return abandon(err);
  if (int err = probe(WriteStep::Written)) return abandon(err);
  // Must come before the move, or a crash could leave the target's name on data that never reached
  // the disk.
  if (durability == Durability::Kept && ::fsync(fd) != 0) return abandon(errno);
  if (int err = probe(WriteStep::Synced)) return abandon(err);
  const int closed = ::close(fd);
  // Linux releases the descriptor even when close() fails, so abandon() must not close that number
  // again.
  fd = -1;
  if (closed != 0) return abandon(errno);
  return rename_into_place(temporary, target, durability, existing);
}

}  // namespace

Result<void> replace_file(const fs::path& target, std::string_view bytes, Durability durability) {
  return write_beside(target, bytes, durability, Existing::Replace);
}

// An existing target is noticed only at the move, which leaves no gap between a check and the
// creation.
Result<void> create_file(const fs::path& target, std::string_view bytes, Durability durability) {
  return write_beside(target, bytes, durability, Existing::Keep);
}

ReadHandle& ReadHandle::operator=(ReadHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadHandle::~ReadHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ReadHandle> open_regular(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error::fail(Error::io_errno(path, errno));
  auto give_up = [&](int err) {
    ::close(fd);
    return error::fail(Error::io_errno(path, err));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return give_up(errno);
  if (S_ISDIR(st.st_mode)) return give_up(EISDIR);
  if (!S_ISREG(st.st_mode)) return give_up(EINVAL);
  return ReadHandle(fd, static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> read_file(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return error::fail(std::move(file.error()));
  std::string bytes;
  // The size is only a hint; reading goes on to end of file, so a file that grows or shrinks
  // meanwhile is still handled.
  bytes.reserve(static_cast<std::size_t>(file->size()));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::fail(Error::io_errno(path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace lx_core::files
