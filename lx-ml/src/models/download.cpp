// One manifest entry fetched into a folder, and the model download job.
//
// States of a model file: absent; a partial file "<stem>.part" while an
// attempt writes it; the final name once its digest matched (a rename, so a
// loader never sees half a file). A partial file is removed after a digest
// mismatch and after a cancellation; after a transport, write or rename
// failure it stays and the next attempt truncates it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lx_ml::models";
constexpr std::string_view kCancelled = "cancelled";

// One lock per partial file in the process: two downloads of one file
// would write the same partial file.
std::shared_ptr<std::mutex> lock_for(const fs::path& partial) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(partial, ec).lexically_normal();
  if (ec) key = partial;
  std::lock_guard guard(mutex);
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  std::weak_ptr<std::mutex>& slot = locks[key];
  std::shared_ptr<std::mutex> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An open partial file; closed (and, unless kept, removed) when it goes.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  Result<void> open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(Error::io_errno(path_, errno));
    return {};
  }

  Result<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io_errno(path_, errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushed before the rename: a crash must not leave an empty or short
  // file under the model's final name, which would then count as present.
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0) return {};
    if (::fsync(fd) != 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(Error::io_errno(path_, e));
    }
    if (::close(fd) != 0) return std::unexpected(Error::io_errno(path_, errno));
    return {};
  }

  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::remove(path_, ec);  // a failure to remove is ignored
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Hashes and writes the pieces of one attempt on a thread of its own,
// beside the transfer, so that receiving (decryption included) and hashing
// with writing overlap instead of adding up. Pieces are copied into a few
// reused buffers; push waits while all of them are queued. The first write
// error stops the writer and is answered by the next push and by finish.
class Writer {
 public:
  static constexpr std::size_t kDepth = 32;

  Writer(PartialFile& file, net::Sha256& digest, std::function<void(std::uint64_t)> wrote)
      : file_(file), digest_(digest), wrote_(std::move(wrote)), thread_([this] { work(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<void> push(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return failed_ || queue_.size() < kDepth; });
      if (failed_) return std::unexpected(*failed_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buffer.assign(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(buffer));
    }
    changed_.notify_all();
    return {};
  }

  // Waits until everything pushed is written; the first write error.
  Result<void> finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || (queue_.empty() && !busy_); });
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() || failed_) {
        if (stop_) return;
        queue_.clear();
        continue;
      }
      std::vector<std::uint8_t> piece = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      digest_.update(piece);
      auto written = file_.write(piece);
      if (written) wrote_(piece.size());
      lock.lock();
      busy_ = false;
      if (!written) failed_ = std::move(written.error());
      spare_.push_back(std::move(piece));
      changed_.notify_all();
    }
  }

  PartialFile& file_;
  net::Sha256& digest_;
  std::function<void(std::uint64_t)> wrote_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::optional<Error> failed_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// One address. Answers the destination, or the attempt's error.
Result<fs::path> attempt(const ModelEntry& entry, const std::string& url, const fs::path& destination,
                         const Progress& progress, const DownloadOptions& options) {
  PartialFile partial(partial_path(destination));
  net::Sha256 digest;
  std::uint64_t total = entry.size_bytes;
  std::uint64_t done = 0;

  net::Options net = options.net;
  // A body far beyond its expected size is not the model.
  if (entry.size_bytes > 0) net.max_body_bytes = entry.size_bytes * 2;

  // `total` is set before the first piece is pushed, so the writer reads
  // it after the queue's lock has handed the piece over.
  std::optional<Writer> writer;
  net::Sink sink;
  sink.on_head = [&](const net::Head& head) -> Result<void> {
    if (head.length) total = *head.length;
    if (auto opened = partial.open(); !opened) return opened;
    writer.emplace(partial, digest, [&](std::uint64_t n) {
      done += n;
      if (progress) progress(done, total);
    });
    return {};
  };
  sink.on_chunk = [&](std::span<const std::uint8_t> bytes) -> Result<void> { return writer->push(bytes); };
  sink.cancelled = options.cancelled;

  auto fetched = net::fetch(net::Request{url, {}, std::nullopt}, net, sink);
  if (fetched && writer) {
    if (auto finished = writer->finish(); !finished) return std::unexpected(std::move(finished.error()));
  }
  writer.reset();
  // A cancel that came while the last pieces were still being written (the
  // body may all have arrived by then) still means the model is not wanted.
  if (fetched && options.cancelled && options.cancelled()) {
    partial.remove();
    return std::unexpected(Error::message(std::string(kCancelled)));
  }
  if (!fetched) {
    if (options.cancelled && options.cancelled()) {
      partial.remove();
      return std::unexpected(Error::message(std::string(kCancelled)));
    }
    if (fetched.error().stopped) return std::unexpected(std::move(*fetched.error().stopped));
    return std::unexpected(Error::download(std::move(fetched.error().text)));
  }
  if (auto c = partial.close(); !c) return std::unexpected(std::move(c.error()));
  const std::string got = digest.finish_hex();
  if (!entry.sha256.empty() && !same_ignoring_case(entry.sha256, got)) {
    partial.remove();
    return std::unexpected(Error::checksum(entry.name));
  }
  std::error_code ec;
  fs::rename(partial.path(), destination, ec);
  if (ec) return std::unexpected(Error::io(destination, ec));
  return destination;
}

}  // namespace

