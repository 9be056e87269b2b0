/*
 * Holds the most recent log records in memory so that they can be read back. Layer::on_record
 * passes each record to push, which numbers and times it and appends it to RING; since copies out
 * the records above a given number. The functions here take the ring's mutex before they touch its
 * records. Text separately joins a message and its fields into one line.
 */
#include "quillmere_lib/devlog.hpp"

namespace quillmere_lib::devlog {

std::atomic<std::uint64_t> NEXT{1};
Start START;
Ring RING;

std::chrono::steady_clock::time_point Start::get() {
  std::call_once(once_, [this] { origin_ = std::chrono::steady_clock::now(); });
  return origin_;
}

void push(std::string_view level, std::string_view target, std::string message) noexcept {
  // Numbering starts at 1, so since(0) returns every record still held.
  const std::uint64_t seq = NEXT.fetch_add(1, std::memory_order_relaxed);
  const auto origin = START.get();
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t at_ms =
      now < origin ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
  try {
    // Built before the lock is taken, so copying the target holds up no other thread.
    Record record{seq, at_ms, level, std::string(target), std::move(message)};
    std::lock_guard lock(RING.mutex);
    if (RING.records.size() >= kCapacity) RING.records.pop_front();
    RING.records.push_back(std::move(record));
  } catch (...) {
    // Out of memory: the record is lost, the caller goes on.
  }
}

std::vector<Record> since(std::uint64_t after) {
  std::lock_guard lock(RING.mutex);
  std::vector<Record> out;
  for (const Record& r : RING.records)
    if (r.seq > after) out.push_back(r);
  return out;
}

void clear() {
  std::lock_guard lock(RING.mutex);
  // NEXT runs on, so a number read before the clear still works as the argument of since.
  RING.records.clear();
}

void Text::append_field(std::string_view name, std::string_view value) {
  if (!fields_.empty()) fields_ += ' ';
  fields_ += name;
  fields_ += '=';
  fields_ += value;
}

void Text::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message_.assign(value);
  } else {
    append_field(name, value);
  }
}

void Text::record_debug(std::string_view name, std::string_view rendering) {
  if (name != "message") {
    append_field(name, rendering);
    return;
  }
  // A text given in its debug form arrives quoted; one outer pair goes.
  if (rendering.size() >= 2 && rendering.front() == '"' && rendering.back() == '"')
    rendering = rendering.substr(1, rendering.size() - 2);
  message_.assign(rendering);
}

// Message "saved" with field id=7 gives "saved id=7"; with either part empty, the other comes
// without a space.
std::string Text::finish() && {
  if (fields_.empty()) return std::move(message_);
  if (message_.empty()) return std::move(fields_);
  return message_ + ' ' + fields_;
}

void Layer::on_record(const lx_core::log::Record& record) noexcept {
  try {
    push(lx_core::log::level_name(record.level), record.target, std::string(record.message));
  } catch (...) {
  }
}

}  // namespace quillmere_lib::devlog
