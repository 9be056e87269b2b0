// Records described once, read and written from that description.
//
// A record type R specialises json::Describe<R> with its name and its
// members in declaration order:
//
//   template <> struct lx_core::json::Describe<Crop> {
//     static constexpr std::string_view name = "Crop";
//     static constexpr auto fields = std::tuple{
//         json::field("x", &Crop::x).req(),
//         json::field("angle", &Crop::angle),                  // default when missing
//         json::field("skin_light", &P::skin_light).also("face_light"),
//         json::field("depth", &Layer::depth).skip_null(),     // key left out when empty
//         json::field("method", &D::method).with<MethodCodec>(),
//     };
//     // optional: static Status after_read(Crop&);  normalise or refuse
//   };
//
// Reading starts from a value-initialised R, so a member's default is the
// one its declaration gives. Rules (the same for text and for a parsed
// value; the tree reader holds them, and the direct reader that serves
// text first gives up, leaving the text to the tree reader, wherever it is
// unsure):
// - a missing required member fails, naming the first one in declaration
//   order; any other missing member keeps its default;
// - null is accepted only by std::optional members;
// - unknown keys are skipped, whatever they hold;
// - an alias and its name in one object fail as a duplicate field;
// - integers must be integral lexemes within the member's width;
// - a 32-bit float takes any JSON number rounded once to nearest, and is
//   refused when that is not finite; an enumeration takes only its listed
//   strings, case included.
// Any failure fails the whole record.
//
// The layer's parts: json/codecs.hpp (member types and field
// descriptions), json/tree_reader.hpp (writing, and reading through a
// parsed Value), json/direct_reader.hpp (reading text without a tree);
// below, the entry points every record uses.
#pragma once

#include "lx_core/json/codecs.hpp"
#include "lx_core/json/direct_reader.hpp"
#include "lx_core/json/tree_reader.hpp"

namespace lx_core::json {

// ------------------------------------------------------------ entry points

// Reads a T from an already parsed value (a command's arguments). Errors
// carry no position.
template <HasCodec T>
std::expected<T, JsonError> from_value(const Value& v) {
  T out{};
  if (auto st = Codec<T>::read(v, out); !st) {
    JsonError e = std::move(st.error());
    e.offset = JsonError::kNoOffset;
    return fail(std::move(e));
  }
  return out;
}

// Reads a T from JSON text (a stored column, a file). Errors carry the line
// and column where the read failed.
template <HasCodec T>
std::expected<T, JsonError> from_text(std::string_view text) {
  if constexpr (detail::DirectCodec<T>) {
    if (auto direct = detail::from_text_direct<T>(text)) return std::move(*direct);
  }
  return detail::from_text_by_tree<T>(text);
}

// Writes a T as JSON text; fails only on a non-finite number.
template <HasCodec T>
std::expected<std::string, JsonError> to_text(const T& t, Writer::Style style = Writer::Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, t);
  return std::move(w).finish();
}

// Writes a T as a parsed value, for replies that embed it.
template <HasCodec T>
std::expected<Value, JsonError> to_value(const T& t) {
  auto text = to_text(t);
  if (!text) return fail(std::move(text.error()));
  return parse(*text);
}

}  // namespace lx_core::json
