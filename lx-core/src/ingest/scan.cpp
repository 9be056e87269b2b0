// The folder walk and the pairing of RAW, JPEG and TIFF files by pair key.
//
// The walk is depth first, each folder's entries in the order the operating
// system lists them, a folder's contents right after the folder itself. A
// folder's listing is read whole and its handle closed before descending,
// so a deep tree never holds more than one directory handle open.
#include "lx_core/ingest/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"

namespace lx_core::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 13> kRawExtensions = {"cr2", "cr3", "nef", "nrw", "arw", "raf", "orf",
                                                             "rw2", "pef", "dng", "srw", "iiq", "3fr"};
constexpr std::array<std::string_view, 2> kJpegExtensions = {"jpg", "jpeg"};
constexpr std::array<std::string_view, 2> kTiffExtensions = {"tif", "tiff"};

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The lower-cased extension of `file`; nothing when the name has none that
// counts or it is empty.
std::optional<std::string> lower_extension(const fs::path& file) {
  const auto name = paths::file_name(file);
  if (!name) return std::nullopt;
  const auto parts = paths::split_name(*name);
  if (!parts.extension || parts.extension->empty()) return std::nullopt;
  return text::to_lower(text::utf8_lossy(*parts.extension));
}

std::optional<FileClass> class_of(std::string_view lower_ext) {
  if (contains(kRawExtensions, lower_ext)) return FileClass::Raw;
  if (contains(kJpegExtensions, lower_ext)) return FileClass::Jpeg;
  if (contains(kTiffExtensions, lower_ext)) return FileClass::Tiff;
  return std::nullopt;
}

// The walker's failure: the path it concerns (when it has one) and errno.
struct WalkError {
  std::optional<fs::path> path;
  int errnum = 0;
  bool cancelled = false;

  std::string text() const {
    const std::string system = std::generic_category().message(errnum);
    if (!path) return system;
    return fmt::format("IO error for operation on {}: {}", paths::display(*path), system);
  }
};

enum class EntryType { File, Folder, Other };

struct Entry {
  std::string name;
  unsigned char d_type;
};

// Lists one folder whole, without "." and "..".
std::expected<std::vector<Entry>, WalkError> list_folder(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(WalkError{dir, errno});
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(WalkError{dir, err});
  return entries;
}

// The entry's own type; a link is Other whatever it points to.
std::expected<EntryType, WalkError> type_of(const fs::path& path, unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Folder;
    case DT_UNKNOWN: break;  // some file systems do not say: ask
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(WalkError{path, errno});
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  return EntryType::Other;
}

// The regular files under `root`, in walk order; `cancelled`, when set, is
// asked before each entry.
std::expected<std::vector<fs::path>, WalkError> walk(const fs::path& root,
                                                     const std::function<bool()>& cancelled = {}) {
  std::vector<fs::path> files;
  struct stat st {};
  // The root itself is followed when it is a link.
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(WalkError{root, errno});
  if (S_ISREG(st.st_mode)) {
    files.push_back(root);
    return files;
  }
  if (!S_ISDIR(st.st_mode)) return files;

  struct Frame {
    fs::path dir;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto listing = list_folder(root);
  if (!listing) return std::unexpected(listing.error());
  stack.push_back({root, std::move(*listing), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (cancelled && cancelled()) return std::unexpected(WalkError{std::nullopt, 0, true});
    const Entry& e = top.entries[top.next++];
    fs::path child = top.dir / e.name;
    const auto type = type_of(child, e.d_type);
    if (!type) return std::unexpected(type.error());
    if (*type == EntryType::File) {
      files.push_back(std::move(child));
    } else if (*type == EntryType::Folder) {
      auto sub = list_folder(child);
      if (!sub) return std::unexpected(sub.error());
      stack.push_back({std::move(child), std::move(*sub), 0});  // invalidates `top`
    }
  }
  return files;
}

}  // namespace

std::optional<FileClass> classify(const fs::path& file) {
  const auto ext = lower_extension(file);
  if (!ext) return std::nullopt;
  return class_of(*ext);
}

namespace {

// The folder part of every key of a file in `file`'s folder, up to and
// including its last "/".
std::string key_folder(const fs::path& file) {
  std::string folder;
  if (const auto parent = paths::parent(file)) folder = paths::display(paths::join(paths::components(*parent)));
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string pair_key(const fs::path& file) {
  std::string key = key_folder(file);
  if (const auto name = paths::file_name(file)) {
    key += text::to_lower(text::utf8_lossy(paths::split_name(*name).stem));
  }
  return key;
}

std::string pair_key_moved(std::string_view key, const fs::path& file) {
  const std::size_t slash = key.rfind('/');
  return key_folder(file) + std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

Result<std::vector<PendingPhoto>> scan_and_pair(const fs::path& root) {
  auto files = walk(root);
  if (!files) return fail(Error::message(fmt::format("scan {}: {}", paths::display(root), files.error().text())));
  return pair_files(*files);
}

Result<std::vector<fs::path>> walk_files(const fs::path& root, const std::function<bool()>& cancelled) {
  auto files = walk(root, cancelled);
  if (!files && files.error().cancelled) return fail(Error::cancelled());
  if (!files) return fail(Error::message(fmt::format("scan {}: {}", paths::display(root), files.error().text())));
  return std::move(*files);
}

std::vector<PendingPhoto> pair_files(std::span<const fs::path> files) {
  std::map<std::string, PendingPhoto> photos;  // std::string orders bytes as unsigned: UTF-8 order
  struct HeldTiff {
    const fs::path* path;
    std::string extension;
  };
  std::vector<HeldTiff> tiffs;

  for (const fs::path& file : files) {
    auto ext = lower_extension(file);
    if (!ext) continue;
    const auto cls = class_of(*ext);
    if (!cls) continue;
    if (*cls == FileClass::Tiff) {
      tiffs.push_back({&file, std::move(*ext)});
      continue;
    }
    std::string key = pair_key(file);
    auto [it, inserted] = photos.try_emplace(key);
    if (inserted) it->second.pair_key = std::move(key);
    auto& slot = *cls == FileClass::Raw ? it->second.raw_path : it->second.jpeg_path;
    if (!slot) slot = file;  // the first met holds the slot
  }

  for (const HeldTiff& tiff : tiffs) {
    std::string key = pair_key(*tiff.path);
    auto it = photos.find(key);
    if (it == photos.end()) {
      photos.emplace(key, PendingPhoto{key, std::nullopt, *tiff.path});
    } else if (!it->second.jpeg_path) {
      it->second.jpeg_path = *tiff.path;
    } else {
      std::string own = key + "." + tiff.extension;
      if (!photos.contains(own)) photos.emplace(own, PendingPhoto{own, std::nullopt, *tiff.path});
    }
  }

  std::vector<PendingPhoto> out;
  out.reserve(photos.size());
  for (auto& [key, photo] : photos) out.push_back(std::move(photo));
  return out;
}

}  // namespace lx_core::ingest
