/*
 * Decides where the data and cache folders live, creates the data folder and moves one left under
 * the former name. Each public function takes a fresh snapshot of the process environment and
 * passes it to the path rules, so a changed variable shows in the next call. Looking up a path
 * touches no folder; only ensuring and migrating write to disk. Migration has to run before the
 * data folder is ensured, because it gives up once anything exists under the new name.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/product.hpp"
#include "lx_core/text.hpp"
#include "product/data_dir_impl.hpp"

namespace lx_core::product {
namespace detail {
namespace {

constexpr std::string_view kTarget = "lx_core::product";

// A relative or empty value counts as unset, so no folder depends on the working directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

std::string shown(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

}  // namespace

Environment current_environment() {
  Environment env;
  env.uid = ::getuid();
  env.xdg_data_home = absolute_env("XDG_DATA_HOME");
  env.xdg_cache_home = absolute_env("XDG_CACHE_HOME");
  env.tmpdir = absolute_env("TMPDIR");
  env.home = absolute_env("HOME");
  if (!env.home) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown user gives a zero return with found left null, so both are tested. pw_dir points
    // into buf and is copied out before buf goes away.
    if (::getpwuid_r(env.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      env.home = std::string(found->pw_dir);
  }
  return env;
}

Base base_dir(const Environment& env) {
  if (env.xdg_data_home) return {std::filesystem::path(*env.xdg_data_home), false};
  if (env.home) return {std::filesystem::path(*env.home) / ".local" / "share", false};
  // The temporary directory is shared by every user: a folder there under a
  // fixed name could be made beforehand by someone else. Each user gets one
  // of their own, which ensure_private_folder checks before use.
  const std::filesystem::path tmp = env.tmpdir ? std::filesystem::path(*env.tmpdir) : "/tmp";
  return {tmp / fmt::format("quillmere-{}", env.uid), true};
}

Base cache_base_dir(const Environment& env) {
  if (env.xdg_cache_home) return {std::filesystem::path(*env.xdg_cache_home), false};
  if (env.home) return {std::filesystem::path(*env.home) / ".cache", false};
  return {base_dir(env).path / "cache", true};
}

Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t uid) {
  // EEXIST is let through because the checks below judge whatever is there, new or old.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::io_errno(folder, errno));
  struct stat st{};
  // lstat does not follow links, so a symbolic link is refused as not a folder even when it leads
  // to one.
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::io_errno(folder, errno));
  if (!S_ISDIR(st.st_mode))
    return fail(Error::message(fmt::format("refusing to use {}: it is not a folder", shown(folder))));
  if (st.st_uid != uid)
    return fail(Error::message(fmt::format("refusing to use {}: it belongs to another user", shown(folder))));
  // The mask covers the setuid, setgid and sticky bits as well as the permissions: 0755 and 02700
  // are both brought to 0700. The owner test has to come first, so that another user's folder is
  // refused, not changed.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(Error::io_errno(folder, errno));
  return {};
}

Result<std::filesystem::path> ensure_data_dir(const Environment& env) {
  const Base base = base_dir(env);
  if (base.private_fallback) {
    if (auto ok = ensure_private_folder(base.path, env.uid); !ok) return fail(ok.error());
  }
  const std::filesystem::path dir = base.path / kDataFolderName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(dir, ec));
  return dir;
}

void migrate(const std::filesystem::path& former, const std::filesystem::path& now) {
  struct stat st{};
  // stat follows links, so a former name that links to a folder qualifies; rename then moves the
  // link itself, not its target.
  if (::stat(former.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) return;
  // Anything at all under the new name, a dangling link included, stays.
  if (::lstat(now.c_str(), &st) == 0) return;
  // rename would silently replace an empty folder, hence the test of the new name before it.
  if (::rename(former.c_str(), now.c_str()) == 0) {
    log::info(kTarget, "moved {} to {}", shown(former), shown(now));
  } else {
    const std::string why = std::generic_category().message(errno);
    log::warn(kTarget, "could not move {} to {}: {}. Starting fresh under the new name; the old directory is untouched.",
              shown(former), shown(now), why);
  }
}

}  // namespace detail

std::filesystem::path data_dir() { return detail::base_dir(detail::current_environment()).path / kDataFolderName; }

std::filesystem::path cache_dir() {
  return detail::cache_base_dir(detail::current_environment()).path / kDataFolderName;
}

std::filesystem::path former_data_dir() {
  return detail::base_dir(detail::current_environment()).path / kFormerFolderName;
}

void migrate_former_data_dir() {
  const detail::Environment env = detail::current_environment();
  const detail::Base base = detail::base_dir(env);
  if (base.private_fallback) {
    // Nothing is moved inside a fallback folder that is not the user's own.
    struct stat st{};
    // A base that does not exist yet also ends here, with nothing to move.
    if (::lstat(base.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != env.uid) return;
  }
  detail::migrate(base.path / kFormerFolderName, base.path / kDataFolderName);
}

Result<std::filesystem::path> ensure_data_dir() { return detail::ensure_data_dir(detail::current_environment()); }

}  // namespace lx_core::product
