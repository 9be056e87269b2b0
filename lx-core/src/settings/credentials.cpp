/*
 * Holds one optional secret in memory, with a mutex guarding both it and a refusal switch. While
 * refusing, read, store and remove fail and leave the secret as it was; peek ignores the switch,
 * so the held value stays visible.
 */
#include "lx_core/settings/credentials.hpp"

namespace lx_core::settings {
namespace {

Error refused() { return Error::message("credential store refused the request"); }

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  if (refusing_) return fail(refused());
  return secret_;
}

Result<void> MemoryCredentialStore::store(std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (refusing_) return fail(refused());
  secret_ = std::string(secret);
  return {};
}

// Succeeds as well when no secret is held.
Result<void> MemoryCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  if (refusing_) return fail(refused());
  secret_.reset();
  return {};
}

void MemoryCredentialStore::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
}

std::optional<std::string> MemoryCredentialStore::peek() const {
  std::lock_guard lock(mutex_);
  return secret_;
}

}  // namespace lx_core::settings
