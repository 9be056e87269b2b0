#include "lx_core/settings/store.hpp"

#include "lx_core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"

namespace lx_core::settings {
namespace {

constexpr std::string_view kTarget = "lx_core::settings";
constexpr std::string_view kKeyName = "anthropic_api_key";

std::string shown(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }


// Earlier releases defaulted the watermark to 18 % wide with a 3 % margin;
// that pair, and only that exact pair, becomes today's default.
void rewrite_old_watermark(Watermark& w) {
  if (w.width_pct == 18.0f && w.margin_pct == 3.0f) {
    w.width_pct = 5.0f;
    w.margin_pct = 2.5f;
  }
}

// A settings file that could not be used is kept for the user to look at
// (and for support), instead of being overwritten by the next save.
void keep_aside(const std::filesystem::path& path, std::string_view reason) {
  std::filesystem::path bad = path;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) {
    log::warn(kTarget, "could not use {} ({}) nor keep it aside as {}: {}", shown(path), reason, shown(bad),
              ec.message());
  } else {
    log::warn(kTarget, "could not use {} ({}); kept it aside as {} and started from other settings", shown(path),
              reason, shown(bad));
  }
}

// The older releases' catalogue copy without its cloud key, keeping every
// other member exactly as it was.
std::optional<std::string> without_key(std::string_view row) {
  auto v = json::parse(row);
  if (!v) return std::nullopt;
  if (json::Value::Object* o = v->if_object()) {
    std::erase_if(*o, [](const json::Member& m) { return m.key == kKeyName; });
  } else if (json::Value::Array* a = v->if_array()) {
    // Positional form: the key's slot is its index among the members.
    constexpr std::size_t index = [] {
      std::size_t i = 0, found = 0;
      auto visit = [&](const auto& f) {
        if (f.name == kKeyName) found = i;
        ++i;
      };
      std::apply([&](const auto&... f) { (visit(f), ...); }, json::Describe<AppSettings>::fields);
      return found;
    }();
    if (a->size() > index) (*a)[index] = json::Value(std::string());
  }
  json::Writer w;
  w.value(*v);
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

std::string_view key_home_name(KeyHome home) noexcept {
  switch (home) {
    case KeyHome::Protected: return "protected";
    case KeyHome::SettingsFile: return "settings_file";
    case KeyHome::ThisRun: return "this_run";
  }
  return "protected";
}

Result<void> write(const std::filesystem::path& path, const AppSettings& settings, bool with_key) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::io(folder, ec));
  }
  auto text = file_text(settings, with_key);
  if (!text) return fail(Error::json(std::move(text.error())));
  return files::replace_file(path, *text, files::Durability::Kept);
}

Store::Store(std::filesystem::path path, CatalogSettings* catalog, std::shared_ptr<CredentialStore> credentials)
    : path_(std::move(path)), credentials_(std::move(credentials)) {
  AppSettings record;
  bool from_file = false;
  CatalogSettings* from_catalog = nullptr;

  auto bytes = files::read_file(path_);
  if (bytes) {
    std::string reason;
    if (!text::is_utf8(*bytes)) {
      reason = "not UTF-8 text";
    } else if (auto parsed = AppSettings::from_json_text(*bytes)) {
      record = std::move(*parsed);
      rewrite_old_watermark(record.export_options.watermark);
      for (ExportPreset& preset : record.export_presets) rewrite_old_watermark(preset.options.watermark);
      from_file = true;
    } else {
      reason = parsed.error().to_string();
    }
    if (!from_file) keep_aside(path_, reason);
  } else if (const auto* io = bytes.error().get_if<Error::Io>(); !io || io->source != std::errc::no_such_file_or_directory) {
    keep_aside(path_, io ? io->source.message() : bytes.error().to_string());
  }

  if (!from_file && catalog) {
    auto row = catalog->get_setting(kCatalogSettingsKey);
    if (row && *row) {
      if (auto carried = AppSettings::from_json_text(**row)) {
        log::info(kTarget, "carried this library's settings over to {}", shown(path_));
        record = std::move(*carried);
        // A failure here is not fatal: the carried record serves this run.
        if (auto w = write(path_, record); !w)
          log::debug(kTarget, "could not write {}: {}", shown(path_), w.error().to_string());
        from_catalog = catalog;
      }
    }
  }

  if (!record.anthropic_api_key.empty()) {
    move_found_key(record, from_file, from_catalog);
  } else if (credentials_) {
    auto stored = credentials_->read();
    if (!stored) {
      log::warn(kTarget, "could not read the cloud key from the credential store: {}", stored.error().to_string());
    } else if (*stored) {
      record.anthropic_api_key = std::move(**stored);
    }
  }
  current_ = std::move(record);
}

