// libsecret's simple password calls: synchronous, run on the caller's
// thread (the settings store calls at start-up and on a save, never from
// the GTK main loop's callbacks), each a short D-Bus round trip.
#include <libsecret/secret.h>

#include <string>

#include <fmt/format.h>

#include "quillmere_lib/secrets.hpp"

namespace quillmere_lib::secrets {
namespace {

using lx_core::Error;
using lx_core::Result;
using lx_core::error::fail;

// The entry is found by its schema and one attribute; the label is what a
// keyring manager shows.
constexpr const char* kEntryAttribute = "entry";
constexpr const char* kEntryValue = "cloud-keyword-key";
constexpr const char* kLabel = "Quillmere cloud keyword key";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quillmere.Quillmere.CloudKey",
      SECRET_SCHEMA_NONE,
      {
          {kEntryAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// GError texts name the service's failure, never the secret.
Error failure(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error ? error->message : "unknown failure");
  if (error) g_error_free(error);
  return Error::message(std::move(text));
}

class SecretServiceStore final : public lx_core::settings::CredentialStore {
 public:
  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, kEntryAttribute, kEntryValue, static_cast<char*>(nullptr));
    if (error) return fail(failure(error, "could not read from the desktop's credential store"));
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  Result<void> store(std::string_view secret) override {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(), nullptr,
                                                   &error, kEntryAttribute, kEntryValue, static_cast<char*>(nullptr));
    if (!ok || error) return fail(failure(error, "could not write to the desktop's credential store"));
    return {};
  }

  Result<void> remove() override {
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, kEntryAttribute, kEntryValue, static_cast<char*>(nullptr));
    if (error) return fail(failure(error, "could not remove from the desktop's credential store"));
    return {};
  }
};

}  // namespace

std::shared_ptr<lx_core::settings::CredentialStore> secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace quillmere_lib::secrets
