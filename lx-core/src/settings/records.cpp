// Readers and writers of the settings records, all through the shared codec.
#include <tuple>

#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/export_options.hpp"

namespace lx_core::settings {

std::expected<Watermark, json::JsonError> Watermark::from_json_value(const json::Value& value) {
  return json::from_value<Watermark>(value);
}

std::expected<ExportOptions, json::JsonError> ExportOptions::from_json_value(const json::Value& value) {
  return json::from_value<ExportOptions>(value);
}

std::expected<json::Value, json::JsonError> ExportOptions::to_json_value() const { return json::to_value(*this); }

std::expected<AppSettings, json::JsonError> AppSettings::from_json_text(std::string_view text) {
  return json::from_text<AppSettings>(text);
}

std::expected<AppSettings, json::JsonError> AppSettings::from_json_value(const json::Value& value) {
  return json::from_value<AppSettings>(value);
}

// Works on a copy, so the caller's settings keep the real key. An empty key stays empty, which
// lets the receiver tell "no key" from "key stored". Store::save reads the placeholder as "keep
// the current key", so a reply can be sent back unchanged.
std::expected<std::string, json::JsonError> AppSettings::reply_body(const AppSettings& settings) {
  AppSettings masked = settings;
  if (!masked.anthropic_api_key.empty()) masked.anthropic_api_key = std::string(kStoredKeyPlaceholder);
  return json::to_text(masked);
}

// Writes the members in the order of the Describe field list, each through its own Coder, so a
// field added there reaches the file without a change here. With with_key false the key member is
// absent altogether rather than written empty.
std::expected<std::string, json::JsonError> file_text(const AppSettings& settings, bool with_key) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // The key's home is the credential store, not this file.
          if (field.name == "anthropic_api_key" && !with_key) return;
          w.key(field.name);
          std::remove_cvref_t<decltype(field)>::Coder::write(w, settings.*(field.member));
        };
        (one(f), ...);
      },
      json::Describe<AppSettings>::fields);
  w.end_object();
  return std::move(w).finish();
}

LX_DEFAULT_SPECIAL_MEMBERS(AppSettings);
// The cloud key takes part, so settings that differ only in it are unequal.
bool AppSettings::operator==(const AppSettings&) const = default;

}  // namespace lx_core::settings
