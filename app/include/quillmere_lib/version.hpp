/*
 * Fixes the product name and version as compile-time strings.
 */
#pragma once

#include <string_view>

namespace quillmere_lib {

inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kVersion = "0.6.0";

}  // namespace quillmere_lib
