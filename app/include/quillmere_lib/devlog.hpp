// The developer log: the last 600 log records of the process, kept in memory
// so the page can show them (the dev_log and dev_log_clear commands).
//
// Design note. Three process-wide statics:
//   NEXT  - the next sequence number, starting at 1; only ever incremented,
//           never reset (a clear leaves it alone, so numbers keep rising);
//   START - the monotonic origin of at_ms, fixed by the first push;
//   RING  - a mutex around the kept records, oldest first, at most 600.
// The sequence number is taken before the ring's lock, so records pushed at
// the same moment by two threads may enter the ring out of number order;
// within one thread ring order and number order agree. The lock is held only
// to drop the oldest record and append one, or while a reader copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/log.hpp"

namespace quillmere_lib::devlog {

inline constexpr std::size_t kCapacity = 600;

struct Record {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string_view level;  // "trace", "debug", "info", "warn" or "error" (static text)
  std::string target;      // "panic" for records of the panic hook
  std::string message;
};

struct Ring {
  std::mutex mutex;
  std::deque<Record> records;
};

// The origin of at_ms: set by whichever push comes first.
class Start {
 public:
  std::chrono::steady_clock::time_point get();

 private:
  std::once_flag once_;
  std::chrono::steady_clock::time_point origin_{};
};

extern std::atomic<std::uint64_t> NEXT;
extern Start START;
extern Ring RING;

// Appends one record; drops the oldest when the ring is full. Never fails
// (a record that cannot be allocated is lost).
void push(std::string_view level, std::string_view target, std::string message) noexcept;

// Copies of every record whose seq is greater than `after`, in ring order.
std::vector<Record> since(std::uint64_t after);
// Removes every record; NEXT is left alone.
void clear();

// Renders one event's fields into a message: "message" replaces the message
// buffer, every other field is appended to the field text as name=value.
class Text {
 public:
  void record_str(std::string_view name, std::string_view value);
  // `rendering` is the value's debug form (numbers and booleans as written,
  // texts quoted).
  void record_debug(std::string_view name, std::string_view rendering);
  std::string finish() &&;

 private:
  void append_field(std::string_view name, std::string_view value);
  std::string message_;
  std::string fields_;
};

// The developer-log layer: every record its filter lets through becomes one
// ring record. Stateless; the filter lives with the logger that owns it.
class Layer {
 public:
  static void on_record(const lx_core::log::Record& record) noexcept;
};

}  // namespace quillmere_lib::devlog
