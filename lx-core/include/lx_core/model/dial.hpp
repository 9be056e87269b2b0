// The description of a dial: one row per member of an edit's records.
//
// As libvips declares an operation's arguments and darktable introspects a
// module's params, every member of EditParams, LayerParams and the dial
// records is declared once, in its record's json::Describe table, as a
// `dial` row: the JSON field (name, member, read rules) and what the rest of
// the program needs to know of it:
// - its range and step on the page's sliders (numbers only; the records
//   themselves store any finite number);
// - the operator it feeds, whose bypass switch sets it back to its default;
// - how a mask layer's dial folds into the edit's (LayerParams rows);
// - how propagation, and the learned style that goes through the same
//   delta, carry it to another photograph (EditParams rows);
// - whether it is the strength of its record: the number whose being at
//   rest leaves the whole record doing nothing.
// The default is the one the member's declaration gives. Codecs, bypass
// tables, identity tests, the layer fold, the style delta, the engine's
// gates and the page's schema are all read from these rows; adding a dial
// is adding a member and its row.
//
// At rest: a number does nothing to the picture while its magnitude is
// below kAtRest (a NaN never is). The engine's gates skip an operator whose
// dials are all at rest, and the page reads the same rule, so a dial that a
// mean of learned edits left at 0.004 is off on both sides.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lx_core/json_record.hpp"

namespace lx_core::model {

inline constexpr float kAtRest = 0.01f;

// |v| < kAtRest; false for NaN.
constexpr bool at_rest(float v) noexcept { return v < kAtRest && v > -kAtRest; }

// How propagation carries an edit's member to another photograph.
enum class Carry : std::uint8_t {
  own,        // belongs to its own photograph (framing, hand work, bypass): left behind
  mean,       // copied; every number of it averages with the weights
  strong,     // copied; a mean is the plain one over the deltas of magnitude 3 or more
  most_held,  // copied; a mean takes the value most deltas hold
  exposure,   // copied, with the exposed levels it gives the photograph; a lean takes toward's
  mired,      // enters only as a shift in mired from the photograph's as-shot white balance
  curve,      // re-anchored to the other photograph's tones; none in a mean; pulled on a lean
  toward,     // copied; none in a mean; a lean takes toward's
};

// How a mask layer's dial folds into its copy of the edit's.
enum class Merge : std::uint8_t {
  none,       // not a layer dial
  add,        // added, with no limit
  held,       // added, the sum held to the dial's range
  each_held,  // every number of the record added, each sum held to its range
  replaces,   // when set, replaces the edit's
  tint,       // held, or replaces the edit's when the layer sets a temperature
  not_empty,  // a list that is not empty replaces the edit's
  strength,   // when its strength is not 0: the strength held, the rest replace
};

struct Slider {
  float min = 0.0f;
  float max = 0.0f;
  float step = 0.0f;
  constexpr bool has() const noexcept { return step > 0.0f; }
};

template <class R, class M, class C = json::Codec<M>>
struct Dial : json::Field<R, M, C> {
  using Base = json::Field<R, M, C>;
  Slider slider{};
  std::string_view op{};  // the operator whose bypass resets this member
  Carry carry = Carry::mean;
  Merge merge = Merge::none;
  bool is_strength = false;

  constexpr Dial req() const { return with_base(Base::req()); }
  constexpr Dial also(std::string_view old_name) const { return with_base(Base::also(old_name)); }
  constexpr Dial skip_null() const { return with_base(Base::skip_null()); }
  template <class C2>
  constexpr Dial<R, M, C2> with() const {
    return Dial<R, M, C2>{{Base::name, Base::member, Base::required, Base::alias, Base::omit_null},
                          slider, op, carry, merge, is_strength};
  }

  // The page's slider: from `lo` to `hi` in steps of `step`.
  constexpr Dial range(float lo, float hi, float step = 1.0f) const { return range(Slider{lo, hi, step}); }
  constexpr Dial range(Slider s) const {
    Dial d = *this;
    d.slider = s;
    return d;
  }
  constexpr Dial feeds(std::string_view op_name) const {
    Dial d = *this;
    d.op = op_name;
    return d;
  }
  constexpr Dial carried(Carry c) const {
    Dial d = *this;
    d.carry = c;
    return d;
  }
  constexpr Dial own() const { return carried(Carry::own); }
  constexpr Dial merges(Merge m) const {
    Dial d = *this;
    d.merge = m;
    return d;
  }
  constexpr Dial strength() const {
    Dial d = *this;
    d.is_strength = true;
    return d;
  }

 private:
  constexpr Dial with_base(const Base& b) const {
    Dial d = *this;
    static_cast<Base&>(d) = b;
    return d;
  }
};

// The row of `member`, of the record that declares it; or, given R, of
// record R, which inherits it (the dials an edit and a layer share).
template <class R = void, class M, class B>
constexpr auto dial(std::string_view name, M B::*member) {
  using Record = std::conditional_t<std::is_void_v<R>, B, R>;
  static_assert(std::is_base_of_v<B, Record>);
  return Dial<Record, M>{{name, static_cast<M Record::*>(member)}};
}

// Calls fn(i) for each row of R's description, i a
// std::integral_constant<std::size_t, I>, so that the row,
// std::get<i>(json::Describe<R>::fields), is a constant expression and its
// rules can choose code with `if constexpr`.
template <class R, class Fn>
constexpr void for_each_dial(Fn&& fn) {
  using Rows = std::remove_cvref_t<decltype(json::Describe<R>::fields)>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<Rows>>{});
}

// The slider of record R's row for `member` (declared by R or inherited);
// no slider when no row of R names it. A constant expression, so a clamp
// can read its bounds from the row.
template <class R, class M, class B>
constexpr Slider slider_of(M B::*member) noexcept {
  M R::*const wanted = member;
  Slider s{};
  for_each_dial<R>([&](auto i) {
    const auto& row = std::get<decltype(i)::value>(json::Describe<R>::fields);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(row.member)>, M R::*>) {
      if (row.member == wanted) s = row.slider;
    }
  });
  return s;
}

// Every number of record `r` at rest: its number rows and those of the
// records it holds, by their rows. Switches, lists and mask references play
// no part. An operator fed by such a record does nothing while it holds.
template <class R>
constexpr bool all_at_rest(const R& r) noexcept {
  bool rest = true;
  for_each_dial<R>([&](auto i) {
    const auto& row = std::get<decltype(i)::value>(json::Describe<R>::fields);
    using M = typename std::remove_cvref_t<decltype(row)>::Member;
    if constexpr (std::is_same_v<M, float>) {
      rest = rest && at_rest(r.*row.member);
    } else if constexpr (json::Described<M>) {
      rest = rest && all_at_rest(r.*row.member);
    }
  });
  return rest;
}

// The usual slider of a signed dial, -100 to 100 in whole steps, and of a
// strength, 0 to 100.
inline constexpr Slider kSigned{-100.0f, 100.0f, 1.0f};
inline constexpr Slider kPercent{0.0f, 100.0f, 1.0f};

}  // namespace lx_core::model
