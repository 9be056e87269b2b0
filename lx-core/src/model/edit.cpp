// The edit record's entry points: one writer, three readers over one
// description.
#include "lx_core/model/edit.hpp"

#include "lx_core/log.hpp"

namespace lx_core::model {

std::expected<std::string, json::JsonError> EditParams::serialize() const { return json::to_text(*this); }

std::expected<EditParams, json::JsonError> EditParams::from_json(std::string_view text) {
  return json::from_text<EditParams>(text);
}

std::expected<EditParams, json::JsonError> EditParams::from_json_value(const json::Value& value) {
  return json::from_value<EditParams>(value);
}

// Reads into a record at its defaults. On failure the partly filled record is dropped and only the
// error is moved out.
std::expected<EditParams, json::JsonError> EditParams::read_json(const json::Value& member) {
  EditParams out;
  if (auto st = json::Codec<EditParams>::read(member, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// This only logs; treating the stored value as absent is left to the caller.
void warn_unreadable(std::int64_t photo_id, std::string_view column, const json::JsonError& error) {
  log::warn("lx_core::model", "photo {}: stored {} does not read and is treated as absent: {}", photo_id, column,
            error.to_string());
}

LX_DEFAULT_SPECIAL_MEMBERS(EditParams);
// Compares member by member, so a NaN in a compared float makes a record unequal even to its own
// copy.
bool EditParams::operator==(const EditParams&) const = default;

}  // namespace lx_core::model
