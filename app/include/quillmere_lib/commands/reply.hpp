// What a command answers: a JSON value, raw bytes, or one error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"

namespace quillmere_lib::commands {

// The two image commands answer encoded pictures instead of JSON.
struct Bytes {
  std::vector<std::uint8_t> data;
};

using Answer = std::variant<lx_core::json::Value, Bytes>;

// One call's answer: the value, or the text the page shows as it comes.
using Reply = std::expected<Answer, std::string>;

// A failure answered with `text` as it stands (a body's own message, or one
// already passed through the error convention).
inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Success without a value: JSON null.
inline Reply nothing() { return Answer{lx_core::json::Value()}; }

// A record or any value with a JSON form, written with its one codec. A
// value the codec refuses (a non-finite number) fails through the error
// convention like any other library failure.
std::string err(const lx_core::json::JsonError& e);
template <lx_core::json::HasCodec T>
Reply json_reply(const T& value) {
  auto v = lx_core::json::to_value(value);
  if (!v) return refuse(err(v.error()));
  return Answer{std::move(*v)};
}

// The compact JSON text of an answer that is JSON.
using lx_core::json::json_text;

// A call or an answer whose JSON text is at least this long handled a large
// part of the library (its list, its ids).
inline constexpr std::size_t kLargeText = std::size_t{1} << 20;

}  // namespace quillmere_lib::commands
