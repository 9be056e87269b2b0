// Diagnostics and job-cancel commands: the developer log, the start-up
// findings, what the program is, and stopping a job. Only cancel_job takes
// the application state; the others answer from the start.
#pragma once

#include <string_view>

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// The operating system and processor the program was built for.
#if defined(__linux__)
inline constexpr std::string_view kPlatform = "linux";
#else
inline constexpr std::string_view kPlatform = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// "dev_log" {"after"}: every developer-log record numbered above "after",
// oldest first: {"seq", "at_ms", "level", "target", "message"}.
Reply dev_log(Call& call);
// "dev_log_clear": empties the developer log; numbering goes on.
Reply dev_log_clear(Call& call);
// "system_report": the start-up findings {"id", "severity", "what",
// "hint"}, in the order they were recorded.
Reply system_report(Call& call);
// "about_info": {"name", "version", "platform", "arch"}.
Reply about_info(Call& call);
// "cancel_job" {"jobId"}: asks the job to stop; an unknown or ended id
// changes nothing. Answers at once.
Reply cancel_job(Call& call);

}  // namespace quillmere_lib::commands
