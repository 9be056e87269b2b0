// The release configuration compiled into the program (generated from
// lx-ml/models.json and the build's download base).
#pragma once

#include <string_view>

namespace lx_ml::models::detail {

extern const std::string_view kBuiltinManifest;
extern const std::string_view kDownloadBase;

}  // namespace lx_ml::models::detail
