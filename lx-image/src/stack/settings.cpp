// The merge records' JSON forms: see lx_image/stack/settings.hpp.
#include "lx_image/stack/settings.hpp"

#include <fmt/format.h>

namespace lx_image::stack {

namespace json = lx_core::json;

std::string settings_json(const Settings& settings) {
  auto text = json::to_text(settings);
  return text ? *text : std::string();  // no float member, so writing cannot fail
}

namespace {
// Element k of the array form into its field.
template <std::size_t K = 0>
json::Status read_element(const json::Value& v, std::size_t k, Settings& out) {
  // The recursion turns the run-time index k into a compile-time K, since std::get needs a
  // constant: K climbs from 0 until it equals k, and then the coder of that field reads the
  // element.
  constexpr auto& fields = json::Describe<Settings>::fields;
  if constexpr (K < std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
    if (k == K) {
      const auto& f = std::get<K>(fields);
      using F = std::remove_cvref_t<decltype(f)>;
      return F::Coder::read(v, out.*(f.member));
    }
    return read_element<K + 1>(v, k, out);
  } else {
    // An index beyond the last described field counts as success, and its element is ignored.
    return {};
  }
}
}  // namespace

std::expected<std::optional<Settings>, json::JsonError> settings_from_arg(const json::Value* arg) {
  // A null pointer and a JSON null both succeed with an empty optional, which callers can tell
  // apart from an error.
  if (arg == nullptr || arg->is_null()) return std::optional<Settings>();
  if (arg->if_object()) {
    auto s = json::from_value<Settings>(*arg);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<Settings>(*s);
  }
  if (const json::Value::Array* a = arg->if_array()) {
    if (a->size() > 6)
      return std::unexpected(json::error_at(*arg, fmt::format("invalid length {}, expected fewer elements in array", a->size())));
    // Elements fill the fields by position, so a short array sets the leading ones and the rest
    // stay as the construction of Settings leaves them.
    Settings s;
    for (std::size_t k = 0; k < a->size(); ++k)
      if (auto st = read_element((*a)[k], k, s); !st) return std::unexpected(std::move(st.error()));
    return std::optional<Settings>(s);
  }
  return std::unexpected(json::invalid_type(*arg, "struct Settings"));
}

std::expected<merge::Mode, json::JsonError> mode_from_arg(const json::Value& arg) {
  merge::Mode mode{};
  if (arg.if_string()) {
    if (auto st = json::Codec<merge::Mode>::read(arg, mode); !st) return std::unexpected(std::move(st.error()));
    return mode;
  }
  if (const json::Value::Object* o = arg.if_object()) {
    if (o->size() != 1) return std::unexpected(json::invalid_value(arg, "map with a single key"));
    const json::Member& m = o->front();
    // Wrapping the key in a Value lets one reader serve both forms, a plain name and an object
    // that maps the name to null. An unknown name is therefore reported before a non-null value
    // is.
    if (auto st = json::Codec<merge::Mode>::read(json::Value(m.key), mode); !st)
      return std::unexpected(std::move(st.error()));
    if (!m.value.is_null()) return std::unexpected(json::invalid_type(m.value, "unit variant"));
    return mode;
  }
  return std::unexpected(json::invalid_type(arg, "enum Mode"));
}

std::string_view mode_name(merge::Mode mode) { return json::enum_name(mode); }

}  // namespace lx_image::stack
