// Keeping stored edits meaning the same after a dial changed its definition.
//
// The rewriters work on the stored JSON text through the parsed tree, so
// every member they do not touch survives as it was. Each answers the new
// compact text, or nothing when the text is not JSON or nothing needed
// changing: callers write back only the texts they get. None of them is
// idempotent (a second run divides again), so every caller runs each one
// once per database under its marker key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/json.hpp"
#include "lx_core/model/dials.hpp"

namespace lx_core::tone_dial {

// A dial that now acts more strongly per unit: stored values are divided
// by `factor`.
struct DialFactor {
  std::string_view name;
  float factor;
};

// One range extension and the marker key its callers record it under.
struct DialMigration {
  std::string_view key;
  std::span<const DialFactor> fields;
};

// The range extensions, in the order they are applied.
std::span<const DialMigration> dial_migrations();

// The marker key of the midtones lift.
inline constexpr std::string_view kMidtonesLiftedKey = "midtones_lifted_from_curve";

// Divides the listed dials of `value` when it is an object: a number that
// is not exactly 0 becomes (its f32) / factor; a quotient that is not
// finite becomes null. True when a member changed.
bool shrink_fields(std::span<const DialFactor> fields, json::Value& value);
// The record's "fitted_edit" and each of its layers' "params".
bool shrink_record(const DialMigration& migration, json::Value& record);
std::optional<std::string> shrink_params_text(const DialMigration& migration, std::string_view text);
std::optional<std::string> shrink_record_text(const DialMigration& migration, std::string_view text);

// Moves a mid point (x within 0.001 of 0.5) of the object's "curve" into
// its "midtones" dial. True when the object changed.
bool lift_one(json::Value& object);
std::optional<std::string> lift_midtones_text(std::string_view text);
bool lift_midtones_record(json::Value& record);
std::optional<std::string> lift_midtones_record_text(std::string_view text);

// Removes every point near x = 0.5 and, for |midtones| >= 0.5, adds the
// midtones point (0.5, 0.5 + 0.48 midtones / 100, within 0.02 ... 0.98),
// keeping the curve sorted by x.
void set_mid_on_curve(std::vector<model::Point>& curve, float midtones);

}  // namespace lx_core::tone_dial
