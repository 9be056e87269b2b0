// The process's logger: two layers on the core logging facade, each with its
// own per-target filter.
//   console - every record its filter lets through, one line on standard
//             output (UTC time, level, target, message), coloured unless
//             NO_COLOR is set to a non-empty value;
//   devlog  - every record its filter lets through into the developer log.
// QUILLMERE_LOG replaces a layer's default filter when it parses; each layer
// parses it on its own and keeps its default otherwise.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/log.hpp"

namespace quillmere_lib::logging {

inline constexpr const char* kFilterVariable = "QUILLMERE_LOG";

// LibRaw reports through this target when its warnings are bridged in; it
// takes the place of the RAW decoder's own module paths in the defaults.
inline constexpr std::string_view kRawDecoderTarget = "libraw";

// "info,quillmere=debug,lx_core=debug,libraw=error"
lx_core::log::Filter console_default();
// "info,quillmere=debug,lx_core=debug,lx_ml=debug,lx_image=debug,libraw=warn"
lx_core::log::Filter devlog_default();

// The filter a layer uses: `variable` parsed when present and valid,
// `fallback` otherwise.
lx_core::log::Filter filter_from(const char* variable, lx_core::log::Filter fallback);

// Colours are on unless NO_COLOR holds non-empty UTF-8 text.
bool colours_from(const char* no_color);

// One console line, without the line break:
// "2025-01-02T03:04:05.678901Z  INFO quillmere_lib: text".
std::string console_line(const lx_core::log::Record& record, std::chrono::system_clock::time_point at, bool colours);

class Logger final : public lx_core::log::Subscriber {
 public:
  Logger(lx_core::log::Filter console, lx_core::log::Filter devlog, bool colours, std::FILE* out = stdout);

  bool enabled(lx_core::log::Level level, std::string_view target) const noexcept override;
  void on_record(const lx_core::log::Record& record) noexcept override;

 private:
  lx_core::log::Filter console_;
  lx_core::log::Filter devlog_;
  bool colours_;
  std::FILE* out_;
  std::mutex out_mutex_;
};

// Builds the logger from the environment and installs it process-wide, then
// bridges GLib's log (GTK, WebKit) into it. Once per process: a second call
// is a programming error and throws.
void install();

}  // namespace quillmere_lib::logging
