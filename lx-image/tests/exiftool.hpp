// ExifTool as the referee of written metadata: what another program reads
// back from a file, as ExifTool's JSON ("-j -G1 -n": every tag under its
// family-1 group, numbers as numbers). Tests skip when it is not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/json.hpp"

namespace lx_image::test {

inline constexpr const char* kExiftool = "/usr/bin/exiftool";

inline bool have_exiftool() { return ::access(kExiftool, X_OK) == 0; }

// What ExifTool prints on its standard output for `options` and `files`;
// empty when it cannot be run.
inline std::string exiftool_output(std::vector<const char*> options, const std::vector<std::filesystem::path>& files) {
  int out[2];
  if (files.empty() || ::pipe(out) != 0) return {};
  std::vector<const char*> argv{kExiftool};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const auto& f : files) argv.push_back(f.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(kExiftool, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// The tags of each file, in the order given, one JSON object per file
// ({"XMP-dc:Subject": [...], ...}); empty when ExifTool cannot be run or
// does not answer one object per file.
inline std::vector<lx_core::json::Value> exiftool_tags(const std::vector<std::filesystem::path>& files) {
  const std::string text = exiftool_output({"-q", "-j", "-G1", "-n", "-struct"}, files);
  auto parsed = lx_core::json::parse(text);
  if (!parsed) return {};
  const lx_core::json::Value::Array* list = parsed->if_array();
  if (list == nullptr || list->size() != files.size()) return {};
  for (const auto& v : *list)
    if (!v.if_object()) return {};
  return *list;
}

inline std::optional<lx_core::json::Value> exiftool_tags(const std::filesystem::path& file) {
  auto all = exiftool_tags(std::vector<std::filesystem::path>{file});
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Every warning ExifTool gives when it reads and validates `file`, one per
// line as it words them ("[minor] IFD0 tag 0x0100 ImageWidth is not allowed
// in JPEG").
inline std::vector<std::string> exiftool_warnings(const std::filesystem::path& file) {
  const std::string text = exiftool_output({"-q", "-a", "-s3", "-validate", "-warning"}, {file});
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = text.substr(from, nl - from);
    // The summary line of -validate ("OK", "3 Warnings (all minor)") is not a warning.
    if (!line.empty() && line != "OK" && !(line[0] >= '0' && line[0] <= '9')) out.push_back(std::move(line));
  }
  return out;
}

// A tag's value as compact JSON text ("" when absent), for comparisons.
inline std::string tag_text(const lx_core::json::Value& tags, std::string_view key) {
  const lx_core::json::Value* v = tags.find(key);
  return v ? lx_core::json::json_text(*v) : std::string();
}

// Every tag of a family-1 group whose name starts with `group` ("GPS").
inline std::vector<std::string> tags_in(const lx_core::json::Value& tags, std::string_view group) {
  std::vector<std::string> out;
  if (const auto* o = tags.if_object())
    for (const auto& m : *o)
      if (m.key.starts_with(std::string(group) + ":")) out.push_back(m.key);
  return out;
}

}  // namespace lx_image::test
