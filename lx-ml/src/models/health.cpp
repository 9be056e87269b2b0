// What became of the last load of each model file. See "load outcomes" in
// lx_ml/models.hpp.
//
// Design note. One process-wide table, keyed by the file's path as the
// loader was given it (lexically normalised), holds a failure with the
// file's size and modification time when it failed; a later load that
// works removes the entry, and a file whose size or time has changed since
// reads as unknown, so a file put right is never reported broken from
// memory. The table only grows with the model files the program knows;
// its lock is held for one lookup or one change.
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "lx_ml::models";

// A file as it stood: its size and modification time.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type time{};
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const fs::file_time_type time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return Stamp{size, time};
}

struct Failure {
  Stamp stamp;
  std::string reason;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, Failure> failures;
};

Table& table() {
  static Table t;
  return t;
}

std::string key_of(const fs::path& file) { return file.lexically_normal().native(); }

}  // namespace

void note_load(const fs::path& file, const std::string* failure) {
  Table& t = table();
  if (!failure) {
    std::lock_guard lock(t.mutex);
    t.failures.erase(key_of(file));
    return;
  }
  // A file that is not there is missing, not broken: its loader says so.
  const std::optional<Stamp> stamp = stamp_of(file);
  if (!stamp) return;
  lx_core::log::warn(kTarget, "model file {} is there but does not load: {}", lx_core::text::utf8_lossy(file.native()),
                     *failure);
  std::lock_guard lock(t.mutex);
  t.failures.insert_or_assign(key_of(file), Failure{*stamp, *failure});
}

std::optional<std::string> load_failure(const fs::path& file) {
  const std::optional<Stamp> stamp = stamp_of(file);
  if (!stamp) return std::nullopt;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.failures.find(key_of(file));
    if (it != t.failures.end() && it->second.stamp == *stamp) return it->second.reason;
  }
  if (stamp->size == 0) return std::string(kEmptyModelFile);
  return std::nullopt;
}

}  // namespace lx_ml::models
