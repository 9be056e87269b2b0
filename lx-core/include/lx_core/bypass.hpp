// Switched-off operators: what an edit, or a mask layer's dials, look like
// as they render.
//
// The user's bypass switches write operator names into a `disabled` list;
// the stored record keeps every dial, so switching an operator on again
// brings its dials back. Two constant tables tie each name to the fields it
// sets back to rest: the names are listed here, the fields are the members
// whose rows feed that operator (model/dial.hpp), each set to the default
// its declaration gives. Names are matched exactly and case-sensitively,
// and a name in no table is ignored. Every member feeds at most one
// operator, so the order of the names and any repetition do not matter.
//
// Renders ask for the record as it renders many times per frame, almost
// always with nothing switched off: then the answer borrows the record
// itself, with no copy and no allocation.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace lx_core::model {
struct EditParams;
struct LayerParams;
}  // namespace lx_core::model

namespace lx_core::bypass {

// A record as it renders: either the caller's record itself (borrowed) or
// a new one that this view owns. Moving the view keeps it valid. A borrowed
// view lives no longer than the record it was made from; the operations
// that make views refuse to borrow from a temporary (they take it over
// instead).
template <class T>
class Rendered {
 public:
  static Rendered borrowed(const T& record) noexcept {
    Rendered r;
    r.borrowed_ = &record;
    return r;
  }
  static Rendered owned(T record) {
    Rendered r;
    r.owned_.emplace(std::move(record));
    return r;
  }

  const T& get() const noexcept { return owned_ ? *owned_ : *borrowed_; }
  const T& operator*() const noexcept { return get(); }
  const T* operator->() const noexcept { return &get(); }
  // Whether this is the record passed in rather than a copy.
  bool is_borrowed() const noexcept { return !owned_.has_value(); }
  // The record as an owned value (copied only when borrowed).
  T take() && { return owned_ ? std::move(*owned_) : T(*borrowed_); }

 private:
  Rendered() = default;
  const T* borrowed_ = nullptr;
  std::optional<T> owned_;
};

struct Operator {
  std::string_view name;
  void (*reset)(model::EditParams&);
};

struct LayerOperator {
  std::string_view name;
  void (*reset)(model::LayerParams&);
};

// The 27 edit operators and the 17 layer operators, in the page's order.
extern const std::array<Operator, 27> OPERATORS;
extern const std::array<LayerOperator, 17> LAYER_OPERATORS;

// The dials passed in when their `disabled` list is empty; otherwise a copy
// with `disabled` emptied and every listed operator at rest.
Rendered<model::LayerParams> layer_as_rendered(const model::LayerParams& params);
// From a temporary: the same, owned, without a copy.
Rendered<model::LayerParams> layer_as_rendered(model::LayerParams&& params);

}  // namespace lx_core::bypass
