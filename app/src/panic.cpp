/*
 * Turns an uncaught fault into a readable last message before the process ends. install_hook puts
 * on_terminate in place and keeps the handler it replaced; on_terminate then has report write the
 * description to the devlog and to stderr. fatal raises a Panic that carries its source location,
 * which describe prints.
 */
#include "quillmere_lib/panic.hpp"

#include <atomic>
#include <cstdio>
#include <pthread.h>

#include <fmt/format.h>

#include "quillmere_lib/devlog.hpp"

namespace quillmere_lib::panic {
namespace {

std::atomic<std::terminate_handler> g_previous{nullptr};

void on_terminate() noexcept {
  char name[32] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  report(std::current_exception(), name);
  // The earlier handler normally ends the process; abort covers the case where it returns.
  if (auto previous = g_previous.load()) previous();
  std::abort();
}

}  // namespace

void fatal(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

std::string describe(const std::exception_ptr& fault) {
  if (!fault) return "panicked at an unknown place";
  try {
    // Rethrowing is the way to learn the type; Panic goes first since it carries the place.
    std::rethrow_exception(fault);
  } catch (const Panic& p) {
    return fmt::format("panicked at {}:{}:{}:\n{}", p.where().file_name(), p.where().line(), p.where().column(),
                       p.what());
  } catch (const std::exception& e) {
    return fmt::format("panicked at an unknown place:\n{}", e.what());
  } catch (...) {
    return "panicked at an unknown place";
  }
}

void report(const std::exception_ptr& fault, std::string_view thread_name) noexcept {
  try {
    std::string text = describe(fault);
    devlog::push("error", "panic", text);
    const std::string line = fmt::format("thread '{}' {}\n", thread_name, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    std::fputs("a fault happened and could not be described\n", stderr);
  }
}

void install_hook() { g_previous.store(std::set_terminate(on_terminate)); }

}  // namespace quillmere_lib::panic
