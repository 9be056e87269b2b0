// The logging facade every module logs through.
//
// A record has a level, a target (the module path of the code that logs,
// such as "lx_core::pipeline") and a message. One process-wide subscriber
// receives them; the application installs its console and developer-log
// layers at start-up, tests install a Capture. A record that the subscriber
// does not want is never formatted: log() asks enabled() first.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lx_core::log {

// Most verbose first, so "let through up to Debug" is `level >= Debug`
// reading severities upwards: Trace < Debug < Info < Warn < Error.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Cheap: called before any formatting.
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void on_record(const Record& record) noexcept = 0;
};

// Per-target level filters: "info,lx_core=debug,rawler::decoders=error".
// The bare level is the default for every target; "prefix=level" applies to
// targets beginning with the prefix, the longest matching prefix winning.
// "off" lets nothing through.
class Filter {
 public:
  // Lets everything up to `default_level` through.
  explicit Filter(Level default_level = Level::Info) : default_(default_level) {}

  static std::expected<Filter, std::string> parse(std::string_view directives);

  bool allows(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through; nullopt when off.
  std::optional<Level> most_verbose() const noexcept;

 private:
  struct Directive {
    std::string prefix;
    std::optional<Level> level;  // nullopt: off
  };
  std::optional<Level> default_;
  std::vector<Directive> directives_;  // longest prefix first
};

// Installs the process-wide subscriber (nullptr: drop everything) and
// returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> subscriber();

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}

// Keeps every record its filter lets through, for tests.
class Capture final : public Subscriber {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };

  explicit Capture(Filter filter = Filter(Level::Trace)) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const noexcept override { return filter_.allows(level, target); }
  void on_record(const Record& record) noexcept override;

  std::vector<Entry> entries() const;
  // True when some record has this level and target and a message containing `text`.
  bool contains(Level level, std::string_view target, std::string_view text) const;
  void clear();

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a Capture for the life of a scope (a test) and puts the previous
// subscriber back afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter(Level::Trace));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  Capture& operator*() const { return *capture_; }
  Capture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace lx_core::log
