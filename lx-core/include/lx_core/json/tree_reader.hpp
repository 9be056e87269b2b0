// Records through a parsed Value: the writer of every record, and the tree
// reader that decodes a record from a Value member by member. The tree
// reader holds every rule and every error text; the direct reader
// (direct_reader.hpp) is only a faster road to the same results.
#pragma once

#include "lx_core/json/codecs.hpp"

namespace lx_core::json {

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

// A record whose description sets `static constexpr bool positional = true`
// is also read from an array of its members in declaration order: every
// position present (null for an absent optional), no more, no fewer.
template <class R>
concept Positional = Described<R> && requires {
  { Describe<R>::positional } -> std::convertible_to<bool>;
} && Describe<R>::positional;

template <Described R>
Status read_positions(const Value& v, const Value::Array& a, R& out) {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;
  if (a.size() != N)
    return fail(error_at(v, fmt::format("invalid length {}, expected struct {} with {} elements", a.size(),
                                        Describe<R>::name, N)));
  Status st;
  std::size_t i = 0;
  auto one = [&](const auto& f) -> bool {
    using F = std::remove_cvref_t<decltype(f)>;
    if (auto r = F::Coder::read(a[i++], out.*(f.member)); !r) {
      st = std::move(r);
      return false;
    }
    return true;
  };
  std::apply([&](const auto&... f) { (one(f) && ...); }, Describe<R>::fields);
  return st;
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
    R tmp{};
    if constexpr (Positional<R>) {
      if (const Value::Array* a = v.if_array()) {
        if (auto st = read_positions(v, *a, tmp); !st) return st;
        return finish(tmp, out);
      }
    }
    const Value::Object* o = v.if_object();
    if (!o) return fail(invalid_type(v, fmt::format("struct {}", Describe<R>::name)));
    if (auto st = read_fields(v, *o, tmp); !st) return st;
    return finish(tmp, out);
  }

 private:
  static Status finish(R& tmp, R& out) {
    if constexpr (requires { Describe<R>::after_read(tmp); }) {
      if (auto st = Describe<R>::after_read(tmp); !st) return st;
    }
    out = std::move(tmp);
    return {};
  }
};

}  // namespace lx_core::json
