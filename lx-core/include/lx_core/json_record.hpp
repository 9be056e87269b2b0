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
// one its declaration gives. Rules (the same on the text and value roads,
// because text is parsed into a Value first):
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
    return fail(error_at(v, fmt::format("unknown variant `{}`, expected {}", *s, expected_one_of(names))));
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

namespace detail {

// Finds `key` in `o`, trying `cursor` first: records are written in
// declaration order, so the next member is nearly always the one wanted.
inline const Value* find_member(const Value::Object& o, std::string_view key, std::size_t& cursor) {
  if (cursor < o.size() && o[cursor].key == key) return &o[cursor++].value;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (o[i].key == key) {
      cursor = i + 1;
      return &o[i].value;
    }
  }
  return nullptr;
}

template <class F>
void write_field(Writer& w, const typename F::Record& r, const F& f, std::string_view quoted_key) {
  const auto& m = r.*(f.member);
  if constexpr (requires { m.has_value(); }) {
    if (f.omit_null && !m.has_value()) return;
  }
  if (quoted_key.empty()) {
    w.key(f.name);
  } else {
    w.quoted_key(quoted_key);
  }
  F::Coder::write(w, m);
}

// Every key of R as written, `"name":`, laid out once at compile time so a
// write copies it instead of checking and quoting the name each time.
// Names with a byte that needs escaping are left to Writer::key.
template <Described R>
struct QuotedKeys {
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;
  static constexpr std::array<std::string_view, N> names =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, Describe<R>::fields);

  static constexpr bool plain(std::string_view s) {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
    }
    return true;
  }
  static constexpr std::size_t total = [] {
    std::size_t t = 0;
    for (std::string_view n : names) t += n.size() + 3;
    return t;
  }();
  static constexpr std::array<char, total> text = [] {
    std::array<char, total> a{};
    std::size_t p = 0;
    for (std::string_view n : names) {
      a[p++] = '"';
      for (char c : n) a[p++] = c;
      a[p++] = '"';
      a[p++] = ':';
    }
    return a;
  }();
  static constexpr std::array<std::size_t, N + 1> starts = [] {
    std::array<std::size_t, N + 1> a{};
    for (std::size_t i = 0; i < N; ++i) a[i + 1] = a[i] + names[i].size() + 3;
    return a;
  }();
  // Key i as written, or empty when its name needs escaping.
  static constexpr std::array<std::string_view, N> keys = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i)
      if (plain(names[i])) a[i] = std::string_view(text.data() + starts[i], starts[i + 1] - starts[i]);
    return a;
  }();
};

}  // namespace detail

template <Described R>
void write_fields(Writer& w, const R& r) {
  using Keys = detail::QuotedKeys<R>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::write_field(w, r, std::get<I>(Describe<R>::fields), Keys::keys[I]), ...);
  }(std::make_index_sequence<Keys::N>{});
}

// Reads the members of `R` from the object `o` into `out`, which holds the
// defaults. The building block of the record codec, usable by records whose
// object holds more than their described members.
template <Described R>
Status read_fields(const Value& v, const Value::Object& o, R& out) {
  Status st;
  std::string_view first_missing;
  std::size_t cursor = 0;
  auto one = [&](const auto& f) -> bool {
    const Value* mv = detail::find_member(o, f.name, cursor);
    if (!f.alias.empty()) {
      std::size_t alias_cursor = 0;
      const Value* alt = detail::find_member(o, f.alias, alias_cursor);
      if (mv && alt) {
        st = fail(error_at(*alt, fmt::format("duplicate field `{}`", f.name)));
        return false;
      }
      if (!mv) mv = alt;
    }
    if (!mv) {
      if (f.required && first_missing.empty()) first_missing = f.name;
      return true;
    }
    using F = std::remove_cvref_t<decltype(f)>;
    if (auto r = F::Coder::read(*mv, out.*(f.member)); !r) {
      st = std::move(r);
      return false;
    }
    return true;
  };
  std::apply([&](const auto&... f) { (one(f) && ...); }, Describe<R>::fields);
  if (!st) return st;
  if (!first_missing.empty()) return fail(error_at(v, fmt::format("missing field `{}`", first_missing)));
  return {};
}

