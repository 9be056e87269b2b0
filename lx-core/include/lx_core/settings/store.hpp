// The process-wide settings store and the writer of "settings.json".
//
// Design note. A Store holds the settings file's path and the current
// record. Invariants:
// - the file is replaced whole (temporary file in the same folder, flushed,
//   renamed), so a crash leaves either the old or the new file, never half;
// - saves are serialised end to end (key, record, file), so the file always
//   holds the record made current last, never a stale copy;
// - the cloud key is never logged, and its home is the credential store.
//   A key that store has not taken is never dropped without a word:
//   key_home() says where it is for the page to tell the user. A key found
//   in an older file or catalogue row that the store cannot take stays in
//   plain text in the settings file until the store takes it (tried again
//   at every start and every save) or the user removes it; a key typed in
//   that the store refuses lives in memory for this run only;
// - a settings file that cannot be read or parsed is kept aside as
//   "settings.json.bad" before anything else is written in its place.
// States: the process-wide slot is empty until init() fills it, then holds
// the same Store until the process ends; load() before init() gives the
// defaults and save() before init() writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/error.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/credentials.hpp"

namespace lx_core::settings {

// What the store needs of a library's catalogue: its settings rows. Older
// releases kept the application settings there under "app_settings".
class CatalogSettings {
 public:
  virtual ~CatalogSettings() = default;
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Result<void> set_setting(std::string_view key, std::string_view value) = 0;
};

// Adapts any catalogue type with get_setting and set_setting of that shape
// (lx_core::catalog::Catalog). The store uses it only while it is filled.
template <class C>
class CatalogSettingsOf final : public CatalogSettings {
 public:
  explicit CatalogSettingsOf(C& catalog) : catalog_(catalog) {}
  Result<std::optional<std::string>> get_setting(std::string_view key) override {
    return catalog_.get_setting(key);
  }
  Result<void> set_setting(std::string_view key, std::string_view value) override {
    return catalog_.set_setting(key, value);
  }

 private:
  C& catalog_;
};

// The catalogue settings key of the older releases' copy.
inline constexpr std::string_view kCatalogSettingsKey = "app_settings";

// Where the cloud key is kept.
enum class KeyHome : std::uint8_t {
  Protected,     // the credential store has it (or there is no key)
  SettingsFile,  // no credential store took it: in plain text in the file
  ThisRun,       // no credential store took it: in memory until the process ends
};

// "protected", "settings_file", "this_run": the spellings the page reads.
std::string_view key_home_name(KeyHome home) noexcept;

class Store {
 public:
  // Fills a store from the file at `path`: see init(). `catalog` and
  // `credentials` may be null (no library open, no credential store);
  // `catalog` is not kept.
  Store(std::filesystem::path path, CatalogSettings* catalog, std::shared_ptr<CredentialStore> credentials);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // A copy of the current record, cloud key included.
  AppSettings load() const;

  // Where the current cloud key is kept.
  KeyHome key_home() const;

  // Makes `settings` current and rewrites the file. The cloud key: the
  // placeholder keeps the stored key, an empty text removes it, any other
  // text replaces it. A failed file write is returned; the record has been
  // made current all the same.
  Result<void> save(const AppSettings& settings);

  // Applies `change` to a copy of the current record and, when it answers
  // true, makes the copy current and rewrites the file; all of it inside the
  // save serialisation, so no save can slip in between the read and the
  // write. The cloud key is the current one and stays where it is.
  Result<void> update(const std::function<bool(AppSettings&)>& change);

 private:
  void move_found_key(const AppSettings& record, bool from_file, CatalogSettings* from_catalog);
  // Tells the credential store of a changed key; where the key is now.
  KeyHome remember_key(const std::string& key);
  // Writes `settings` with the key when it lives in the file.
  Result<void> write_current(const AppSettings& settings, KeyHome home) const;

  std::filesystem::path path_;
  std::shared_ptr<CredentialStore> credentials_;
  std::mutex save_mutex_;  // taken for the whole of a save, before lock_
  mutable std::shared_mutex lock_;
  AppSettings current_;
  KeyHome key_home_ = KeyHome::Protected;  // guarded by lock_
};

// Fills the process-wide store, once: reads "settings.json" at `path`
// (a file from an older version may hold old watermark defaults, or the
// cloud key, which is moved to `credentials`), falls back to the settings
// an older release kept in `catalog`, then to the defaults. A second call
// changes nothing. Never fails; problems are logged.
void init(const std::filesystem::path& path, CatalogSettings* catalog,
          std::shared_ptr<CredentialStore> credentials = nullptr);

// Whether init() has filled the process-wide store.
bool initialised() noexcept;

// The process-wide store, or null before init().
Store* process_store() noexcept;

// Writes `settings` to `path` as "settings.json" (file_text, the cloud key
// only `with_key`), creating missing parent folders, through a temporary
// file in the same folder that is flushed and renamed into place.
Result<void> write(const std::filesystem::path& path, const AppSettings& settings, bool with_key = false);

}  // namespace lx_core::settings
