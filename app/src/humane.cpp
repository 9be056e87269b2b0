#include "quillmere_lib/humane.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace quillmere_lib::humane {
namespace {

// One recognised cause: the phrases that betray it (compared without regard
// to ASCII case) and its sentence, with and without the path of the file
// that failed.
struct Cause {
  std::array<std::string_view, 3> phrases;
  std::string_view with_path;  // "{}" is the path
  std::string_view without_path;
};

// Order matters where phrases overlap: the read-only catalogue comes before
// the read-only disk, the full catalogue ("database or disk is full") is a
// full disk.
constexpr std::array kCauses{
    Cause{{"no space left on device", "disk quota exceeded", "database or disk is full"},
          "The disk holding {} is full. Free some space and try again.",
          "The disk is full. Free some space and try again."},
    Cause{{"attempt to write a readonly database", "", ""},
          "The library's catalogue is read-only, so the change could not be saved.",
          "The library's catalogue is read-only, so the change could not be saved."},
    Cause{{"read-only file system", "", ""},
          "The disk holding {} is read-only, so nothing can be saved there.",
          "The disk is read-only, so nothing can be saved there."},
    Cause{{"database is locked", "database table is locked", "database is busy"},
          "The library's catalogue is busy with other work. Wait a moment and try again.",
          "The library's catalogue is busy with other work. Wait a moment and try again."},
    Cause{{"database disk image is malformed", "file is not a database", "malformed database schema"},
          "The library's catalogue is damaged and cannot be read.",
          "The library's catalogue is damaged and cannot be read."},
    Cause{{"disk i/o error", "input/output error", ""},
          "The disk could not read or write {}. It may have been disconnected, or it may be failing.",
          "The disk could not be read or written. It may have been disconnected, or it may be failing."},
    Cause{{"too many open files", "", ""},
          "Too many files are open at once. Close some programs or restart Quillmere, then try again.",
          "Too many files are open at once. Close some programs or restart Quillmere, then try again."},
    Cause{{"no such file or directory", "", ""},
          "{} could not be found. It may have been moved, renamed or deleted, or its disk is not connected.",
          "A file or folder could not be found. It may have been moved, renamed or deleted, or its disk is not "
          "connected."},
    Cause{{"permission denied", "operation not permitted", ""},
          "Quillmere is not allowed to use {}. Check the permissions of the file and its folder.",
          "Quillmere was not allowed to use a file or folder. Check its permissions."},
    Cause{{"is a directory", "", ""},
          "{} is a folder, where a file was expected.",
          "A folder was found where a file was expected."},
};

bool contains_nocase(std::string_view text, std::string_view phrase) {
  if (phrase.empty() || phrase.size() > text.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + phrase.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < phrase.size() && lower(text[i + k]) == phrase[k]) ++k;
    if (k == phrase.size()) return true;
  }
  return false;
}

// "io error on {path}: {cause}" is how every library shows an operating-
// system failure. The cause is the system's text, which holds no ": ", so
// the last ": " separates it from a path that may hold one. Only the cause
// is searched: a folder named "database is locked" is not a locked database.
struct Split {
  std::optional<std::string_view> path;
  std::string_view cause;
};

Split split(std::string_view raw) {
  constexpr std::string_view kIo = "io error on ";
  if (raw.starts_with(kIo)) {
    const std::size_t colon = raw.rfind(": ");
    if (colon != std::string_view::npos && colon >= kIo.size()) {
      const std::string_view path = raw.substr(kIo.size(), colon - kIo.size());
      if (!path.empty()) return {path, raw.substr(colon + 2)};
    }
  }
  return {std::nullopt, raw};
}

}  // namespace

std::string humanise(std::string_view raw) {
  if (raw == "job cancelled") return "Cancelled.";
  const Split parts = split(raw);
  for (const Cause& cause : kCauses) {
    for (std::string_view phrase : cause.phrases) {
      if (!contains_nocase(parts.cause, phrase)) continue;
      if (parts.path && cause.with_path.find("{}") != std::string_view::npos)
        return fmt::format(fmt::runtime(cause.with_path), *parts.path);
      return std::string(parts.path ? cause.with_path : cause.without_path);
    }
  }
  return std::string(raw);
}

}  // namespace quillmere_lib::humane
