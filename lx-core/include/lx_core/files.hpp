// Whole-file replacement, the one way files are written.
//
// The new contents go to a hidden temporary file beside the target (same
// folder, so the rename stays on one file system; its name fits in 255
// bytes whatever the target's) and the temporary is renamed over the target: a reader, or a crash at any point, sees the old
// file or the new one, never a mix. A failure removes the temporary and
// leaves the old file as it was. Missing folders are made. A process killed
// mid-write leaves its temporary: sweep_temporaries removes those of
// processes that have ended, and the first write of a later process into a
// folder sweeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/error.hpp"

namespace lx_core::files {

enum class Durability : std::uint8_t {
  // Derived files (previews, maps) can always be made again: no flush.
  Derived,
  // Files that hold the photographer's choices (settings, the library
  // list): flushed to the disk with their folder, and keeping the target's
  // permission bits.
  Kept,
};

// `write` fills the temporary file at the path it is given (an encoder that
// writes files itself). Errors of the replacement name `target`; an error of
// `write` is passed on as it is.
Result<void> replace_file(const std::filesystem::path& target,
                          const std::function<Result<void>(const std::filesystem::path& temporary)>& write,
                          Durability durability = Durability::Derived);

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          Durability durability = Durability::Derived);

inline Result<void> replace_file(const std::filesystem::path& target, std::span<const std::byte> bytes,
                                 Durability durability = Durability::Derived) {
  return replace_file(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      durability);
}

// replace_file that never replaces: the finished temporary is moved into
// place by a rename that refuses an existing name (a hard link where the
// file system has no such rename). A name already taken, by a file, a
// folder or a link, fails with EEXIST naming `target`; the temporary is
// removed on every failure.
Result<void> create_file(const std::filesystem::path& target, std::string_view bytes,
                         Durability durability = Durability::Derived);

// Writes all of `bytes` to the open file `fd`, again after an interrupted
// or short write: 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// A hidden name beside `target` that no other writer uses at the same
// moment (".{name}.{pid}-{n}.tmp"), for a file written in pieces and then
// moved into place; one its process leaves behind is swept like the others.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Renames `from` to `to` unless something (a file, a folder, a link) is
// already called `to`: renameat2 with RENAME_NOREPLACE, or, for a file on a
// file system that does not offer it, link and unlink. Answers 0 or the
// errno of the failure (EEXIST for a name already taken).
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes from `folder` the temporaries that writes of processes no longer
// running left there: only names of the hidden pattern this writer gives
// (".{name}.{pid}-{n}.tmp" with a process that has ended), never a living
// process's temporary, never any other file, never a folder. A folder is
// swept once per process (again by nothing, this one included). Answers how
// many were removed; a folder that cannot be listed has none.
std::size_t sweep_temporaries(const std::filesystem::path& folder);

// A regular file open for reading: its descriptor, closed with the handle,
// and its size when it was opened.
class ReadHandle {
 public:
  ReadHandle(ReadHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  ReadHandle& operator=(ReadHandle&& other) noexcept;
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  friend Result<ReadHandle> open_regular(const std::filesystem::path& path);
  ReadHandle(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading when it is a regular file. A missing file is an
// Io error with ENOENT; a folder is refused with EISDIR and a pipe or device
// with EINVAL. The file is opened without blocking, so a named pipe in a
// file's place cannot hang the caller. Every reader of files goes through
// here (whole files below, positioned reads of headers, memory maps).
Result<ReadHandle> open_regular(const std::filesystem::path& path);

// The whole of a regular file, refused as open_regular refuses.
Result<std::string> read_file(const std::filesystem::path& path);

namespace testing {

// Points in a byte write at which a test can make it fail (or stop the
// process) to prove that nothing is lost.
enum class WriteStep { Opened, HalfWritten, Written, Synced };

// Called at each step; a non-zero errno fails the write there as if the
// system call had failed with it. Process-wide; empty means none.
using WriteProbe = std::function<int(WriteStep)>;
void set_write_probe(WriteProbe probe);

// Asked before each move_without_replacing with the path being moved; a
// non-zero errno fails that move as if the system call had. Process-wide;
// empty means none.
using MoveProbe = std::function<int(const std::filesystem::path& from)>;
void set_move_probe(MoveProbe probe);

}  // namespace testing
}  // namespace lx_core::files
