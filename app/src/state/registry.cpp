/*
 * Keeps the list of libraries as a JSON file in the data directory, and names and deletes the
 * folders that go with the entries. One mutex covers each read and write of the file;
 * change_registry holds it from reading to writing, so two changes in this process cannot
 * overwrite one another. A missing list reads as the default one, and an unreadable list is first
 * renamed out of the way. Removing a library takes two separate steps: remove_from_registry drops
 * the entry and retires its id, remove_library_dir deletes the folder.
 */
#include "quillmere_lib/state/registry.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/text.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::Error;
using lx_core::Result;
using lx_core::error::fail;

constexpr std::string_view kTarget = "quillmere_lib::state";
constexpr std::size_t kIdLength = 40;  // characters, not bytes
constexpr int kRemoveAttempts = 5;
constexpr auto kRemovePause = std::chrono::milliseconds(120);

// A local static exists from its first use on, whatever order other statics are initialised in.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Calls `f` with each code point of UTF-8 `s` and its byte span; an ill-
// formed sequence comes as a negative code point.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves `i` on by at least one byte, also over an ill-formed sequence, so the loop ends on any
    // input.
    U8_NEXT(bytes, i, length, c);
    f(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

// A letter or a digit of any script: alphabetic, or a decimal, letter-like
// or other number.
bool is_alnum(UChar32 c) {
  // Ill-formed sequences arrive as negative values and must not reach the property lookups.
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Uses ICU's root locale, so the same name gives the same result whatever the system's language:
// "I" becomes "i" on a Turkish system too. If ICU fails, the text comes back unchanged.
std::string to_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  auto lower = [&](std::string& out) {
    // ICU calls do nothing when the status passed in is already a failure, so the second pass
    // needs it cleared.
    status = U_ZERO_ERROR;
    return ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                static_cast<int32_t>(text.size()), &status);
  };
  // Lower-casing rarely grows text; the second pass covers the cases that do.
  std::string out(text.size() + 16, '\0');
  int32_t n = lower(out);
  // On overflow `n` is the length needed. Seventeen letters "İ" take 34 bytes, so the buffer has
  // 50, but each grows from 2 to 3 bytes and the result needs 51.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    n = lower(out);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}


// Moves an unreadable registry out of the way so that no later write can
// replace it; the photographer (or support) can still recover the list.
void keep_aside(const fs::path& file, const std::string& why) {
  // A clock set before 1970 gives 0 here; the name only has to be unused.
  const std::int64_t secs = now_seconds().value_or(0);
  fs::path aside = file;
  aside += fmt::format(".unreadable-{}", secs);
  // Renaming onto an existing file could replace an earlier rescued list, so a free name is sought
  // first: .unreadable-100, then .unreadable-100-2, and so on. symlink_status makes a dangling
  // link count as taken too.
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = file;
    aside += fmt::format(".unreadable-{}-{}", secs, n);
  }
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    lx_core::log::warn(kTarget, "the library list {} could not be read ({}) nor kept aside ({}); the default list is used",
                       file.string(), why, ec.message());
  } else {
    lx_core::log::warn(kTarget, "the library list {} could not be read ({}); it is kept as {} and the default list is used",
                       file.string(), why, aside.string());
  }
}

// The caller must hold registry_mutex(). This returns a usable list in each case, and reading a
// default does not write it to disk.
Registry read_unlocked(const fs::path& data_dir) {
  const fs::path file = data_dir / kRegistryFile;
  std::error_code ec;
  // The link itself is looked at, so a link to a missing target is not taken for a first start; it
  // fails to read below and is kept aside.
  const fs::file_status st = fs::symlink_status(file, ec);
  if (st.type() == fs::file_type::not_found) return default_registry();
  auto text = lx_core::files::read_file(file);
  if (!text) {
    keep_aside(file, text.error().to_string());
    return default_registry();
  }
  auto registry = json::from_text<Registry>(*text);
  if (!registry) {
    keep_aside(file, registry.error().to_string());
    return default_registry();
  }
  return std::move(*registry);
}

// The caller must hold registry_mutex().
Result<void> write_unlocked(const fs::path& data_dir, const Registry& registry) {
  auto text = json::to_text(registry, json::Writer::Style::Pretty);
  if (!text) return fail(Error(text.error()));
  text->push_back('\n');
  // The list lives in the data directory that start-up made and checked; a
  // vanished one is an error to report, not a folder to make again here.
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return fail(Error::io_errno(data_dir / kRegistryFile, ENOENT));
  return lx_core::files::replace_file(data_dir / kRegistryFile, *text, lx_core::files::Durability::Kept);
}

}  // namespace