fs::path partial_path(const fs::path& destination) {
  fs::path partial = destination;
  partial.replace_extension("part");
  return partial;
}

Result<fs::path> download_one(const ModelEntry& entry, const fs::path& folder, const Progress& progress,
                              const DownloadOptions& options) {
  // Nothing may be written outside the folder, and a digest that cannot be
  // compared would silently accept anything.
  if (!is_plain_file_name(entry.file)) {
    return std::unexpected(Error::download(fmt::format("{} names the file \"{}\", which is not a plain file name",
                                                       entry.name, lx_core::text::utf8_lossy(entry.file))));
  }
  if (!is_digest(entry.sha256)) {
    return std::unexpected(Error::download(
        fmt::format("{} has the digest \"{}\", which is not 64 hexadecimal characters", entry.name,
                    lx_core::text::utf8_lossy(entry.sha256))));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(folder, ec));

  const fs::path destination = folder / entry.file;
  const std::shared_ptr<std::mutex> lock = lock_for(partial_path(destination));
  std::lock_guard one_at_a_time(*lock);
  if (file_exists(destination)) return destination;
  if (entry.urls.empty()) {
    return std::unexpected(
        Error::download(fmt::format("{} has no download url; generate it with the tools/ scripts", entry.name)));
  }

  Error last = Error::download(fmt::format("no urls for {}", entry.name));
  for (const std::string& url : entry.urls) {
    auto got = attempt(entry, url, destination, progress, options);
    if (got) return got;
    if (options.cancelled && options.cancelled()) return std::unexpected(Error::message(std::string(kCancelled)));
    lx_core::log::warn(kTarget, "download of {} from {} failed: {}", entry.name, url, got.error().to_string());
    last = std::move(got.error());
  }
  return std::unexpected(std::move(last));
}

lx_core::json::Value progress_payload(std::string_view model, std::uint64_t done, std::uint64_t total) {
  lx_core::json::Value payload;
  payload.set("done", done);
  payload.set("model", model);
  payload.set("total", total);
  return payload;
}

lx_core::Result<void> run_model_download(const Manifest& manifest, const ModelRoots& roots, const net::Options& net,
                                         const lx_core::jobs::JobCtx& ctx, const Emit& emit) {
  DownloadOptions options;
  options.net = net;
  options.cancelled = [&ctx] { return ctx.is_cancelled(); };
  for (const ModelEntry& entry : manifest.models) {
    if (ctx.is_cancelled()) return std::unexpected(lx_core::Error::cancelled());
    if (entry.urls.empty() || roots.find_file(entry.file)) continue;
    auto got = download_one(
        entry, roots.user(),
        [&](std::uint64_t done, std::uint64_t total) {
          if (!emit) return;
          try {
            emit(kProgressEvent, progress_payload(entry.name, done, total));
          } catch (...) {
            // The page may be gone; the download goes on.
          }
        },
        options);
    if (!got) {
      if (ctx.is_cancelled()) return std::unexpected(lx_core::Error::cancelled());
      return std::unexpected(lx_core::Error::message(got.error().to_string()));
    }
  }
  return {};
}

}  // namespace lx_ml::models
