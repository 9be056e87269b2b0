// The application-wide settings record: every option the user sets for the
// application as a whole, across all libraries. A plain value; the settings
// store (store.hpp) holds the current one and every reader takes a copy.
//
// JSON form: one object, every member in declaration order under its own
// name. Readers take defaults for missing keys, skip unknown keys, also
// accept a positional array, and fail whole on anything else (null, a value
// of the wrong kind, an integer out of range, a repeated key, an unknown
// spelling). No range is checked beyond the types: which values the user may
// pick is the settings dialog's business.
//
// The cloud key (`anthropic_api_key`) is carried in memory like any other
// member, but it never reaches "settings.json" (the file writer leaves it
// out) nor the page (replies carry a placeholder, see reply_body).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/settings/codec.hpp"
#include "lx_core/settings/export_options.hpp"
#include "lx_core/settings/labels.hpp"
#include "lx_core/special_members.hpp"

namespace lx_core::organize {
struct OrganizeConfig;
}
namespace lx_core::grade {
struct ScoreConfig;
}

namespace lx_core::settings {

// What the page is sent in place of a stored cloud key, and what it sends
// back to keep it. Bullets: no key has them, the dialog shows them masked.
inline constexpr std::string_view kStoredKeyPlaceholder = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct AppSettings {
  std::uint8_t export_quality = 95;  // takes the place of an export's jpeg_quality 95
  ExportOptions export_options;      // key "export"
  std::vector<ExportPreset> export_presets;
  std::string export_dir;       // one-click export folder; empty: ask each time
  std::string last_export_dir;  // where the last export went
  double burst_max_gap_s = 2.5;  // seconds
  float burst_min_sim = 0.94f;   // 0..1
  std::uint64_t burst_keep_max = 3;
  float burst_forgive_points = 5.0f;
  float blur_abs_floor = 25.0f;
  float cut_threshold = 0.35f;
  float scene_split = 1.6f;
  float perfect_score = 75.0f;  // out of 100
  float good_score = 50.0f;     // out of 100
  bool learn_from_my_grades = false;
  float rank_sharpness = 0.4f;
  float rank_focus = 0.2f;
  float rank_exposure = 0.12f;
  float rank_framing = 0.08f;
  float rank_motion = 0.12f;
  float rank_tilt = 0.05f;
  float rank_aesthetic = 0.08f;
  float default_camera_look = 100.0f;  // per cent
  std::uint32_t max_render_px = 2560;  // 0: no limit
  std::uint32_t proxy_long_edge = 2560;
  std::uint8_t proxy_quality = 90;
  float local_tag_min_sigma = 1.9f;  // standard deviations
  std::uint64_t local_tag_max_count = 5;
  bool auto_analyze = true;
  bool cloud_tagging = false;
  std::string anthropic_api_key;  // secret: see the file comment
  std::string cloud_tag_model = "claude-haiku-4-5";
  std::string develop_device = "auto";  // exactly "cpu" or "gpu" chooses; anything else lets the engine
  std::uint64_t memory_budget_mb = 4096;  // MiB
  std::vector<PhotoLabel> labels;
  std::uint32_t label_seq = 0;  // highest label id handed out
  std::uint64_t disk_cache_mb = 20480;  // MiB; 0: no limit
  bool delete_to_trash = false;

  AppSettings clone() const { return *this; }

  // Reads one whole JSON text; errors carry line and column.
  static std::expected<AppSettings, json::JsonError> from_json_text(std::string_view text);
  // Reads a parsed value (the settings the page sends).
  static std::expected<AppSettings, json::JsonError> from_json_value(const json::Value& value);

  // The compact body of every settings reply to the page: all members, the
  // cloud key replaced by kStoredKeyPlaceholder when one is held and by ""
  // when none is. Fails only on a non-finite float.
  static std::expected<std::string, json::JsonError> reply_body(const AppSettings& settings);

  // The settings store's current record (store.hpp): a copy, or the
  // defaults while the store is empty.
  static AppSettings load();
  // Makes `settings` current and rewrites the file; see store.hpp.
  static Result<void> save(const AppSettings& settings);
  // Changes the current record and rewrites the file as one step, serialised
  // with every save, so a change made from a fresh copy can never overwrite
  // a newer save. `change` answers whether anything changed; when it did
  // not, nothing is written. Before the store is filled, nothing happens.
  static Result<void> update(const std::function<bool(AppSettings&)>& change);

  // ---- derived configurations (settings/derived.cpp) ----------------------
  // The organiser's configuration under these settings, with what the grade
  // store learned from hand-set grades when "learn_from_my_grades" is on.
  organize::OrganizeConfig organize_cfg() const;
  // The score configuration for a photograph with this embedding.
  grade::ScoreConfig score_config_for(std::span<const float> embedding) const;
  // The folder an export dialog opens in: the remembered export folder, the
  // one-click export folder, Pictures, home; the first that is a directory.
  std::optional<std::string> export_start_dir() const;
  // Remembers the folder an export went to. A folder that is not an existing
  // directory is silently not remembered.
  static Result<void> remember_export_dir(std::string_view folder);
  // Tidies the label list before a save: trimmed names, blank ones dropped,
  // missing or repeated ids numbered after "label_seq".
  void normalize_labels();

  LX_SPECIAL_MEMBERS_OUT_OF_LINE(AppSettings);
  bool operator==(const AppSettings&) const;
};

// The record as pretty JSON, the form of "settings.json": two-space
// indentation, ": " after keys, no newline at the end, without the cloud key
// unless `with_key` (a key no credential store has taken stays in the file
// it was found in: see Store).
std::expected<std::string, json::JsonError> file_text(const AppSettings& settings, bool with_key = false);

}  // namespace lx_core::settings