// The pointer leads into `libraries`, so adding or removing entries makes it invalid. Null means
// no entry has this id.
const LibraryInfo* Registry::find(std::string_view id) const noexcept {
  for (const LibraryInfo& l : libraries)
    if (l.id == id) return &l;
  return nullptr;
}

LibraryInfo* Registry::find(std::string_view id) noexcept {
  for (LibraryInfo& l : libraries)
    if (l.id == id) return &l;
  return nullptr;
}

Registry default_registry() {
  return Registry{"default", {LibraryInfo{"default", "Default", false, std::nullopt}}, {}};
}

Registry read_registry(const fs::path& data_dir) {
  std::lock_guard lock(registry_mutex());
  return read_unlocked(data_dir);
}

Result<void> write_registry(const fs::path& data_dir, const Registry& registry) {
  std::lock_guard lock(registry_mutex());
  return write_unlocked(data_dir, registry);
}

// The callback runs with the mutex held, and the mutex is not recursive, so it must not call
// read_registry, write_registry or change_registry. If it fails, nothing is written and its
// changes are dropped with the local copy; on success the returned list is the one just written.
Result<Registry> change_registry(const fs::path& data_dir, const std::function<Result<void>(Registry&)>& change) {
  std::lock_guard lock(registry_mutex());
  Registry registry = read_unlocked(data_dir);
  if (auto r = change(registry); !r) return fail(std::move(r.error()));
  if (auto w = write_unlocked(data_dir, registry); !w) return fail(std::move(w.error()));
  return registry;
}

std::string trim_name(std::string_view name) { return std::string(lx_core::text::trim(name)); }

// Lower-cases the trimmed name, turns each character that is neither letter nor digit into a dash,
// and strips dashes from both ends. "Été 2024!" becomes "été-2024", and "a & b" becomes "a---b"
// because inner dashes are not merged. A name of signs alone leaves nothing and gives "library".
std::string id_base(std::string_view name) {
  const std::string lower = to_lower(lx_core::text::utf8_lossy(trim_name(name)));
  // One string per character, so the length limit below cannot cut through a multi-byte character.
  std::vector<std::string> chars;
  each_code_point(lower, [&](UChar32 c, std::string_view bytes) {
    chars.emplace_back(is_alnum(c) ? std::string(bytes) : std::string("-"));
  });
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && chars[first] == "-") ++first;
  while (last > first && chars[last - 1] == "-") --last;
  last = std::min(last, first + kIdLength);
  std::string id;
  for (std::size_t i = first; i < last; ++i) id += chars[i];
  return id.empty() ? std::string("library") : id;
}

