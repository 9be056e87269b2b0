// The fixed set of command names the page may call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmere_lib::commands {

inline constexpr std::size_t kCommandCount = 114;

// Every command name, grouped by the area whose bodies answer them. The
// position in this list is the command's index.
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// The index of `name`, matched byte for byte (case-sensitive, no trimming);
// nullopt for any other text. Allocates nothing: it selects the few names
// of the same length and compares only those.
std::optional<std::size_t> command_index(std::string_view name) noexcept;

}  // namespace quillmere_lib::commands
