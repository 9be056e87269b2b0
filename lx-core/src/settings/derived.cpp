// What other parts need from the settings: the organiser's and the score's
// configurations, the export dialog's folder, the remembered export folder
// and the tidied label list.
#include "settings/derived.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "lx_core/files.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"

namespace lx_core::settings {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a folder counts; any stat error counts as not a
// folder.
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing is treated as unset, so callers go on to their fallback.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::string trim_unicode(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

namespace detail {

organize::OrganizeConfig organize_cfg_with(const AppSettings& s, const Learner& learner) {
  organize::OrganizeConfig cfg;
  cfg.burst_max_gap_s = s.burst_max_gap_s;
  cfg.burst_min_sim = s.burst_min_sim;
  // At least one photo of a burst is kept: a setting of 0 becomes 1.
  cfg.burst_keep_max = std::max<std::uint64_t>(s.burst_keep_max, 1);
  cfg.burst_forgive_points = s.burst_forgive_points;
  cfg.cut_threshold = s.cut_threshold;
  cfg.scene_split = s.scene_split;
  cfg.rank = organize::RankWeights{s.rank_sharpness, s.rank_focus,  s.rank_exposure, s.rank_framing,
                                   s.rank_motion,    s.rank_tilt,   s.rank_aesthetic};
  const grade::ScoreConfig base = grade::base_config(s.blur_abs_floor, s.perfect_score, s.good_score);
  cfg.score = base;
  // Without the user's consent to learning, or with an empty learner, the result carries the base
  // score and no learned kinds or offsets.
  if (!s.learn_from_my_grades || !learner) return cfg;

  // The learner is given the unweighted base configuration; its weights are applied to the copy in
  // cfg afterwards.
  const std::optional<grade_store::Learned> learned = learner(base);
  if (!learned) return cfg;
  cfg.score = grade::with_weights(cfg.score, learned->weights ? learned->weights->general : grade::kUnitWeights);
  if (learned->weights && !learned->weights->kinds.empty()) {
    std::vector<organize::KindCluster> kinds;
    for (const grade_store::LearnedKind& k : learned->weights->kinds) kinds.push_back({k.centroid, k.weights});
    cfg.kinds = std::move(kinds);
  }
  // Offsets are taken independently of the weights, so either can be present without the other.
  if (learned->offsets) cfg.offsets = learned->offsets->anchors;
  return cfg;
}

std::optional<fs::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, hence both checks.
  // pw_dir points into buf, so the path is built before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_pictures_dir() {
  const std::optional<fs::path> home = home_dir();
  std::optional<fs::path> config = env_path("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like a missing one. The home folder is required only for
  // this fallback and for entries that start with $HOME.
  if (!config || !config->is_absolute()) {
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  const auto text = files::read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  // Walks the file line by line, including a last line without a newline. A later usable entry
  // replaces an earlier one, while an unusable line leaves the earlier result standing.
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view key = "XDG_PICTURES_DIR=";
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    // The size check rejects a lone quote; the value must open with a quote directly after the
    // equals sign.
    if (l.size() < 2 || l.front() != '"') continue;
    const auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      value.remove_prefix(5);
      // Joined as text because the remainder starts with a slash, and the path operator / would
      // then drop the home folder. With home /home/u, "$HOME/Pictures" becomes /home/u/Pictures.
      std::string joined = home->native();
      joined += value;
      found = fs::path(joined);
    } else if (value.starts_with("/")) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

std::optional<std::string> export_start_dir_with(const AppSettings& s, const std::optional<fs::path>& pictures,
                                                 const std::optional<fs::path>& home) {
  // Order is preference: the last used folder, the configured one, Pictures, then home. Existence
  // is tested at call time, so a deleted or unmounted folder gives way to the next candidate.
  std::vector<fs::path> candidates;
  if (!s.last_export_dir.empty()) candidates.emplace_back(s.last_export_dir);
  if (!s.export_dir.empty()) candidates.emplace_back(s.export_dir);
  if (pictures && !pictures->empty()) candidates.push_back(*pictures);
  if (home && !home->empty()) candidates.push_back(*home);
  for (const fs::path& c : candidates) {
    if (is_dir(c)) return paths::display(c);
  }
  return std::nullopt;
}

Result<void> remember_export_dir_in(Store& store, std::string_view folder) {
  // An empty or vanished folder is skipped and reported as success, leaving the remembered one in
  // place.
  if (folder.empty() || !is_dir(fs::path(folder))) return {};
  return store.update([folder](AppSettings& s) {
    // Returning false tells Store::update that nothing changed, which spares a rewrite of the
    // settings file.
    if (s.last_export_dir == folder) return false;
    s.last_export_dir = std::string(folder);
    return true;
  });
}

}  // namespace detail

organize::OrganizeConfig AppSettings::organize_cfg() const {
  return detail::organize_cfg_with(*this, [](const grade::ScoreConfig& base) { return grade_store::learned(base); });
}

// Builds the whole organiser configuration for each call, learning included, so a caller with many
// embeddings does better to call organize_cfg once and reuse it.
grade::ScoreConfig AppSettings::score_config_for(std::span<const float> embedding) const {
  return organize_cfg().score_config_for(embedding);
}

std::optional<std::string> AppSettings::export_start_dir() const {
  return detail::export_start_dir_with(*this, detail::xdg_pictures_dir(), detail::home_dir());
}

Result<void> AppSettings::remember_export_dir(std::string_view folder) {
  Store* store = process_store();
  // Before init() there is no store; the call succeeds and nothing is remembered.
  if (!store) return {};
  return detail::remember_export_dir_in(*store, folder);
}

void AppSettings::normalize_labels() {
  // The sequence is raised past all existing ids first, so a newly issued id cannot match one held
  // further down the list. With label_seq 0 and ids 3, 3, 0, 5 it becomes 5; the labels then get
  // 3, 6, 7 and 5.
  for (const PhotoLabel& l : labels) label_seq = std::max(label_seq, l.id);
  std::set<std::uint32_t> in_use;
  std::vector<PhotoLabel> kept;
  for (PhotoLabel& l : labels) {
    std::string name = trim_unicode(l.name);
    if (name.empty()) continue;
    // The first label with a given id keeps it; later duplicates and labels with id 0 get a new
    // one. Labels with blank names were dropped above, so they reserve nothing in in_use.
    if (l.id == 0 || in_use.contains(l.id)) {
      // Ids are 32-bit; past the last one, the lowest free id is taken
      // rather than wrapping onto a label in use.
      if (label_seq == UINT32_MAX) {
        std::uint32_t free = 1;
        while (in_use.contains(free)) ++free;
        l.id = free;
      } else {
        l.id = ++label_seq;
      }
    }
    in_use.insert(l.id);
    kept.push_back({l.id, std::move(name)});
  }
  labels = std::move(kept);
}

}  // namespace lx_core::settings
