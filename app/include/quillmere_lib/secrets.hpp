// The desktop's protected credential store (the freedesktop Secret Service,
// through libsecret) as the settings store's home for the cloud key.
#pragma once

#include <memory>

#include "lx_core/settings/credentials.hpp"

namespace quillmere_lib::secrets {

// One entry of the user's default collection, labelled "Quillmere cloud
// keyword key". Cheap to make: nothing is contacted until the first call.
// Each call fails with the service's own error text when no Secret Service
// answers or it refuses access; the settings store then keeps the key for
// the run only.
std::shared_ptr<lx_core::settings::CredentialStore> secret_service_store();

}  // namespace quillmere_lib::secrets
