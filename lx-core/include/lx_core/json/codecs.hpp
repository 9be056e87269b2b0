// The codecs of the record layer: how each member type is written and read
// through a parsed Value (numbers, text, optionals, lists, fixed arrays,
// named enumerations), the error texts they share, and the field
// descriptions records are made of. See lx_core/json_record.hpp.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lx_core/json.hpp"
#include "lx_core/text.hpp"

namespace lx_core::json {

using Status = std::expected<void, JsonError>;

// ------------------------------------------------------------ error texts

// An error about `v`, positioned at it when it came from text.
inline JsonError error_at(const Value& v, std::string message) {
  JsonError e{std::move(message)};
  if (v.offset() != Value::kNoOffset) e.offset = v.offset();
  return e;
}
inline JsonError invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", v.describe(), expected));
}
inline JsonError invalid_value(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid value: {}, expected {}", v.describe(), expected));
}
inline std::unexpected<JsonError> fail(JsonError e) { return std::unexpected<JsonError>(std::move(e)); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" for "unknown variant" texts.
template <class Range>
std::string expected_one_of(const Range& names) {
  std::vector<std::string_view> v(std::begin(names), std::end(names));
  if (v.empty()) return "no variant";
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", v[i]);
  return s;
}

// ------------------------------------------------------------ codecs

// Codec<T>: static void write(Writer&, const T&); static Status read(const Value&, T&).
template <class T>
struct Codec;

template <class R>
struct Describe;

template <class R>
concept Described = requires {
  Describe<R>::name;
  Describe<R>::fields;
};

// An enumeration's spellings: specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> values{...};
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::values; };

template <class T>
concept HasCodec = requires(Writer& w, const T& t, const Value& v, T& out) {
  Codec<T>::write(w, t);
  { Codec<T>::read(v, out) } -> std::same_as<Status>;
};

// The codecs below carry kDirect: the records' direct road (further down)
// reads their types straight from text, by the same rules. A codec a user
// specialises has no kDirect, and its type is read through a Value.

template <>
struct Codec<bool> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Status read(const Value& v, bool& out) {
    const bool* b = v.if_bool();
    if (!b) return fail(invalid_type(v, "a boolean"));
    out = *b;
    return {};
  }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

namespace detail {

// An integral lexeme into `I`; false when it does not fit.
template <class I>
bool integer_from_lexeme(std::string_view lex, I& out) noexcept {
  if (lex == "-0") lex = "0";
  I x{};
  const auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), x);
  if (ec != std::errc{} || p != lex.data() + lex.size()) return false;
  out = x;
  return true;
}

enum class FloatRead : std::uint8_t { Ok, Invalid, NotFinite };

// A number lexeme into a float type, rounding once to nearest. A value too
// small for the type reads as a signed zero; one too large, or one whose
// rounding is not finite, is NotFinite.
template <std::floating_point F>
FloatRead float_from_lexeme(std::string_view lex, F& out) noexcept {
  F x{};
  const auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // Underflow when the decimal exponent is negative and the mantissa
    // cannot carry the value back above 1: tell by magnitude in double, or
    // by the sign of the exponent when even double overflows or underflows.
    double d = 0;
    const auto [p2, ec2] = std::from_chars(lex.data(), lex.data() + lex.size(), d);
    const std::size_t e = lex.find_first_of("eE");
    const bool tiny = ec2 == std::errc{} ? std::fabs(d) < 1.0 : (e != std::string_view::npos && e + 1 < lex.size() && lex[e + 1] == '-');
    if (!tiny) return FloatRead::NotFinite;
    x = lex.front() == '-' ? -F(0) : F(0);
  } else if (ec != std::errc{} || p != lex.data() + lex.size()) {
    return FloatRead::Invalid;
  }
  if (!std::isfinite(x)) return FloatRead::NotFinite;
  out = x;
  return FloatRead::Ok;
}

}  // namespace detail

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.uinteger(static_cast<std::uint64_t>(v));
    }
  }
  static Status read(const Value& v, I& out) {
    const Number* n = v.if_number();
    if (!n || !n->integral) return fail(invalid_type(v, integer_name<I>()));
    if (!detail::integer_from_lexeme(n->lexeme, out)) return fail(invalid_value(v, integer_name<I>()));
    return {};
  }
};