// A key found in an older file or catalogue row goes to the credential store
// and only then leaves where it was found; when the credential store cannot
// take it, it stays in the settings file (a row's key is carried there, the
// row keeps it too), so the next start has it and tries again.
void Store::move_found_key(const AppSettings& record, bool from_file, CatalogSettings* from_catalog) {
  auto keep_in_file = [&](std::string_view why) {
    key_home_ = KeyHome::SettingsFile;
    log::warn(kTarget, "{}: the cloud key stays in {} until it can be stored there or is removed", why, shown(path_));
    if (!from_file) {
      if (auto w = write(path_, record, true); !w)
        log::warn(kTarget, "could not write {}: {}", shown(path_), w.error().to_string());
    }
  };
  if (!credentials_) return keep_in_file("no credential store is available");
  if (auto stored = credentials_->store(record.anthropic_api_key); !stored)
    return keep_in_file(fmt::format("the credential store did not take the cloud key ({})", stored.error().to_string()));
  log::info(kTarget, "moved the cloud key to the credential store");
  if (from_file) {
    if (auto w = write(path_, record); !w)
      log::warn(kTarget, "could not rewrite {} without the cloud key: {}", shown(path_), w.error().to_string());
  }
  if (from_catalog) {
    auto row = from_catalog->get_setting(kCatalogSettingsKey);
    std::optional<std::string> cleaned;
    if (row && *row) cleaned = without_key(**row);
    Result<void> put = cleaned ? from_catalog->set_setting(kCatalogSettingsKey, *cleaned)
                               : fail(Error::message("the stored settings could not be read back"));
    if (!put)
      log::warn(kTarget, "could not remove the cloud key from the library's stored settings: {}",
                put.error().to_string());
  }
}

KeyHome Store::remember_key(const std::string& key) {
  if (!credentials_) {
    if (key.empty()) return KeyHome::Protected;
    log::warn(kTarget, "no credential store is available: the cloud key is kept for this run only and will not be "
                       "remembered");
    return KeyHome::ThisRun;
  }
  Result<void> done = key.empty() ? credentials_->remove() : credentials_->store(key);
  if (!done) {
    log::warn(kTarget, "the credential store did not take the change of the cloud key ({}): it holds for this run "
                       "only",
              done.error().to_string());
    return key.empty() ? KeyHome::Protected : KeyHome::ThisRun;
  }
  return KeyHome::Protected;
}

Result<void> Store::write_current(const AppSettings& settings, KeyHome home) const {
  return write(path_, settings, home == KeyHome::SettingsFile && !settings.anthropic_api_key.empty());
}

AppSettings Store::load() const {
  std::shared_lock lock(lock_);
  return current_;
}

KeyHome Store::key_home() const {
  std::shared_lock lock(lock_);
  return key_home_;
}

Result<void> Store::save(const AppSettings& settings) {
  std::lock_guard serial(save_mutex_);
  AppSettings next = settings;
  std::string current_key;
  KeyHome home;
  {
    std::shared_lock lock(lock_);
    current_key = current_.anthropic_api_key;
    home = key_home_;
  }
  if (next.anthropic_api_key == kStoredKeyPlaceholder) {
    next.anthropic_api_key = std::move(current_key);
    // A key left in the file is offered to the credential store again.
    if (home == KeyHome::SettingsFile && credentials_ && credentials_->store(next.anthropic_api_key)) {
      log::info(kTarget, "moved the cloud key to the credential store");
      home = KeyHome::Protected;
    }
  } else if (next.anthropic_api_key != current_key) {
    home = remember_key(next.anthropic_api_key);
  }
  {
    std::unique_lock lock(lock_);
    current_ = next;
    key_home_ = home;
  }
  return write_current(next, home);
}

Result<void> Store::update(const std::function<bool(AppSettings&)>& change) {
  std::lock_guard serial(save_mutex_);
  AppSettings next;
  {
    std::shared_lock lock(lock_);
    next = current_;
  }
  if (!change(next)) return {};
  // The key changes only through save(), which also tells the credential store.
  KeyHome home;
  {
    std::shared_lock lock(lock_);
    next.anthropic_api_key = current_.anthropic_api_key;
    home = key_home_;
  }
  {
    std::unique_lock lock(lock_);
    current_ = next;
  }
  return write_current(next, home);
}

namespace {

// The process-wide slot. Filled once by init() and never emptied: the Store
// lives until the process ends, so readers need no lock to reach it.
std::mutex g_init_mutex;
std::atomic<Store*> g_store{nullptr};

}  // namespace

void init(const std::filesystem::path& path, CatalogSettings* catalog, std::shared_ptr<CredentialStore> credentials) {
  std::lock_guard lock(g_init_mutex);
  if (g_store.load(std::memory_order_acquire)) return;
  g_store.store(new Store(path, catalog, std::move(credentials)), std::memory_order_release);
}

bool initialised() noexcept { return g_store.load(std::memory_order_acquire) != nullptr; }

Store* process_store() noexcept { return g_store.load(std::memory_order_acquire); }

Result<void> AppSettings::update(const std::function<bool(AppSettings&)>& change) {
  Store* store = g_store.load(std::memory_order_acquire);
  if (!store) return {};
  return store->update(change);
}

AppSettings AppSettings::load() {
  const Store* store = g_store.load(std::memory_order_acquire);
  return store ? store->load() : AppSettings{};
}

Result<void> AppSettings::save(const AppSettings& settings) {
  Store* store = g_store.load(std::memory_order_acquire);
  if (!store) return {};
  return store->save(settings);
}

}  // namespace lx_core::settings
