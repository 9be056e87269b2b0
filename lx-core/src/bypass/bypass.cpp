// The operator tables and the two "as it renders" operations.
#include "lx_core/bypass.hpp"

#include <string>
#include <vector>

#include "lx_core/model/edit.hpp"

namespace lx_core::bypass {

using model::EditParams;
using model::LayerParams;

namespace {

// The operators, in the page's order. Which members each one sets back to
// rest is read from the records' rows (the operator each member feeds).
constexpr std::array<std::string_view, 27> kEditOperators{
    "exposure", "contrast", "highlights", "shadows",     "whites",   "blacks",   "midtones",
    "curve",    "wb",       "saturation", "vibrance",    "colors",   "camera_look", "clarity",
    "dehaze",   "lens_blur", "details",   "elements",    "portrait", "animals",  "retouch",
    "sharpen",  "denoise",  "vignette",   "lens",        "crop",     "layers",
};
constexpr std::array<std::string_view, 17> kLayerOperators{
    "exposure", "contrast", "highlights", "shadows", "whites", "blacks",  "midtones", "curve",   "wb",
    "saturation", "vibrance", "colors",   "clarity", "dehaze", "details", "sharpen",  "denoise",
};

template <class R, std::size_t N>
consteval bool rows_name_listed_operators(const std::array<std::string_view, N>& names) {
  auto listed = [&](std::string_view op) {
    for (std::string_view n : names)
      if (n == op) return true;
    return false;
  };
  auto fed = [&](std::string_view n) {
    return std::apply([&](const auto&... row) { return ((row.op == n) || ...); }, json::Describe<R>::fields);
  };
  const bool every_row = std::apply(
      [&](const auto&... row) { return ((row.op.empty() || listed(row.op)) && ...); }, json::Describe<R>::fields);
  bool every_operator = true;
  for (std::string_view n : names) every_operator = every_operator && fed(n);
  return every_row && every_operator;
}
static_assert(rows_name_listed_operators<EditParams>(kEditOperators), "a row feeds an unlisted operator, or one feeds none");
static_assert(rows_name_listed_operators<LayerParams>(kLayerOperators), "a row feeds an unlisted operator, or one feeds none");

// Sets every member that feeds operator K back to the default its
// declaration gives (for the sharpening radius 1, for the vignette's size
// and feather 15 and 60: the defaults are the neutral values). The rows are
// chosen while compiling: each reset holds only the assignments of its own
// members, not a test of every row.
template <class R, const auto& kNames, std::size_t K>
void reset_operator(R& record) {
  static const R kDefault{};
  constexpr auto& rows = json::Describe<R>::fields;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      constexpr auto& row = std::get<J>(rows);
      if constexpr (row.op == kNames[K]) record.*row.member = kDefault.*row.member;
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(rows)>>>{});
}

template <class Op, class R, const auto& kNames>
constexpr auto operator_table() {
  return [&]<std::size_t... K>(std::index_sequence<K...>) {
    return std::array<Op, sizeof...(K)>{Op{kNames[K], &reset_operator<R, kNames, K>}...};
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(kNames)>>>{});
}

}  // namespace

const std::array<Operator, 27> OPERATORS = operator_table<Operator, EditParams, kEditOperators>();
const std::array<LayerOperator, 17> LAYER_OPERATORS = operator_table<LayerOperator, LayerParams, kLayerOperators>();

namespace {

// Applies the resets named in `names` to `record`, whose own list has
// already been emptied. The first equal name of the table wins; others are
// passed over without a word.
template <class T, class Table>
void reset_named(T& record, const std::vector<std::string>& names, const Table& table) {
  for (const std::string& name : names) {
    for (const auto& op : table) {
      if (op.name == name) {
        op.reset(record);
        break;
      }
    }
  }
}

template <class T, class Table>
Rendered<T> rendered_copy(const T& record, const Table& table) {
  if (record.disabled.empty()) return Rendered<T>::borrowed(record);
  T copy = record;
  copy.disabled.clear();
  reset_named(copy, record.disabled, table);
  return Rendered<T>::owned(std::move(copy));
}

template <class T, class Table>
Rendered<T> rendered_taken(T&& record, const Table& table) {
  const std::vector<std::string> names = std::move(record.disabled);
  record.disabled.clear();
  reset_named(record, names, table);
  return Rendered<T>::owned(std::move(record));
}

}  // namespace

Rendered<LayerParams> layer_as_rendered(const LayerParams& params) { return rendered_copy(params, LAYER_OPERATORS); }

Rendered<LayerParams> layer_as_rendered(LayerParams&& params) {
  return rendered_taken(std::move(params), LAYER_OPERATORS);
}

}  // namespace lx_core::bypass

namespace lx_core::model {

bypass::Rendered<EditParams> EditParams::as_rendered() const& {
  return bypass::rendered_copy(*this, bypass::OPERATORS);
}

bypass::Rendered<EditParams> EditParams::as_rendered() && {
  return bypass::rendered_taken(std::move(*this), bypass::OPERATORS);
}

}  // namespace lx_core::model
