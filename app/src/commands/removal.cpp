#include "quillmere_lib/commands/removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lx_core/catalog.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/trash.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using state::ActiveLibrary;

constexpr std::string_view kTarget = "quillmere_lib::commands";

std::expected<std::shared_ptr<const ActiveLibrary>, std::string> snapshot(const Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return std::unexpected(std::move(app.error()));
  return (*app)->active();
}

// The failure text of one named file: the path, ": " and the description.
std::string file_failure(const fs::path& path, std::string_view why) {
  return lx_core::paths::display(path) + ": " + std::string(why);
}

// Forgets the photos and deletes their derived files; the count forgotten.
lx_core::Result<std::int64_t> forget(const ActiveLibrary& library, std::span<const std::int64_t> ids) {
  if (ids.empty()) return 0;
  auto removed = library.catalog->remove_photos(ids);
  if (!removed) return removed;
  delete_derived_files(library.cache_dir, ids);
  return removed;
}

// Deletes or trashes one stored file. Nothing when it is gone afterwards,
// the failure text otherwise. Only "no such file" counts as gone: the trash
// never falls back to deleting, and a file that cannot be examined is left.
std::optional<std::string> delete_file(const fs::path& path, bool to_trash) {
  if (!to_trash) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return file_failure(path, std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return file_failure(path, std::strerror(errno));
  }
  // A folder in a photo's place is not a photo's file (unlink would refuse it too).
  if (S_ISDIR(st.st_mode)) return file_failure(path, std::strerror(EISDIR));
  if (auto trashed = trash::move_to_trash(path); !trashed) return file_failure(path, trashed.error());
  return std::nullopt;
}

bool gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<fs::path> set_paths(const lx_core::model::Photo& photo) {
  std::vector<fs::path> out;
  if (photo.raw_path) out.emplace_back(*photo.raw_path);
  if (photo.jpeg_path) out.emplace_back(*photo.jpeg_path);
  return out;
}

Reply count_reply(std::int64_t n) { return Answer{lx_core::json::Value(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)))}; }

}  // namespace

void delete_derived_files(const fs::path& cache_dir, std::span<const std::int64_t> ids) {
  for (const std::int64_t id : ids) {
    for (const fs::path& file : lx_core::pipeline::cache_paths(cache_dir, id)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
}

Reply remove_photos(Call& call) {
  auto library = snapshot(call);
  if (!library) return refuse(library.error());
  auto ids = call.arg<std::vector<std::int64_t>>("ids");
  if (!ids) return refuse(ids.error());
  auto removed = forget(**library, *ids);
  if (!removed) return refuse(err(removed.error()));
  return count_reply(*removed);
}

Reply remove_folder(Call& call) {
  auto library = snapshot(call);
  if (!library) return refuse(library.error());
  // An empty path would hold every photo of the library and a relative one
  // none: neither names a folder the photographer chose.
  auto path = call.path("path", "folder");
  if (!path) return refuse(path.error());
  auto with_subfolders = call.arg<bool>("withSubfolders");
  if (!with_subfolders) return refuse(with_subfolders.error());
  const ActiveLibrary& lib = **library;
  const fs::path& folder = *path;

  auto photos = lib.catalog->list_photo_files();
  if (!photos) return refuse(err(photos.error()));
  std::vector<std::int64_t> chosen;
  for (const auto& p : *photos) {
    const std::optional<std::string>& file = p.jpeg_path ? p.jpeg_path : p.raw_path;
    if (!file) continue;
    const std::optional<fs::path> in = lx_core::paths::parent(fs::path(*file));
    if (!in) continue;
    if (*with_subfolders ? lx_core::paths::starts_with(*in, folder) : lx_core::paths::equal(*in, folder))
      chosen.push_back(p.id);
  }
  // The folder stops being a source whether or not its photos go with it.
  if (auto forgotten = lib.pipeline->forget_source(folder); !forgotten) return refuse(err(forgotten.error()));
  auto removed = forget(lib, chosen);
  if (!removed) return refuse(err(removed.error()));
  return count_reply(*removed);
}

Reply delete_photos_from_disk(Call& call) {
  auto library = snapshot(call);
  if (!library) return refuse(library.error());
  auto ids = call.arg<std::vector<std::int64_t>>("ids");
  if (!ids) return refuse(ids.error());
  const ActiveLibrary& lib = **library;
  const bool to_trash = lx_core::settings::AppSettings::load().delete_to_trash;

  std::vector<std::int64_t> dealt_with;
  std::vector<std::string> failures;
  for (const std::int64_t id : *ids) {
    auto photo = lib.catalog->get_photo(id);
    if (!photo) {
      // The files of the photos before this one are gone already: those
      // photos leave the library before the error is answered.
      if (auto removed = forget(lib, dealt_with); !removed)
        lx_core::log::warn(kTarget, "could not forget the photos whose files were deleted: {}",
                           removed.error().to_string());
      return refuse(err(photo.error()));
    }
    if (!*photo) continue;
    const std::vector<fs::path> paths = set_paths(**photo);
    bool failed = false;
    for (const fs::path& p : paths) {
      if (auto failure = delete_file(p, to_trash)) {
        failures.push_back(std::move(*failure));
        failed = true;
      }
    }
    // Forgotten only when every file it names is really gone.
    if (!failed && std::all_of(paths.begin(), paths.end(), gone)) dealt_with.push_back(id);
  }
  auto removed = forget(lib, dealt_with);
  if (!removed) return refuse(err(removed.error()));
  if (failures.empty()) return count_reply(*removed);
  std::string joined;
  for (const std::string& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return refuse(fmt::format("{} deleted; {} could not be: {}", *removed, failures.size(), joined));
}

Reply removal_preview(Call& call) {
  auto library = snapshot(call);
  if (!library) return refuse(library.error());
  auto ids = call.arg<std::vector<std::int64_t>>("ids");
  if (!ids) return refuse(ids.error());
  RemovalPreview preview;
  for (const std::int64_t id : *ids) {
    auto photo = (*library)->catalog->get_photo(id);
    if (!photo) return refuse(err(photo.error()));
    if (!*photo) continue;
    ++preview.photos;
    for (const fs::path& p : set_paths(**photo)) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      ++preview.files;
      preview.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return json_reply(preview);
}

}  // namespace quillmere_lib::commands
