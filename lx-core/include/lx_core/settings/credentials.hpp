// Where the user's cloud key lives instead of "settings.json": one entry of
// the desktop's protected credential store. The core only knows this small
// interface; the application plugs in the desktop's Secret Service, tests
// the in-memory store below.
//
// Implementations never put the secret into an error text or a log line.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/error.hpp"

namespace lx_core::settings {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored key; nullopt when there is no entry.
  virtual Result<std::optional<std::string>> read() = 0;
  // Stores `secret` in the entry, replacing what was there.
  virtual Result<void> store(std::string_view secret) = 0;
  // Removes the entry; no entry is success.
  virtual Result<void> remove() = 0;
};

// A credential store held in memory, for tests. It can be told to refuse,
// as a locked or absent desktop store would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;
  explicit MemoryCredentialStore(std::string secret) : secret_(std::move(secret)) {}

  Result<std::optional<std::string>> read() override;
  Result<void> store(std::string_view secret) override;
  Result<void> remove() override;

  // While refusing, every call fails with "credential store refused the request".
  void set_refusing(bool refusing);
  // The entry as it is, for tests to look at.
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;
  bool refusing_ = false;
};

}  // namespace lx_core::settings
