// Faults that end a thread's work: an exception that escapes it, or
// std::terminate. Every such fault is copied into the developer log (level
// "error", target "panic") and reported on standard error.
//
// `fatal` is this program's way to stop on a broken invariant: it throws a
// Panic that carries where it was raised, so the report can name the place.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmere_lib::panic {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// "panicked at file:line:column:\n<message>". The place is unknown for
// exceptions that are not a Panic; a payload that is not an exception
// leaves only the place.
std::string describe(const std::exception_ptr& fault);

// Copies the fault into the developer log, then writes the standard report
// ("thread '<name>' panicked at ...") to standard error. Does not end
// anything: what follows is the caller's decision.
void report(const std::exception_ptr& fault, std::string_view thread_name) noexcept;

// Installs the terminate handler that reports the escaping exception the
// same way before the previous handler (the runtime's, which prints and
// aborts) runs. Once per process, before any other thread exists.
void install_hook();

}  // namespace quillmere_lib::panic
