// Start-up, in this order (nothing may be reordered):
//  1-2  environment workarounds that only work while the process is alone:
//       they return their outcome, as nothing can be logged yet;
//  3    logging; 4 the start-up line; 5 the fault hook; 6 the findings of 1-2;
//  7    the display check (exit 78 without a graphical session);
//  9    the data-parallel pool, whose workers are the first other threads;
//  10-12 the shell: its options, the context built on its own 8 MiB thread,
//       and the event loop on this thread.
// The environment is written only in steps 1, 2 and 7.
#include "quillmere_lib/run.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <tbb/global_control.h>

#include "lx_core/log.hpp"
#include "lx_core/product.hpp"
#include "lx_core/system.hpp"
#include "quillmere_lib/application.hpp"
#include "quillmere_lib/logging.hpp"
#include "quillmere_lib/panic.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/version.hpp"

namespace quillmere_lib {
namespace {

constexpr std::string_view kPoolName = "oneTBB";

struct ContextJob {
  const ContextBuilder* builder;
  std::span<const shell::EmbeddedFile> assets;
  std::optional<shell::AppContext> context;
  bool faulted = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context = (*job->builder)(job->assets);
  } catch (...) {
    job->faulted = true;
    panic::report(std::current_exception(), "app-context");
  }
  return nullptr;
}

}  // namespace

PoolPlan plan_pool(std::optional<unsigned> available) {
  const unsigned cores = available.value_or(4);
  if (cores < 3) return {cores, std::nullopt};
  return {cores, cores - 1};
}

void reserve_a_core_for_the_interface(std::optional<unsigned> available) {
  static std::unique_ptr<tbb::global_control> pool;
  const PoolPlan plan = plan_pool(available);
  if (!plan.workers) return;
  if (pool) {
    lx_core::log::warn("quillmere_lib", "could not size the {} pool ({}); it has every core", kPoolName,
                       "it was sized already");
    return;
  }
  try {
    // oneTBB counts the thread that waits for the work among its threads:
    // a limit of cores − 1 leaves one core to the interface.
    pool = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *plan.workers);
  } catch (const std::exception& e) {
    lx_core::log::warn("quillmere_lib", "could not size the {} pool ({}); it has every core", kPoolName, e.what());
    return;
  }
  lx_core::log::info("quillmere_lib", "{}: {} of {} cores, one left for the interface", kPoolName, *plan.workers,
                     plan.cores);
}

void reserve_a_core_for_the_interface() { reserve_a_core_for_the_interface(lx_core::system::available_parallelism()); }

std::expected<shell::AppContext, int> build_context_on_thread(const ContextBuilder& builder,
                                                              std::span<const shell::EmbeddedFile> assets) {
  ContextJob job{&builder, assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.faulted || !job.context) {
    std::fputs("creating the generated application context panicked\n", stderr);
    std::fflush(stderr);
    return std::unexpected(kContextFailedStatus);
  }
  return std::move(*job.context);
}

int run(int argc, char** argv) { return run(argc, argv, StartOptions{}); }

int run(int argc, char** argv, StartOptions options) {
  try {
    const std::span<char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    const std::string_view preload_reason = preflight::prefer_host_wayland(args);
    const preflight::DmabufOutcome dmabuf = preflight::webkit_dmabuf();
    preflight::page_heap();
    logging::install();
    if (lx_core::log::enabled(lx_core::log::Level::Info, "quillmere_lib"))
      lx_core::log::info("quillmere_lib", "{} {} on {} {}, data at {}", kProductName, kVersion, "linux", "x86_64",
                         data_dir().string());
    panic::install_hook();
    preflight::record_early_findings(dmabuf, preload_reason);
    preflight::session::check();
    lx_core::product::migrate_former_data_dir();
    reserve_a_core_for_the_interface();

    shell::Shell shell;
    // The seams not given take the application: its dispatcher, its image
    // service and its state, built by the set-up step.
    const auto application = Application::make(shell.handle());
    shell::ShellOptions shell_options;
    for (char* a : args)
      if (a && kAutomationFlag == a) shell_options.automation = true;
    if (shell_options.automation) {
      if (const char* delay = std::getenv("QUILLMERE_AUTOMATION_STATE_DELAY_MS"))
        application->delay_registration(std::chrono::milliseconds(std::strtoul(delay, nullptr, 10)));
    }
    shell_options.plugins = {"dialog"};
    shell_options.schemes.emplace_back("photo", options.photo ? options.photo : application->photo());
    SetupOptions setup_options;
    setup_options.build_state = options.build_state;
    if (!setup_options.build_state)
      setup_options.build_state = [application](const shell::Handle& app, const SetupPaths& paths) {
        return application->build_state(app, paths);
      };
    shell_options.setup = [setup_options](const shell::Handle& app) { setup_step(app, setup_options); };
    shell_options.dispatcher = options.dispatcher ? options.dispatcher : application->dispatcher();

    const ContextBuilder builder = options.build_context ? options.build_context : ContextBuilder(shell::build_context);
    auto context = build_context_on_thread(builder, shell::embedded_files());
    if (!context) return context.error();

    auto status = shell.run(std::move(*context), std::move(shell_options));
    // GDK_BACKEND, DISPLAY or WAYLAND_DISPLAY promised a session that no
    // backend could open: the same ending as no session at all, saying
    // which display was tried.
    if (!status && status.error() == shell::kCannotOpenDisplay)
      return preflight::session::report_unopenable_display();
    if (!status) panic::fatal("error while running Quillmere: " + status.error());
    return *status;
  } catch (...) {
    panic::report(std::current_exception(), "main");
    return kContextFailedStatus;
  }
}

}  // namespace quillmere_lib