template <Described R>
struct Codec<R> {
  static constexpr bool kDirect = true;
  static void write(Writer& w, const R& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }
  static Status read(const Value& v, R& out) {
    const Value::Object* o = v.if_object();
    if (!o) return fail(invalid_type(v, fmt::format("struct {}", Describe<R>::name)));
    R tmp{};
    if (auto st = read_fields(v, *o, tmp); !st) return st;
    if constexpr (requires { Describe<R>::after_read(tmp); }) {
      if (auto st = Describe<R>::after_read(tmp); !st) return st;
    }
    out = std::move(tmp);
    return {};
  }
};

// ------------------------------------------------------------ direct road
//
// Reading a record from text by way of a Value tree costs an allocation
// per container and several moves per number; the catalogue reads an edit
// per render. So from_text first tries to read straight from the text into
// the record, and only when that gives up does it parse a tree and decode
// it as described above. The direct road gives up on anything it is unsure
// of (any error, a key with an escape, a repeated or unknown key beyond a
// few, deep nesting); it succeeds only where the tree road succeeds with the
// same result, and every error comes from the tree road, so texts, lines and
// columns are the tree road's. Types whose codec is not one of the library's
// (no kDirect) and Value members are read as a Value by the tree reader and
// handed to their codec.

namespace detail {

template <class T>
concept DirectCodec = requires { Codec<T>::kDirect; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
bool direct_read(TextReader& r, T& out, int depth);

// Through a Value, for codecs the library does not know.
template <class C, class T>
bool read_via_value(TextReader& r, T& out, int depth) {
  Value v;
  if (!r.value(v, depth)) return false;
  return C::read(v, out).has_value();
}

// The elements of an array, `depth` being that of its holder; `one(i)`
// reads element i and answers false to give up.
template <class One>
bool direct_items(TextReader& r, int depth, One&& one) {
  if (!r.eat('[') || depth + 1 > kMaxDepth) return false;
  r.skip_ws();
  if (r.eat(']')) return true;
  for (std::size_t i = 0;; ++i) {
    r.skip_ws();
    if (!one(i)) return false;
    r.skip_ws();
    if (r.eat(',')) continue;
    return r.eat(']');
  }
}

template <Described R>
struct DirectRecord {
  static constexpr auto& fields = Describe<R>::fields;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;

  static constexpr std::array<std::string_view, N> names =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, fields);
  static constexpr std::array<std::string_view, N> aliases =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.alias...}; }, fields);
  static constexpr std::array<bool, N> required =
      std::apply([](const auto&... f) { return std::array<bool, N>{f.required...}; }, fields);

  // Names whose text is themselves, to be matched in place.
  static constexpr std::array<bool, N> plain_names = [] {
    std::array<bool, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = QuotedKeys<R>::plain(names[i]);
    return a;
  }();

  // Each key must name one field only, else the tree road's reading (every
  // field looks its keys up on its own) is the one that holds.
  static constexpr bool keys_unique = [] {
    std::array<std::string_view, 2 * N> keys{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < N; ++i) {
      keys[n++] = names[i];
      if (!aliases[i].empty()) keys[n++] = aliases[i];
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (keys[i] == keys[j]) return false;
    return true;
  }();

  using Reader = bool (*)(TextReader&, R&, int);

  template <std::size_t I>
  static bool read_field(TextReader& r, R& out, int depth) {
    using F = std::remove_cvref_t<decltype(std::get<I>(fields))>;
    using M = typename F::Member;
    auto& member = out.*(std::get<I>(fields).member);
    if constexpr (std::is_same_v<typename F::Coder, Codec<M>>) {
      return direct_read(r, member, depth);
    } else {
      return read_via_value<typename F::Coder>(r, member, depth);
    }
  }

  static constexpr std::array<Reader, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&read_field<I>...};
  }(std::make_index_sequence<N>{});

  // The field `key` names (by name or alias), trying `cursor` first since
  // records are written in declaration order; N when none.
  static std::size_t field_of(std::string_view key, std::size_t cursor) noexcept {
    if (cursor < N && names[cursor] == key) return cursor;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == key || (!aliases[i].empty() && aliases[i] == key)) return i;
    return N;
  }

  static bool read(TextReader& r, R& out, int depth) {
    if (!r.eat('{') || depth + 1 > kMaxDepth) return false;
    const int inner = depth + 1;
    R tmp{};
    std::array<bool, N> seen{};
    constexpr std::size_t kUnknownLimit = 8;
    std::array<std::string_view, kUnknownLimit> unknown{};
    std::size_t n_unknown = 0;
    std::size_t cursor = 0;
    r.skip_ws();
    if (!r.eat('}')) {
      for (;;) {
        r.skip_ws();
        std::string_view key;
        std::size_t i = N;
        if (cursor < N && plain_names[cursor] && r.exact_string(names[cursor])) {
          i = cursor;
        } else {
          if (!r.plain_string(key)) return false;
          i = field_of(key, cursor);
        }
        r.skip_ws();
        if (!r.eat(':')) return false;
        r.skip_ws();
        if (i < N) {
          if (seen[i]) return false;
          seen[i] = true;
          cursor = i + 1;
          if (!readers[i](r, tmp, inner)) return false;
        } else {
          for (std::size_t k = 0; k < n_unknown; ++k)
            if (unknown[k] == key) return false;
          if (n_unknown == kUnknownLimit) return false;
          unknown[n_unknown++] = key;
          Value skipped;
          if (!r.value(skipped, inner)) return false;
        }
        r.skip_ws();
        if (r.eat(',')) continue;
        if (r.eat('}')) break;
        return false;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (required[i] && !seen[i]) return false;
    if constexpr (requires { Describe<R>::after_read(tmp); }) {
      if (!Describe<R>::after_read(tmp)) return false;
    }
    out = std::move(tmp);
    return true;
  }
};

template <class T>
bool direct_read(TextReader& r, T& out, int depth) {
  if constexpr (!DirectCodec<T>) {
    return read_via_value<Codec<T>>(r, out, depth);
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.value(out, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (r.literal("true")) {
      out = true;
      return true;
    }
    if (r.literal("false")) {
      out = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    std::string_view lex;
    bool integral = false;
    return r.number(lex, integral) && integral && integer_from_lexeme(lex, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string_view lex;
    bool integral = false;
    return r.number(lex, integral) && float_from_lexeme(lex, out) == FloatRead::Ok;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.string(out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.literal("null")) {
      out.reset();
      return true;
    }
    typename T::value_type t{};
    if (!direct_read(r, t, depth)) return false;
    out = std::move(t);
    return true;
  } else if constexpr (IsVector<T>::value) {
    T items;
    const bool ok = direct_items(r, depth, [&](std::size_t) {
      typename T::value_type t{};
      if (!direct_read(r, t, depth + 1)) return false;
      items.push_back(std::move(t));
      return true;
    });
    if (!ok) return false;
    out = std::move(items);
    return true;
  } else if constexpr (IsArray<T>::value) {
    T items{};
    std::size_t count = 0;
    const bool ok = direct_items(r, depth, [&](std::size_t i) {
      if (i >= items.size()) return false;
      ++count;
      return direct_read(r, items[i], depth + 1);
    });
    if (!ok || count != items.size()) return false;
    out = items;
    return true;
  } else if constexpr (NamedEnum<T>) {
    std::string_view name;
    if (!r.plain_string(name)) return false;
    const auto e = enum_from_name<T>(name);
    if (!e) return false;
    out = *e;
    return true;
  } else if constexpr (Described<T>) {
    if constexpr (DirectRecord<T>::keys_unique) {
      return DirectRecord<T>::read(r, out, depth);
    } else {
      return read_via_value<Codec<T>>(r, out, depth);
    }
  } else {
    return read_via_value<Codec<T>>(r, out, depth);
  }
}

// Reads a T straight from `text`; nullopt when the direct road gives up.
template <HasCodec T>
std::optional<T> from_text_direct(std::string_view text) {
  TextReader r(text);
  r.skip_ws();
  T out{};
  if (!direct_read(r, out, 0)) return std::nullopt;
  r.skip_ws();
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Reads a T by parsing `text` into a Value and decoding that.
template <HasCodec T>
std::expected<T, JsonError> from_text_by_tree(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(std::move(v.error()));
  T out{};
  if (auto st = Codec<T>::read(*v, out); !st) {
    JsonError e = std::move(st.error());
    locate(e, text);
    return fail(std::move(e));
  }
  return out;
}

}  // namespace detail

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
