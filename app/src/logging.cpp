/*
 * Routes log records to two places, the console and the in-memory devlog, each with its own
 * filter. install builds the Logger from environment variables, registers it as the subscriber and
 * points GLib's log writer at glib_writer, which feeds GLib's records into the same stream.
 * on_record then applies each filter separately, writing a formatted line to the output and
 * passing the record on to devlog::Layer.
 */
#include "quillmere_lib/logging.hpp"

#include <ctime>
#include <stdexcept>

#include <glib.h>

#include "lx_core/text.hpp"
#include "quillmere_lib/devlog.hpp"

namespace quillmere_lib::logging {
namespace {

using lx_core::log::Filter;
using lx_core::log::Level;

// Meant for filters written in this code: a parse failure there is a programming mistake, so it
// throws instead of falling back as filter_from does.
Filter must_parse(std::string_view directives) {
  auto f = Filter::parse(directives);
  if (!f) throw std::logic_error("built-in log filter does not parse: " + f.error());
  return *std::move(f);
}

// Each label is five characters wide, so the targets after it line up.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

Level glib_level(GLogLevelFlags flags) {
  // Tested from the most severe down, because flags is a bit mask that can carry further bits such
  // as the fatal flag.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

// GTK, GLib and WebKit log through GLib; their records become ours under
// the target "glib::<domain>", so both layers and their filters see them.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    // GLib gives a negative length for a null-terminated string; otherwise the value may lack a
    // terminator and its length must be used.
    if (fields[i].length >= 0) {
      const std::string_view value(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    } else if (fields[i].value) {
      const std::string_view value(static_cast<const char*>(fields[i].value));
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    }
  }
  std::string target = "glib::";
  target += domain;
  lx_core::log::emit(glib_level(flags), target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

Filter console_default() { return must_parse("info,quillmere=debug,lx_core=debug,libraw=error"); }

Filter devlog_default() {
  return must_parse("info,quillmere=debug,lx_core=debug,lx_ml=debug,lx_image=debug,libraw=warn");
}

// variable is the value, not the name, of the environment variable. Unset, non-UTF-8 or unparsable
// text gives the fallback.
Filter filter_from(const char* variable, Filter fallback) {
  if (variable == nullptr) return fallback;
  const std::string_view text(variable);
  if (!lx_core::text::is_utf8(text)) return fallback;
  auto parsed = Filter::parse(text);
  return parsed ? *std::move(parsed) : fallback;
}

bool colours_from(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view text(no_color);
  // An empty value leaves colours on, as if it were unset; "0" or other UTF-8 text turns them off.
  return text.empty() || !lx_core::text::is_utf8(text);
}

std::string console_line(const lx_core::log::Record& record, std::chrono::system_clock::time_point at, bool colours) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // 1,500,000 microseconds split into second 1 and fraction 500000, printed as
  // 1970-01-01T00:00:01.500000Z.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
  if (!colours) return fmt::format("{} {} {}: {}", stamp, level_label(record.level), record.target, record.message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, level_colour(record.level),
                     level_label(record.level), record.target, record.message);
}

Logger::Logger(Filter console, Filter devlog, bool colours, std::FILE* out)
    : console_(std::move(console)), devlog_(std::move(devlog)), colours_(colours), out_(out) {}

bool Logger::enabled(Level level, std::string_view target) const noexcept {
  // One interested destination is enough here; on_record filters again, so the other one does not
  // get the record.
  return console_.allows(level, target) || devlog_.allows(level, target);
}

void Logger::on_record(const lx_core::log::Record& record) noexcept {
  if (console_.allows(record.level, record.target)) {
    try {
      std::string line = console_line(record, std::chrono::system_clock::now(), colours_);
      line += '\n';
      // The line is complete before the lock is taken, and one write under it keeps lines from
      // different threads apart.
      std::lock_guard lock(out_mutex_);
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fflush(out_);
    } catch (...) {
    }
  }
  if (devlog_.allows(record.level, record.target)) devlog::Layer::on_record(record);
}

void install() {
  static std::atomic<bool> installed{false};
  // exchange lets just one caller through, even when two threads arrive together.
  if (installed.exchange(true)) throw std::logic_error("the logger is installed once per process");
  const char* variable = std::getenv(kFilterVariable);
  // One variable drives both filters: a usable value replaces both defaults.
  auto logger = std::make_shared<Logger>(filter_from(variable, console_default()), filter_from(variable, devlog_default()),
                                         colours_from(std::getenv("NO_COLOR")));
  lx_core::log::set_subscriber(std::move(logger));
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

}  // namespace quillmere_lib::logging
