// Missing files, the relocation check, relocation of a moved folder and
// forgetting a source folder. None runs as a job; each reads the disk on
// the calling thread and writes the catalogue through its atomic calls.
//
// A file counts as present when stat (following links) says regular file;
// anything that cannot be examined counts as gone, never as an error.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "lx_core/catalog.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/pipeline.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourcesKey = "sources";

bool present(const char* file) {
  struct stat st {};
  return ::stat(file, &st) == 0 && S_ISREG(st.st_mode);
}
bool present(const fs::path& file) { return present(file.c_str()); }

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return paths::compare(a, b) < 0; }
};

std::vector<fs::path> stored_files(const catalog::PhotoFiles& p) {
  std::vector<fs::path> out;
  if (p.raw_path) out.emplace_back(*p.raw_path);
  if (p.jpeg_path) out.emplace_back(*p.jpeg_path);
  return out;
}

Result<void> store_sources(catalog::Catalog& catalog, const std::vector<std::string>& texts) {
  auto text = json::to_text(texts);
  if (!text) return error::fail(Error::json(std::move(text.error())));
  return catalog.set_setting(kSourcesKey, *text);
}

// The sub-folders of `source` met on the way down to `folder` that neither
// are it nor hold it: what stays of `source` when `folder` leaves it.
std::vector<fs::path> siblings_on_the_way(const fs::path& source, const fs::path& folder) {
  std::vector<fs::path> out;
  fs::path current = source;
  for (;;) {
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) break;
    bool reached = false;
    std::optional<fs::path> next;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      if (!is_folder(entry)) continue;
      if (paths::equal(entry, folder)) {
        reached = true;
      } else if (paths::starts_with(folder, entry)) {
        next = entry;
      } else {
        out.push_back(entry);
      }
    }
    if (reached || !next) break;
    current = std::move(*next);
  }
  return out;
}

// Where a missing photo is looked for: the deepest source that holds its
// file (what the photographer added, and would move whole), else the
// file's own folder (an empty path for a bare name). paths::starts_with,
// with each source split into components once for every missing photo.
class FolderToLookIn {
 public:
  explicit FolderToLookIn(std::vector<fs::path> sources) : sources_(std::move(sources)) {
    parts_.reserve(sources_.size());
    for (const fs::path& s : sources_) parts_.push_back(paths::components(s));
  }

  fs::path operator()(const fs::path& file) const {
    const auto parts = paths::components(file);
    const fs::path* deepest = nullptr;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const auto& source = parts_[i];
      if (source.size() > parts.size() || !std::equal(source.begin(), source.end(), parts.begin())) continue;
      if (!deepest || source.size() > depth) {
        deepest = &sources_[i];
        depth = source.size();
      }
    }
    if (deepest) return *deepest;
    return paths::parent(file).value_or(fs::path());
  }

 private:
  std::vector<fs::path> sources_;
  std::vector<std::vector<paths::Component>> parts_;
};

}  // namespace

bool any_file_present(const catalog::PhotoFiles& photo) {
  // Straight from the stored texts: the report runs this for every photo
  // of the library, and a path object per file would cost as much as the
  // stat itself.
  return (photo.raw_path && present(photo.raw_path->c_str())) ||
         (photo.jpeg_path && present(photo.jpeg_path->c_str()));
}

Result<MissingFiles> Pipeline::missing() const {
  auto photos = catalog_->list_photo_files();
  if (!photos) return error::fail(std::move(photos.error()));
  std::optional<FolderToLookIn> folder_of;
  MissingFiles out;
  std::map<fs::path, std::uint64_t, PathLess> folders;
  for (const catalog::PhotoFiles& p : *photos) {
    if ((!p.raw_path && !p.jpeg_path) || any_file_present(p)) continue;
    const std::vector<fs::path> files = stored_files(p);
    out.photos.push_back(p.id);
    // Asked for only once something is missing: a library whose files are
    // all there costs no more than their stats.
    if (!folder_of) {
      auto list = sources_of(&*photos);
      if (!list) return error::fail(std::move(list.error()));
      folder_of.emplace(std::move(*list));
    }
    ++folders[(*folder_of)(files.front())];
  }
  for (auto& [path, count] : folders) out.folders.push_back({path, count});
  return out;
}

Result<RelocationCheck> Pipeline::check_relocation(const fs::path& from, const fs::path& to) const {
  auto photos = catalog_->list_photo_files();
  if (!photos) return error::fail(std::move(photos.error()));
  RelocationCheck out;
  for (const catalog::PhotoFiles& p : *photos) {
    bool counted = false;
    for (const auto* stored : {&p.raw_path, &p.jpeg_path}) {
      if (!*stored) continue;
      const std::optional<std::string> moved = catalog::under(**stored, from, to);
      if (!moved) continue;
      if (!counted) {
        ++out.photos;
        counted = true;
      }
      ++(present(fs::path(*moved)) ? out.found : out.missing);
    }
  }
  return out;
}

Result<catalog::Relocated> Pipeline::relocate(const fs::path& from, const fs::path& to) const {
  // The catalogue refuses folders that would rewrite every path, and a move
  // that would leave two photos naming one file, before writing anything.
  auto counts = catalog_->relocate(from, to);
  if (!counts) return counts;
  auto list = sources();
  if (!list) return error::fail(std::move(list.error()));
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const fs::path& source : *list) {
    std::string text = paths::display(source);
    if (auto moved = catalog::under(text, from, to)) text = std::move(*moved);
    texts.push_back(std::move(text));
  }
  if (auto r = store_sources(*catalog_, texts); !r) return error::fail(std::move(r.error()));
  return counts;
}

Result<bool> Pipeline::forget_source(const fs::path& folder) const {
  auto list = sources();
  if (!list) return error::fail(std::move(list.error()));
  std::vector<fs::path> kept;
  bool changed = false;
  // An empty path names no folder; every source would "lie inside" it.
  const bool names_a_folder = !paths::components(folder).empty();
  for (const fs::path& source : *list) {
    if (!names_a_folder) {
      kept.push_back(source);
    } else if (paths::starts_with(source, folder)) {  // the folder itself, or inside it
      changed = true;
    } else if (paths::starts_with(folder, source)) {
      for (fs::path& p : siblings_on_the_way(source, folder)) kept.push_back(std::move(p));
      changed = true;
    } else {
      kept.push_back(source);
    }
  }
  kept = minimal_roots(kept);
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const fs::path& p : kept) texts.push_back(paths::display(p));
  // Written even when nothing changed, so a list only derived from the
  // photos becomes the stored one.
  if (auto r = store_sources(*catalog_, texts); !r) return error::fail(std::move(r.error()));
  return changed;
}

}  // namespace lx_core::pipeline