// Reads a JSON number into a float type, rounding once to nearest. A value
// too small for the type reads as a signed zero; one too large, or one whose
// rounding is not finite, is refused.
template <std::floating_point F>
Status read_float(const Value& v, F& out, std::string_view name) {
  const Number* n = v.if_number();
  if (!n) return fail(invalid_type(v, name));
  switch (detail::float_from_lexeme(n->lexeme, out)) {
    case detail::FloatRead::Ok:
      return {};
    case detail::FloatRead::Invalid:
      return fail(invalid_value(v, name));
    case detail::FloatRead::NotFinite:
      break;
  }
  return fail(invalid_value(v, fmt::format("a finite {}", name)));
}

template <>
struct Codec<float> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, float f) { w.number(f); }
  static Status read(const Value& v, float& out) { return read_float(v, out, "f32"); }
};

template <>
struct Codec<double> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, double f) { w.number(f); }
  static Status read(const Value& v, double& out) { return read_float(v, out, "f64"); }
};

template <>
struct Codec<std::string> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Status read(const Value& v, std::string& out) {
    const std::string* s = v.if_string();
    if (!s) return fail(invalid_type(v, "a string"));
    out = *s;
    return {};
  }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
  static Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T t{};
    if (auto st = Codec<T>::read(v, t); !st) return st;
    out = std::move(t);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& t : items) Codec<T>::write(w, t);
    w.end_array();
  }
  static Status read(const Value& v, std::vector<T>& out) {
    const Value::Array* a = v.if_array();
    if (!a) return fail(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(a->size());
    for (const Value& item : *a) {
      T t{};
      if (auto st = Codec<T>::read(item, t); !st) return st;
      items.push_back(std::move(t));
    }
    out = std::move(items);
    return {};
  }
};

// A fixed-length array, such as a point [x, y].
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const std::array<T, N>& items) {
    w.begin_array();
    for (const T& t : items) Codec<T>::write(w, t);
    w.end_array();
  }
  static Status read(const Value& v, std::array<T, N>& out) {
    const Value::Array* a = v.if_array();
    if (!a) return fail(invalid_type(v, fmt::format("an array of length {}", N)));
    if (a->size() != N)
      return fail(error_at(v, fmt::format("invalid length {}, expected an array of length {}", a->size(), N)));
    std::array<T, N> items{};
    for (std::size_t i = 0; i < N; ++i)
      if (auto st = Codec<T>::read((*a)[i], items[i]); !st) return st;
    out = items;
    return {};
  }
};

template <NamedEnum E>
std::string_view enum_name(E e) {
  for (const auto& [value, name] : EnumNames<E>::values)
    if (value == e) return name;
  return {};
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
  for (const auto& [value, name] : EnumNames<E>::values)
    if (name == s) return value;
  return std::nullopt;
}

template <NamedEnum E>
struct Codec<E> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static Status read(const Value& v, E& out) {
    const std::string* s = v.if_string();
    if (!s) return fail(invalid_type(v, "variant identifier"));
    if (auto e = enum_from_name<E>(*s)) {
      out = *e;
      return {};
    }
    std::vector<std::string_view> names;
    for (const auto& entry : EnumNames<E>::values) names.push_back(entry.second);
    return fail(error_at(v, fmt::format("unknown variant `{}`, expected {}", lx_core::text::excerpt(*s), expected_one_of(names))));
  }
};

// ------------------------------------------------------------ fields

template <class R, class M, class C = Codec<M>>
struct Field {
  using Record = R;
  using Member = M;
  using Coder = C;

  std::string_view name;
  M R::*member;
  bool required = false;
  std::string_view alias{};
  bool omit_null = false;

  // The member must be present.
  constexpr Field req() const {
    Field f = *this;
    f.required = true;
    return f;
  }
  // An older key read beside the current one; both in one object fail.
  constexpr Field also(std::string_view old_name) const {
    Field f = *this;
    f.alias = old_name;
    return f;
  }
  // An empty optional leaves its key out instead of writing null.
  constexpr Field skip_null() const {
    Field f = *this;
    f.omit_null = true;
    return f;
  }
  // Reads and writes the member through another codec.
  template <class C2>
  constexpr Field<R, M, C2> with() const {
    return Field<R, M, C2>{name, member, required, alias, omit_null};
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

}  // namespace lx_core::json