// An id is taken if an entry has it, if it was retired, or if something with that name lies in the
// libraries folder. With "trip" and "trip-2" taken, "Trip" gets "trip-3". The answer holds only
// while the list stands still, which is why add_to_registry calls this inside change_registry.
std::string derive_library_id(std::string_view name, const Registry& registry, const fs::path& data_dir) {
  const std::string base = id_base(name);
  const fs::path libraries = data_dir / kLibrariesFolder;
  auto taken = [&](const std::string& id) {
    if (registry.find(id)) return true;
    for (const std::string& r : registry.retired)
      if (r == id) return true;
    std::error_code ec;
    // Only a definite "not found" frees the name; a path whose status cannot be read counts as
    // taken.
    return fs::symlink_status(libraries / id, ec).type() != fs::file_type::not_found;
  };
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

// Accepts lower-case letters, digits and dashes of valid UTF-8. Dots and slashes are refused, so
// an accepted id is a single folder name and cannot lead out of the libraries folder: "trip-2"
// passes, while "Trip", "a/b" and ".." do not.
bool is_safe_library_id(std::string_view id) noexcept {
  if (id.empty() || !lx_core::text::is_utf8(id)) return false;
  bool safe = true;
  each_code_point(id, [&](UChar32 c, std::string_view) {
    // This ends only the callback for one character; each_code_point cannot stop early, so a
    // refusal is remembered in `safe`.
    if (c == '-') return;
    if (!is_alnum(c) || u_tolower(c) != c) safe = false;
  });
  return safe;
}

Result<fs::path> library_dir(const fs::path& data_dir, std::string_view id) {
  if (!is_safe_library_id(id)) return fail(Error::message(fmt::format("library id '{}' cannot name a folder", id)));
  return data_dir / kLibrariesFolder / std::string(id);
}

std::optional<std::int64_t> now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

namespace {

// Counts code points, not bytes: "é" as one code point counts once although it takes two bytes.
Result<void> check_name_length(std::string_view trimmed) {
  std::size_t chars = 0;
  each_code_point(trimmed, [&](UChar32, std::string_view) { ++chars; });
  if (chars > kMaxLibraryNameChars)
    return fail(Error::message(fmt::format("a library name can have at most {} characters", kMaxLibraryNameChars)));
  return {};
}

}  // namespace

Result<LibraryInfo> add_to_registry(const fs::path& data_dir, std::string_view name, bool temporary) {
  if (auto r = check_name_length(trim_name(name)); !r) return fail(std::move(r.error()));
  LibraryInfo added;
  auto written = change_registry(data_dir, [&](Registry& registry) -> Result<void> {
    // The id is derived from the list just read under the lock, so two adds at once cannot get the
    // same one. `added` is handed out only if the write succeeds.
    added = LibraryInfo{derive_library_id(name, registry, data_dir), trim_name(name), temporary, now_seconds()};
    registry.libraries.push_back(added);
    return {};
  });
  if (!written) return fail(std::move(written.error()));
  return added;
}

// Only the name and the temporary mark change. The id stays, and with it the library's folder.
Result<LibraryInfo> rename_in_registry(const fs::path& data_dir, std::string_view id, std::string_view name) {
  const std::string trimmed = trim_name(name);
  if (trimmed.empty()) return fail(Error::message("a library needs a name"));
  if (auto r = check_name_length(trimmed); !r) return fail(std::move(r.error()));
  LibraryInfo renamed;
  auto written = change_registry(data_dir, [&](Registry& registry) -> Result<void> {
    LibraryInfo* entry = registry.find(id);
    if (!entry) return fail(Error::message(fmt::format("no library '{}'", lx_core::text::excerpt(id))));
    entry->name = trimmed;
    // A name given by hand means the photographer keeps this library; as a
    // temporary one the next quick edit would delete it.
    entry->temporary = false;
    renamed = *entry;
    return {};
  });
  if (!written) return fail(std::move(written.error()));
  return renamed;
}

Result<Registry> remove_from_registry(const fs::path& data_dir, std::string_view id) {
  return change_registry(data_dir, [&](Registry& registry) -> Result<void> {
    if (!registry.find(id)) return fail(Error::message(fmt::format("no library '{}'", lx_core::text::excerpt(id))));
    // Refusing the last entry keeps this function from leaving an empty list.
    if (registry.libraries.size() == 1)
      return fail(Error::message("this is the only library - make another one first"));
    std::erase_if(registry.libraries, [&](const LibraryInfo& l) { return l.id == id; });
    // The retired id keeps derive_library_id from giving it to a new library, which could
    // otherwise pick up files or references left by the old one. The search avoids listing it
    // twice.
    if (std::find(registry.retired.begin(), registry.retired.end(), id) == registry.retired.end())
      registry.retired.emplace_back(id);
    return {};
  });
}

// Meant to follow the removal from the list, as the warnings say. The id goes through library_dir
// first, so one that is no plain folder name deletes nothing. A folder that is already gone counts
// as success, because remove_all reports no error for it.
bool remove_library_dir(const fs::path& data_dir, std::string_view id) {
  auto dir = library_dir(data_dir, id);
  if (!dir) {
    lx_core::log::warn(kTarget, "removed library '{}' from the list, but its files were left alone: {}", id,
                       dir.error().to_string());
    return false;
  }
  std::error_code ec;
  // Up to five tries with a pause of 120 ms between them, so a folder that stays busy holds the
  // caller for about 480 ms beyond the deletions themselves.
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    ec.clear();
    fs::remove_all(*dir, ec);  // a link in the folder's place goes, its target stays
    if (!ec) return true;
    if (attempt < kRemoveAttempts) std::this_thread::sleep_for(kRemovePause);
  }
  lx_core::log::warn(kTarget, "removed library '{}' from the list, but its files are still at {}: {}", id,
                     dir->string(), ec.message());
  return false;
}

}  // namespace quillmere_lib::state
