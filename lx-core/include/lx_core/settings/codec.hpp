// The two reading forms the settings records share beyond the plain record
// codec: a record may also be written as a JSON array, read positionally,
// and an enumeration may also be written as an object with one member whose
// key is the spelling and whose value is null. Older settings files and the
// page use both forms; writing always uses the object and the plain string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lx_core/json_record.hpp"
#include "lx_core/text.hpp"

namespace lx_core::settings::codec {

// Codec of a described record that also reads a positional array: element i
// fills the i-th member in declaration order, members past the end keep
// their defaults (a required one fails as missing), and an array longer
// than the record fails.
template <json::Described R>
struct RecordOrArray {
  static void write(json::Writer& w, const R& r) {
    w.begin_object();
    json::write_fields(w, r);
    w.end_object();
  }

  static json::Status read(const json::Value& v, R& out) {
    if (const json::Value::Object* o = v.if_object()) {
      R tmp{};
      if (auto st = json::read_fields(v, *o, tmp); !st) return st;
      out = std::move(tmp);
      return {};
    }
    const json::Value::Array* a = v.if_array();
    if (!a) return json::fail(json::invalid_type(v, fmt::format("struct {}", json::Describe<R>::name)));
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(json::Describe<R>::fields)>>;
    if (a->size() > n) {
      return json::fail(json::error_at(
          v, fmt::format("invalid length {}, expected struct {} with at most {} elements", a->size(),
                         json::Describe<R>::name, n)));
    }
    R tmp{};
    json::Status st;
    auto one = [&](std::size_t i, const auto& f) -> bool {
      if (i >= a->size()) {
        if (f.required) {
          st = json::fail(json::error_at(v, fmt::format("missing field `{}`", f.name)));
          return false;
        }
        return true;
      }
      using F = std::remove_cvref_t<decltype(f)>;
      if (auto r = F::Coder::read((*a)[i], tmp.*(f.member)); !r) {
        st = std::move(r);
        return false;
      }
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (one(I, std::get<I>(json::Describe<R>::fields)) && ...);
    }(std::make_index_sequence<n>{});
    if (!st) return st;
    out = std::move(tmp);
    return {};
  }
};

// Codec of an enumeration that also reads {"spelling": null}.
template <json::NamedEnum E>
struct UnitVariant {
  static void write(json::Writer& w, E e) { w.string(json::enum_name(e)); }

  static json::Status read(const json::Value& v, E& out) {
    const json::Value::Object* o = v.if_object();
    if (!o) return plain(v, out);
    if (o->size() != 1) return json::fail(json::invalid_value(v, "map with a single key"));
    const json::Member& m = o->front();
    E e{};
    // The key has no value of its own in the parsed text; name it at the object.
    json::Value key(m.key);
    key.set_offset(v.offset());
    if (auto st = plain(key, e); !st) return st;
    if (!m.value.is_null()) return json::fail(json::invalid_type(m.value, "unit variant"));
    out = e;
    return {};
  }

 private:
  // A spelling, matched exactly, case included.
  static json::Status plain(const json::Value& v, E& out) {
    const std::string* s = v.if_string();
    if (!s) return json::fail(json::invalid_type(v, "variant identifier"));
    if (auto e = json::enum_from_name<E>(*s)) {
      out = *e;
      return {};
    }
    std::vector<std::string_view> names;
    for (const auto& entry : json::EnumNames<E>::values) names.push_back(entry.second);
    return json::fail(
        json::error_at(v, fmt::format("unknown variant `{}`, expected {}", lx_core::text::excerpt(*s), json::expected_one_of(names))));
  }
};

}  // namespace lx_core::settings::codec
