// The process from its first instruction to the shell's running event loop.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "quillmere_lib/setup.hpp"
#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

inline constexpr int kContextFailedStatus = 101;
inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;
inline constexpr std::string_view kAutomationFlag = "--automation";

using ContextBuilder = std::function<shell::AppContext(std::span<const shell::EmbeddedFile>)>;

// The seams the rest of the application plugs into; empty members take the
// application's own (application.hpp).
struct StartOptions {
  ContextBuilder build_context;  // default: shell::build_context
  shell::Dispatcher dispatcher;  // default: Application::dispatcher
  shell::SchemeHandler photo;    // default: Application::photo
  // default: Application::build_state
  std::function<std::expected<void, std::string>(const shell::Handle&, const SetupPaths&)> build_state;
};

// Returns the process's exit status. Reads one option: --automation lets
// WebKitWebDriver drive the window (tests only).
int run(int argc, char** argv);
int run(int argc, char** argv, StartOptions options);

// Runs `builder` on a thread of its own with an 8 MiB stack. A fault there
// is reported (developer log, standard error) and answered with 101.
std::expected<shell::AppContext, int> build_context_on_thread(const ContextBuilder& builder,
                                                              std::span<const shell::EmbeddedFile> assets);

// How the data-parallel pool is sized for `available` cores (nullopt: the
// count could not be read, taken as 4): below 3 cores it is left alone,
// otherwise it gets one fewer than there are cores.
struct PoolPlan {
  unsigned cores;
  std::optional<unsigned> workers;
};
PoolPlan plan_pool(std::optional<unsigned> available);

// Sizes the process-wide oneTBB pool by plan_pool and logs the outcome.
void reserve_a_core_for_the_interface(std::optional<unsigned> available);
void reserve_a_core_for_the_interface();

}  // namespace quillmere_lib
