/*
 * Keeps the problems found at start-up in one process-wide list and words the longer messages
 * about the display and the data directory. Recording logs a finding and then appends it under the
 * list's mutex; reading takes a copy under the same mutex, so the two may run on different
 * threads. The message builders touch no shared state and record nothing themselves.
 */
#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/preflight.hpp"

namespace quillmere_lib::preflight {

Findings FINDINGS;

std::string_view severity_name(Severity severity) noexcept {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Degraded: return "degraded";
    case Severity::Fatal: return "fatal";
  }
  return "info";
}

void record(Finding finding) noexcept {
  using lx_core::log::Level;
  const Level level = finding.severity == Severity::Fatal      ? Level::Error
                      : finding.severity == Severity::Degraded ? Level::Warn
                                                               : Level::Info;
  // The function is noexcept, so a throw from logging, locking or growing the list would end the
  // process if it left this block.
  try {
    // Logging comes first because the push below moves the finding, text included, into the list.
    lx_core::log::log(level, "quillmere_lib::preflight", "{}", finding.what);
    std::lock_guard lock(FINDINGS.mutex);
    FINDINGS.list.push_back(std::move(finding));
  } catch (...) {
    // Out of memory: the finding is lost, start-up goes on.
  }
}

std::vector<Finding> findings() {
  std::lock_guard lock(FINDINGS.mutex);
  // The copy is made before the lock is released, so the caller can walk it while other threads go
  // on recording.
  return FINDINGS.list;
}

namespace session {
std::string no_display_message() {
  return "Quillmere found no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set, so there is nothing to "
         "open a window on. Over SSH, `ssh -X` forwards a display; on a machine with no desktop session there is "
         "nothing this app can do.";
}

std::string unopenable_display_message(std::optional<std::string_view> display,
                                       std::optional<std::string_view> wayland) {
  std::string given;
  // Adds one variable to the list in brackets. An unset one is skipped, while one set to nothing
  // still shows as "". With both set the text reads: DISPLAY is ":0" and WAYLAND_DISPLAY is
  // "wayland-0".
  const auto name = [&given](std::string_view variable, std::optional<std::string_view> value) {
    if (!value) return;
    if (!given.empty()) given += " and ";
    given += fmt::format("{} is \"{}\"", variable, lx_core::text::excerpt(*value, 100));
  };
  name("DISPLAY", display);
  name("WAYLAND_DISPLAY", wayland);
  return fmt::format(
      "Quillmere could not open a window on the graphical session it was given ({}): its display server refused "
      "the connection, has stopped, or is not one this user may use. Check that the desktop session (or the "
      "`ssh -X` forwarding) is still running, then start Quillmere again.",
      given);
}
}  // namespace session

std::string data_dir_message(const std::filesystem::path& dir, std::string_view detail) {
  return fmt::format(
      "Quillmere cannot use its data directory, so it has nowhere to keep your libraries.\n\n{}\n\nThe directory is "
      "{}. Usually this is a read-only home directory, a full disk, or an XDG_DATA_HOME pointing somewhere that does "
      "not exist.",
      detail, dir.string());
}

}  // namespace quillmere_lib::preflight
