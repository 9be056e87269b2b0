/*
 * Routes log records to one process-wide subscriber and decides by level and target prefix which
 * of them count. A filter is parsed from text such as `warn,net=debug`, and its directives are
 * sorted by prefix length so that the first match is the most specific. Emitting loads the current
 * subscriber and passes the record straight on without consulting a filter, so callers are
 * expected to ask enabled() first. The capture types store records in memory and swap themselves
 * in for the length of a scope. The subscriber slot is atomic and the captured entries are guarded
 * by a mutex, so both can be used from several threads.
 */
#include "lx_core/log.hpp"

#include <algorithm>

namespace lx_core::log {
namespace {

// A function-local static is built on first use, so logging from another file's static initialiser
// finds it ready.
std::atomic<std::shared_ptr<Subscriber>>& global() {
  static std::atomic<std::shared_ptr<Subscriber>> g;
  return g;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A level word or "off"; `level` is empty for "off".
struct LevelWord {
  std::optional<Level> level;
};

// Two levels of absence: nullopt means the text is no level word at all, while a LevelWord without
// a level means "off".
std::optional<LevelWord> parse_level_or_off(std::string_view text) {
  if (text == "off" || text == "OFF") return LevelWord{};
  if (auto l = parse_level(text)) return LevelWord{*l};
  return std::nullopt;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

// Ignores ASCII case and accepts "warning" for "warn"; it does not trim, so the caller must.
std::optional<Level> parse_level(std::string_view text) noexcept {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  f.default_.reset();  // targets no directive names are off unless a bare level says otherwise
  bool saw_default = false;
  std::size_t start = 0;
  for (;;) {
    // With no comma left, find gives npos and min turns it into the end of the text, which also
    // ends the loop below.
    const std::size_t comma = std::min(directives.find(',', start), directives.size());
    const std::string_view item = trim(directives.substr(start, comma - start));
    // Empty items are skipped, so stray commas as in `info,,net=debug` do no harm.
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto word = parse_level_or_off(item)) {
          // A later bare level replaces an earlier one, and a bare `off` leaves the default empty.
          f.default_ = word->level;
          saw_default = true;
        } else {
          // A bare target lets everything through for it.
          f.directives_.push_back({std::string(item), Level::Trace});
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto word = parse_level_or_off(trim(item.substr(eq + 1)));
        // One bad directive rejects the whole filter; `=debug` and `net=loud` both end here.
        if (target.empty() || !word)
          return std::unexpected(std::string("invalid filter directive: ") + std::string(item));
        f.directives_.push_back({std::string(target), word->level});
      }
    }
    if (comma == directives.size()) break;
    start = comma + 1;
  }
  // Text that names neither a level nor a target, such as "" or ",", is an error rather than a
  // filter that blocks everything.
  if (!saw_default && f.directives_.empty()) return std::unexpected(std::string("empty filter"));
  // Longest prefix first; among equals, the later directive wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  for (std::size_t i = 0; i + 1 < f.directives_.size();) {
    if (f.directives_[i].prefix == f.directives_[i + 1].prefix) {
      f.directives_.erase(f.directives_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return f;
}

// The first matching directive decides alone, even against a more generous default. With
// `warn,net=debug` a debug record from "net.io" passes and an info record from "ui" does not.
// Matching is by plain text prefix, so "net" also covers "network". A directive set to off has no
// level and refuses.
bool Filter::allows(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.prefix)) return d.level && level >= *d.level;
  }
  return default_ && level >= *default_;
}

// The lowest level that some target could pass, or nullopt if everything is off.
std::optional<Level> Filter::most_verbose() const noexcept {
  std::optional<Level> best = default_;
  for (const Directive& d : directives_)
    if (d.level && (!best || *d.level < *best)) best = d.level;
  return best;
}

// Hands back the subscriber it replaced, so the caller can put it back later.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> s) { return global().exchange(std::move(s)); }

std::shared_ptr<Subscriber> subscriber() { return global().load(); }

bool enabled(Level level, std::string_view target) noexcept {
  const auto s = global().load();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  // The local shared_ptr keeps the subscriber alive during the call even if another thread
  // replaces it meanwhile.
  if (const auto s = global().load()) s->on_record(Record{level, target, message});
}

void Capture::on_record(const Record& record) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // The target and message are copied, as the caller's views need not outlive the call.
    entries_.push_back(Entry{record.level, std::string(record.target), std::string(record.message)});
  } catch (...) {
    // A test subscriber that cannot allocate drops the record.
  }
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Capture::Entry> Capture::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Level and target must match exactly, while `text` may occur anywhere in the message.
bool Capture::contains(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.level == level && e.target == target && e.message.find(text) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// capture_ has to be initialised before previous_, whose initialiser already installs it as the
// subscriber.
ScopedCapture::ScopedCapture(Filter filter)
    : capture_(std::make_shared<Capture>(std::move(filter))), previous_(set_subscriber(capture_)) {}

// Puts back whatever was installed before, so nested captures must end in the reverse order of
// their creation.
ScopedCapture::~ScopedCapture() { set_subscriber(previous_); }

}  // namespace lx_core::log