template <>
struct lx_core::json::Describe<lx_core::settings::AppSettings> {
  using R = lx_core::settings::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      json::field("export_quality", &R::export_quality),
      json::field("export", &R::export_options),
      json::field("export_presets", &R::export_presets),
      json::field("export_dir", &R::export_dir),
      json::field("last_export_dir", &R::last_export_dir),
      json::field("burst_max_gap_s", &R::burst_max_gap_s),
      json::field("burst_min_sim", &R::burst_min_sim),
      json::field("burst_keep_max", &R::burst_keep_max),
      json::field("burst_forgive_points", &R::burst_forgive_points),
      json::field("blur_abs_floor", &R::blur_abs_floor),
      json::field("cut_threshold", &R::cut_threshold),
      json::field("scene_split", &R::scene_split),
      json::field("perfect_score", &R::perfect_score),
      json::field("good_score", &R::good_score),
      json::field("learn_from_my_grades", &R::learn_from_my_grades),
      json::field("rank_sharpness", &R::rank_sharpness),
      json::field("rank_focus", &R::rank_focus),
      json::field("rank_exposure", &R::rank_exposure),
      json::field("rank_framing", &R::rank_framing),
      json::field("rank_motion", &R::rank_motion),
      json::field("rank_tilt", &R::rank_tilt),
      json::field("rank_aesthetic", &R::rank_aesthetic),
      json::field("default_camera_look", &R::default_camera_look),
      json::field("max_render_px", &R::max_render_px),
      json::field("proxy_long_edge", &R::proxy_long_edge),
      json::field("proxy_quality", &R::proxy_quality),
      json::field("local_tag_min_sigma", &R::local_tag_min_sigma),
      json::field("local_tag_max_count", &R::local_tag_max_count),
      json::field("auto_analyze", &R::auto_analyze),
      json::field("cloud_tagging", &R::cloud_tagging),
      json::field("anthropic_api_key", &R::anthropic_api_key),
      json::field("cloud_tag_model", &R::cloud_tag_model),
      json::field("develop_device", &R::develop_device),
      json::field("memory_budget_mb", &R::memory_budget_mb),
      json::field("labels", &R::labels),
      json::field("label_seq", &R::label_seq),
      json::field("disk_cache_mb", &R::disk_cache_mb),
      json::field("delete_to_trash", &R::delete_to_trash),
  };
};
template <>
struct lx_core::json::Codec<lx_core::settings::AppSettings>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::AppSettings> {};
