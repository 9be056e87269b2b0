// The dial-range extensions and the midtones lift on stored JSON texts.
#include "lx_core/tone_dial.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "lx_core/float_order.hpp"
#include "lx_core/json/codecs.hpp"
#include "lx_core/model/edit.hpp"

namespace lx_core::tone_dial {

namespace {

// 5/3 as a 32-bit float: the tone dials reach 5/3 as far per unit as they did.
constexpr std::array<DialFactor, 4> kToneFields{{
    {"highlights", 1.6666666f},
    {"shadows", 1.6666666f},
    {"whites", 1.6666666f},
    {"blacks", 1.6666666f},
}};
// Vibrance reaches twice as far per unit, so a stored 50 becomes 25.
constexpr std::array<DialFactor, 1> kColourFields{{{"vibrance", 2.0f}}};
constexpr std::array<DialMigration, 2> kMigrations{{
    {"tone_dial_extended", kToneFields},
    {"colour_dial_extended", kColourFields},
}};

// Half the width of the band around x = 0.5 where a curve point counts as
// the old midtones point.
constexpr float kMidBand = 0.001f;

// The comparison is strict, and a NaN x answers false, so lift_one neither lifts nor drops such a
// point.
bool near_mid(float x) { return std::fabs(x - 0.5f) < kMidBand; }

// The number's value as a 32-bit float, rounded once; none when it is not
// a number. A value beyond the float range reads as infinity.
std::optional<float> f32_of(const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return std::nullopt;
  float out = 0.0f;
  switch (json::detail::float_from_lexeme(n->lexeme, out)) {
    case json::detail::FloatRead::Ok:
      return out;
    case json::detail::FloatRead::NotFinite:
      return n->lexeme.starts_with('-') ? -INFINITY : INFINITY;
    case json::detail::FloatRead::Invalid:
      break;
  }
  return std::nullopt;
}

// JSON has no infinity or NaN. A dial stored as 1e40 reads as infinity, is still infinite after
// the division, and is written back as null.
json::Value number_or_null(float f) { return std::isfinite(f) ? json::Value(f) : json::Value(); }

// Answers null for a value that is no object as well as for a missing key, so callers need not
// check the type first. Of duplicate keys the first one counts.
json::Value* member(json::Value& object, std::string_view key) {
  json::Value::Object* o = object.if_object();
  if (!o) return nullptr;
  for (json::Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Applies `change` to an edit object and to the "params" of every object
// element of its "layers" array.
template <class F>
bool on_edit_and_layers(json::Value& edit, F&& change) {
  if (!edit.if_object()) return false;
  bool changed = change(edit);
  if (json::Value* layers = member(edit, "layers")) {
    if (json::Value::Array* list = layers->if_array()) {
      for (json::Value& layer : *list) {
        // The call stands before `||`: the other way round, the first change would short-circuit
        // the calls for all later layers.
        if (json::Value* params = member(layer, "params")) changed = change(*params) || changed;
      }
    }
  }
  return changed;
}

template <class F>
bool on_record(json::Value& record, F&& change) {
  // A record keeps its edit one level down. Without a "fitted_edit" object nothing is touched and
  // the answer is false.
  json::Value* edit = member(record, "fitted_edit");
  return edit && on_edit_and_layers(*edit, change);
}

// Parses, rewrites through `change`, and answers the text when it changed.
template <class F>
std::optional<std::string> rewrite_text(std::string_view text, F&& change) {
  // None stands both for a text that does not parse and for one that needed no change, so a caller
  // cannot tell the two apart.
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  if (!change(*tree)) return std::nullopt;
  return json::json_text(*tree);
}

}  // namespace

std::span<const DialMigration> dial_migrations() { return kMigrations; }

// Divides each dial by its factor, so that the stored look stays the same on the longer range:
// highlights 50 / 1.6666666 gives 30. Nothing in the value records that this was done, and a
// second pass would give 18, so the caller must apply a migration once.
bool shrink_fields(std::span<const DialFactor> fields, json::Value& value) {
  if (fields.empty() || !value.if_object()) return false;
  bool changed = false;
  for (const DialFactor& field : fields) {
    json::Value* dial = member(value, field.name);
    if (!dial) continue;
    const std::optional<float> v = f32_of(*dial);
    // Zero is the same at either scale. Skipping it keeps an edit with only resting dials
    // unchanged, so its text is not rewritten.
    if (!v || *v == 0.0f) continue;
    *dial = number_or_null(*v / field.factor);
    changed = true;
  }
  return changed;
}

bool shrink_record(const DialMigration& migration, json::Value& record) {
  return on_record(record, [&](json::Value& v) { return shrink_fields(migration.fields, v); });
}

std::optional<std::string> shrink_params_text(const DialMigration& migration, std::string_view text) {
  return rewrite_text(text, [&](json::Value& edit) {
    return on_edit_and_layers(edit, [&](json::Value& v) { return shrink_fields(migration.fields, v); });
  });
}

std::optional<std::string> shrink_record_text(const DialMigration& migration, std::string_view text) {
  return rewrite_text(text, [&](json::Value& record) { return shrink_record(migration, record); });
}

// Moves the curve's point near x = 0.5 into the midtones dial: y = 0.74 gives 0.24 / 0.48 * 100 =
// 50. The object stays untouched until every point has been read and the lift is known to be
// non-zero.
bool lift_one(json::Value& object) {
  json::Value* curve = member(object, "curve");
  if (!curve) return false;
  const json::Value::Array* list = curve->if_array();
  if (!list || list->empty()) return false;
  std::vector<model::Point> points;
  points.reserve(list->size());
  for (const json::Value& element : *list) {
    const json::Value::Array* pair = element.if_array();
    // One unreadable point gives up the whole curve, since the rewrite below builds it anew from
    // `points` and would lose that entry. Numbers after the first two of a pair are dropped there.
    if (!pair || pair->size() < 2) return false;
    const auto x = f32_of((*pair)[0]);
    const auto y = f32_of((*pair)[1]);
    if (!x || !y) return false;
    points.push_back({*x, *y});
  }
  const auto mid = std::find_if(points.begin(), points.end(), [](const model::Point& p) { return near_mid(p[0]); });
  if (mid == points.end()) return false;
  constexpr auto range = model::slider_of<model::EditParams>(&model::EditParams::midtones);
  const float lift = std::clamp(((*mid)[1] - 0.5f) / 0.48f * 100.0f, range.min, range.max);
  // A middle point at y = 0.5 lifts nothing and stays on the curve.
  if (lift == 0.0f) return false;
  // Removes every point in the band, though only the first gave the lift. This invalidates `mid`,
  // so the lift has to be computed before it.
  std::erase_if(points, [](const model::Point& p) { return near_mid(p[0]); });

  float midtones = lift;
  if (const json::Value* current = member(object, "midtones")) {
    // The lift adds to a dial already set: 50 on a stored 20 makes 70, before the clamp to the
    // slider's range. A stored value that is no number is replaced.
    if (const auto m = f32_of(*current)) midtones = lift + *m;
  }
  object.set("midtones", number_or_null(std::clamp(midtones, range.min, range.max)));
  json::Value::Array rest;
  rest.reserve(points.size());
  for (const model::Point& p : points)
    rest.emplace_back(json::Value::Array{number_or_null(p[0]), number_or_null(p[1])});
  object.set("curve", json::Value(std::move(rest)));
  return true;
}

std::optional<std::string> lift_midtones_text(std::string_view text) {
  return rewrite_text(text, [](json::Value& edit) { return on_edit_and_layers(edit, lift_one); });
}

bool lift_midtones_record(json::Value& record) { return on_record(record, lift_one); }

std::optional<std::string> lift_midtones_record_text(std::string_view text) {
  return rewrite_text(text, lift_midtones_record);
}

// The way back from lift_one: midtones 50 puts a point at y = 0.5 * 0.48 + 0.5 = 0.74. An earlier
// middle point goes first, so repeated calls do not pile points up.
void set_mid_on_curve(std::vector<model::Point>& curve, float midtones) {
  // `!(|x - 0.5| >= band)` also removes a point whose x is NaN.
  std::erase_if(curve, [](const model::Point& p) { return !(std::fabs(p[0] - 0.5f) >= kMidBand); });
  // A dial within half a unit of zero, or NaN, leaves the curve with no middle point.
  if (!(std::fabs(midtones) >= 0.5f)) return;
  curve.push_back({0.5f, std::clamp(midtones / 100.0f * 0.48f + 0.5f, 0.02f, 0.98f)});
  // The new point was added at the end and has to move to its place by x. Points with equal x keep
  // their order.
  std::stable_sort(curve.begin(), curve.end(), [](const model::Point& a, const model::Point& b) {
    return total_order_key(a[0]) < total_order_key(b[0]);
  });
}

}  // namespace lx_core::tone_dial
