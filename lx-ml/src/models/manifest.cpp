/*
 * Reads the list of downloadable models and finds model files on disk. The built-in list is parsed
 * and checked first, then its url templates are filled in with a download base. File names and
 * digests go through the same two checks that the downloader uses, so an entry is held to one rule
 * in both places. Lookup walks the folders in a fixed order, and a file in an earlier folder hides
 * one of the same name in a later one.
 */
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "builtin_manifest.hpp"
#include "lx_core/json.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBasePlaceholder = "{base}";
constexpr std::string_view kFilePlaceholder = "{file}";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. `what` must not be empty, because an empty string is found
// at every position.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A regular file at `path`, links followed.
bool is_regular(const fs::path& path) {
  // With an error code the query does not throw; a missing or unreadable path simply counts as no
  // file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string shown(const fs::path& path) { return lx_core::text::utf8_lossy(path.native()); }

}  // namespace

// Keeps folder / name directly inside the folder: a slash could lead elsewhere, and a NUL would
// cut the name short in system calls. Dots within a longer name, as in "a..b", are fine.
bool is_plain_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Empty passes because an entry may come without a digest; the downloader then skips the
// comparison. Otherwise both letter cases are accepted.
bool is_digest(std::string_view sha256) noexcept {
  if (sha256.empty()) return true;
  if (sha256.size() != 64) return false;
  for (char c : sha256) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Two lowercase digits per byte, high half first: 0xaf gives 10 and 15, hence "af".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// ------------------------------------------------------------ manifest

std::expected<Manifest, lx_core::json::JsonError> Manifest::parse(std::string_view text) {
  auto manifest = lx_core::json::from_text<Manifest>(text);
  if (!manifest) return manifest;
  // One bad entry rejects the whole manifest, so code holding a parsed one can rely on its names
  // and digests.
  for (const ModelEntry& e : manifest->models) {
    if (!is_plain_file_name(e.file)) {
      return std::unexpected(lx_core::json::JsonError{
          fmt::format("model entry `{}`: file `{}` is not a plain file name", e.name, e.file)});
    }
    if (!is_digest(e.sha256)) {
      return std::unexpected(lx_core::json::JsonError{
          fmt::format("model entry `{}`: sha256 `{}` is not 64 hexadecimal characters", e.name, e.sha256)});
    }
  }
  return manifest;
}

Manifest Manifest::builtin() { return builtin_for(detail::kDownloadBase); }

Manifest Manifest::builtin_for(std::string_view base) {
  auto manifest = parse(detail::kBuiltinManifest);
  if (!manifest) {
    // A constant of the build: a correct build never gets here.
    std::fprintf(stderr, "builtin manifest parses: %s\n", manifest.error().to_string().c_str());
    std::abort();
  }
  return with_base(std::move(*manifest), base);
}

// The first entry wins if a name occurs twice. The pointer refers into `models`, so it is valid
// only while that vector is alive and unchanged; null means no match.
const ModelEntry* Manifest::find(std::string_view name) const {
  for (const ModelEntry& e : models) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Manifest with_base(Manifest manifest, std::string_view base) {
  for (ModelEntry& e : manifest.models) {
    std::vector<std::string> urls;
    for (std::string& url : e.urls) {
      const bool templated = url.find(kBasePlaceholder) != std::string::npos;
      // Without a base a templated url cannot be completed, so it is dropped, while a literal url
      // stays. An entry may end up with no urls, and the download job skips those.
      if (templated && base.empty()) continue;
      // The base goes in first, so a file placeholder inside the base is filled too. With base "b"
      // and file "m.onnx", "{base}/{file}" becomes "b/m.onnx".
      urls.push_back(replace_all(replace_all(std::move(url), kBasePlaceholder, base), kFilePlaceholder, e.file));
    }
    e.urls = std::move(urls);
  }
  return manifest;
}

std::string_view download_base() { return detail::kDownloadBase; }

// Unparsable text, an unknown id, a value that is not a string and a malformed digest all give the
// same empty string.
std::string builtin_addon_digest(std::string_view id) {
  auto tree = lx_core::json::parse(detail::kBuiltinManifest);
  if (!tree) return {};
  const lx_core::json::Value* digests = tree->find("addon_digests");
  const lx_core::json::Value* digest = digests ? digests->find(id) : nullptr;
  const std::string* text = digest ? digest->if_string() : nullptr;
  return text && is_digest(*text) ? *text : std::string();
}

// ------------------------------------------------------------ roots

ModelRoots::ModelRoots(std::optional<fs::path> builtin, fs::path user) : user_(std::move(user)) {
  // A builtin path that is not a folder is dropped here, whereas the user folder is kept
  // unchecked, since a download creates it when needed.
  if (builtin && is_folder(*builtin)) builtin_ = std::move(builtin);
}

// Works on a copy, leaving this object as it was. A path that is not a folder is ignored without
// an error.
ModelRoots ModelRoots::with_extra(std::optional<fs::path> extra) const {
  ModelRoots roots = *this;
  if (extra && is_folder(*extra)) roots.extra_.push_back(std::move(*extra));
  return roots;
}

// Searches builtin, then the extra folders in the order they were added, then the user folder. The
// download job also uses this to skip models already present in any of them.
std::optional<fs::path> ModelRoots::find_file(std::string_view name) const {
  if (!is_plain_file_name(name)) return std::nullopt;
  if (builtin_) {
    fs::path p = *builtin_ / name;
    if (is_regular(p)) return p;
  }
  for (const fs::path& folder : extra_) {
    fs::path p = folder / name;
    if (is_regular(p)) return p;
  }
  fs::path p = user_ / name;
  if (is_regular(p)) return p;
  return std::nullopt;
}

// Looks in the builtin folder alone; a copy in an extra or the user folder does not count.
bool ModelRoots::is_bundled(const ModelEntry& entry) const {
  return builtin_ && is_plain_file_name(entry.file) && is_regular(*builtin_ / entry.file);
}

// Lists the folders in the order find_file searches them, separated by commas, for use in
// messages.
std::string ModelRoots::describe() const {
  std::string out;
  auto add = [&](const fs::path& p) {
    if (!out.empty()) out += ", ";
    out += shown(p);
  };
  if (builtin_) add(*builtin_);
  for (const fs::path& p : extra_) add(p);
  add(user_);
  return out;
}

}  // namespace lx_ml::models
