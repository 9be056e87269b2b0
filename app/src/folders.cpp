/*
 * Reads one directory level for browsing: the subfolders by name, a count of the photos, the
 * parent and the starting points. roots gets the starting points from GLib and passes them through
 * roots_from, which drops missing folders and duplicates. list takes such a set and uses it to
 * decide where going up ends.
 */
#include "quillmere_lib/folders.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <glib.h>

#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/library.hpp"

namespace quillmere_lib::folders {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be read
  // does not.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_photo_name(std::string_view name) {
  const std::optional<std::string_view> ext = lx_core::paths::split_name(name).extension;
  if (!ext || !lx_core::text::is_utf8(*ext)) return false;
  std::string lower(*ext);
  // Only ASCII letters are folded, whatever the locale: "JPG" is looked up as "jpg".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(commands::kSupportedExtensions.begin(), commands::kSupportedExtensions.end(), lower) !=
         commands::kSupportedExtensions.end();
}

std::optional<fs::path> glib_dir(const char* dir) {
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

}  // namespace

std::vector<FolderEntry> roots_from(const std::optional<fs::path>& pictures, const std::optional<fs::path>& home) {
  std::vector<FolderEntry> out;
  std::vector<fs::path> taken;
  auto add = [&](std::string name, const std::optional<fs::path>& dir) {
    if (!dir || !is_folder(*dir)) return;
    // When both names lead to the same path, the first keeps it: Pictures equal to Home gives a
    // single Pictures entry.
    for (const fs::path& t : taken)
      if (lx_core::paths::equal(t, *dir)) return;
    taken.push_back(*dir);
    out.push_back({std::move(name), lx_core::paths::display(*dir)});
  };
  add("Pictures", pictures);
  add("Home", home);
  return out;
}

std::vector<FolderEntry> roots() {
  return roots_from(glib_dir(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)), glib_dir(g_get_home_dir()));
}

std::expected<FolderListing, std::string> list(const fs::path& folder, const std::vector<FolderEntry>& roots) {
  const std::string shown = lx_core::paths::display(folder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(shown + ": " + ec.message());
  FolderListing listing;
  listing.path = shown;
  std::vector<std::pair<std::string, FolderEntry>> found;  // sort key, entry
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = lx_core::paths::display(entry.filename());
    if (name.starts_with('.')) continue;
    // Tested before the name, so a folder called "trip.jpg" is listed as a folder and not counted
    // as a photo.
    if (is_folder(entry)) {
      found.push_back({lx_core::text::to_lower(name), FolderEntry{name, lx_core::paths::display(entry)}});
    } else if (is_photo_name(entry.filename().native())) {
      ++listing.photos;
    }
  }
  // The keys are lower case, so "alps" comes before "Berlin"; names with equal keys stay in the
  // order read.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, entry] : found) listing.folders.push_back(std::move(entry));

  const bool is_root = std::any_of(roots.begin(), roots.end(), [&](const FolderEntry& r) {
    return lx_core::paths::equal(fs::path(r.path), folder);
  });
  // A root gets no parent, which stops upward browsing there.
  if (!is_root) {
    if (auto up = lx_core::paths::parent(folder); up && !up->empty()) listing.parent = lx_core::paths::display(*up);
  }
  listing.roots = roots;
  return listing;
}

}  // namespace quillmere_lib::folders
