#include "lx_core/model/dial_schema.hpp"

#include <type_traits>
#include <vector>

#include "lx_core/bypass.hpp"
#include "lx_core/json.hpp"
#include "lx_core/model/dial.hpp"
#include "lx_core/model/edit.hpp"

namespace lx_core::model {
namespace {

// Rows made with json::field (records that are no dials) have no slider
// and feed no operator.
template <class Row>
constexpr Slider slider_of(const Row& row) {
  if constexpr (requires { row.slider; }) return row.slider;
  else return {};
}
template <class Row>
constexpr std::string_view op_of(const Row& row) {
  if constexpr (requires { row.op; }) return row.op;
  else return {};
}

template <class T>
struct ListOf {
  using type = void;
};
template <class T>
struct ListOf<std::vector<T>> {
  using type = T;
};

template <class R>
consteval bool has_rows();

// The record whose rows a member of type M holds in the schema, or void:
// a described record, or the items of a list of them; never a layer (its
// dials are given once, under "layer").
template <class M>
using Nested = std::conditional_t<json::Described<M>, M, typename ListOf<M>::type>;

template <class M>
consteval bool nests() {
  using N = Nested<M>;
  if constexpr (std::is_void_v<N> || std::is_same_v<N, MaskLayer>) return false;
  else if constexpr (!json::Described<N>) return false;
  else return has_rows<N>();
}

template <class R>
consteval bool has_rows() {
  bool any = false;
  for_each_dial<R>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(json::Describe<R>::fields);
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*row.member)>;
    any = any || slider_of(row).has() || !op_of(row).empty() || nests<M>();
  });
  return any;
}

template <class R>
void write_rows(json::Writer& w) {
  static const R kDefault{};
  w.begin_object();
  for_each_dial<R>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(json::Describe<R>::fields);
    using M = std::remove_cvref_t<decltype(kDefault.*row.member)>;
    constexpr Slider slider = slider_of(row);
    constexpr std::string_view op = op_of(row);
    if constexpr (slider.has() || !op.empty() || nests<M>()) {
      w.key(row.name);
      w.begin_object();
      if constexpr (std::is_same_v<M, float>) {
        w.key("default");
        w.number(kDefault.*row.member);
      }
      if constexpr (slider.has()) {
        w.key("min");
        w.number(slider.min);
        w.key("max");
        w.number(slider.max);
        w.key("step");
        w.number(slider.step);
      }
      if constexpr (!op.empty()) {
        w.key("op");
        w.string(op);
      }
      if constexpr (nests<M>()) {
        w.key(json::Described<M> ? "fields" : "item");
        write_rows<Nested<M>>(w);
      }
      w.end_object();
    }
  });
  w.end_object();
}

template <class Table>
void write_names(json::Writer& w, const Table& table) {
  w.begin_array();
  for (const auto& op : table) w.string(op.name);
  w.end_array();
}

}  // namespace

std::string dial_schema() {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("at_rest");
  w.number(kAtRest);
  w.key("edit");
  write_rows<EditParams>(w);
  w.key("layer");
  write_rows<LayerParams>(w);
  // The records at their defaults, as the records' own writer gives them:
  // what the page starts a new edit and a new layer from.
  w.key("neutral");
  w.begin_object();
  w.key("edit");
  json::Codec<EditParams>::write(w, EditParams{});
  w.key("layer");
  json::Codec<LayerParams>::write(w, LayerParams{});
  w.end_object();
  w.key("operators");
  write_names(w, bypass::OPERATORS);
  w.key("layer_operators");
  write_names(w, bypass::LAYER_OPERATORS);
  w.end_object();
  // Every number written is a finite constant: the text cannot be refused.
  return *std::move(w).finish();
}

}  // namespace lx_core::model
