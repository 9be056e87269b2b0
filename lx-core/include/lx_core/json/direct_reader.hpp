// The direct reader of records: from JSON text straight into a record,
// without building a Value tree.
//
// Reading a record from text by way of a Value tree costs an allocation
// per container and several moves per number; the catalogue reads an edit
// per render. So from_text first tries to read straight from the text into
// the record, and only when that gives up does it parse a tree and decode
// it with the tree reader (tree_reader.hpp). The direct road gives up on anything it is unsure
// of (any error, a key with an escape, a repeated or unknown key beyond a
// few, deep nesting); it succeeds only where the tree road succeeds with the
// same result, and every error comes from the tree road, so texts, lines and
// columns are the tree road's. Types whose codec is not one of the library's
// (no kDirect) and Value members are read as a Value by the tree reader and
// handed to their codec.
#pragma once

#include "lx_core/json/tree_reader.hpp"

namespace lx_core::json {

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

}  // namespace lx_core::json
