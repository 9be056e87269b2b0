/*
 * Answers the page's requests about settings, memory planning, cache size and the machine's
 * capacity. Settings handlers end in settings_reply, which turns an AppSettings into the JSON the
 * page sees. Planning and capacity requests draw on the AppState taken from the call, on the
 * stored settings or on figures from the operating system. Saving settings does the most work: it
 * updates the running state, then the stored settings, then the catalogue's labels and the disk
 * cache, in that order.
 */
#include "quillmere_lib/commands/system.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/store.hpp"
#include "quillmere_lib/cache_gc.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::settings::AppSettings;
using state::AppState;

constexpr std::string_view kTarget = "quillmere_lib::commands";

// The settings as the page sees them: every key, the cloud key masked, and
// after them "cloud_key_home", where the key is kept ("protected",
// "settings_file" or "this_run"), so the page can tell the photographer a
// key no credential store has taken.
Reply settings_reply(const AppSettings& settings) {
  auto body = AppSettings::reply_body(settings);
  if (!body) return refuse(err(body.error()));
  auto value = json::parse(*body);
  if (!value) return refuse(err(value.error()));
  const lx_core::settings::Store* store = lx_core::settings::process_store();
  // With no store in the process, or with an empty key, Protected is reported, so the page gets no
  // reason to warn about a key.
  const auto home = store && !settings.anthropic_api_key.empty() ? store->key_home()
                                                                   : lx_core::settings::KeyHome::Protected;
  value->set("cloud_key_home", lx_core::settings::key_home_name(home));
  return Answer{std::move(*value)};
}

}  // namespace

Reply get_app_settings(Call&) { return settings_reply(AppSettings::load()); }

Reply get_default_app_settings(Call&) { return settings_reply(AppSettings{}); }

Reply set_app_settings(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto settings = call.arg<AppSettings>("settings");
  if (!settings) return refuse(settings.error());
  AppState& state = **app;

  state.apply_settings(*settings);
  state.empty_render_caches();

  // Read before the save below replaces it: the old labels are needed here for the counter and
  // again after the save, to find the ones that were dropped.
  const AppSettings before = AppSettings::load();
  // A label id once handed out is never handed out again, also when the
  // page sent an older counter: a new label must not take over the photos
  // of one that is being removed.
  settings->label_seq = std::max(settings->label_seq, before.label_seq);
  // The ids count as well as the counter: with 4 sent, 5 stored and an old label numbered 7, the
  // counter ends at 7.
  for (const auto& label : before.labels) settings->label_seq = std::max(settings->label_seq, label.id);
  settings->normalize_labels();
  if (auto saved = AppSettings::save(*settings); !saved) return refuse(err(saved.error()));

  std::set<std::uint32_t> kept;
  for (const auto& label : settings->labels) kept.insert(label.id);
  const auto catalog = state.catalog();
  for (const auto& label : before.labels) {
    if (kept.contains(label.id)) continue;
    // A label that cannot be cleared is only logged: the settings are already saved, so the loop
    // goes on and the call still succeeds.
    if (auto cleared = catalog->remove_label_everywhere(label.id); !cleared)
      lx_core::log::warn(kTarget, "could not clear label {}: {}", label.id, cleared.error().to_string());
  }
  state.prune_disk_cache();
  return settings_reply(*settings);
}

Reply memory_plan(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto budget = call.arg<std::uint64_t>("budgetMb");
  if (!budget) return refuse(budget.error());
  const state::MemoryPlan plan = (*app)->plan_for(*budget);
  return json_reply(MemoryPlanDto{plan.slots, plan.working_mb, plan.cache_mb, plan.largest_mp});
}

// Returns {ahead, behind}. The limits are inclusive: 2048 gives {3, 1}, 2049 gives {5, 1}, and
// anything over 16384 gives {10, 2}.
std::pair<std::uint64_t, std::uint64_t> viewer_reach(std::uint64_t budget_mb) {
  if (budget_mb <= 2048) return {3, 1};
  if (budget_mb <= 6144) return {5, 1};
  if (budget_mb <= 16384) return {8, 2};
  return {10, 2};
}

Reply viewer_plan(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const auto [ahead, behind] = viewer_reach(AppSettings::load().memory_budget_mb);
  const std::uint64_t parallel = std::max<std::uint64_t>((*app)->memory_plan().slots, 1);
  return json_reply(ViewerPlanDto{ahead, behind, parallel});
}

Reply cache_usage(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  // One handle serves both reads, so the directory and the catalogue belong to the same library
  // even if another becomes active meanwhile.
  const auto library = (*app)->active();
  CacheUsageDto usage;
  usage.total = cache_gc::dir_bytes(library->cache_dir);
  // What cannot be listed cannot be pruned either: it counts in the total.
  if (auto found = cache_gc::candidates(library->cache_dir, *library->catalog)) {
    for (const cache_gc::Candidate& c : *found) usage.evictable += c.bytes;
  }
  return json_reply(usage);
}

Reply develop_device_status(Call&) { return json_reply(lx_image::device::report()); }

// Gives whole MB, rounded down: "MemTotal: 2000000 kB" yields 1953. The unit word is not looked
// at, and a missing line or a malformed number gives nullopt.
std::optional<std::uint64_t> memory_mb_from_meminfo(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    if (!line.starts_with("MemTotal:")) continue;
    // The second whitespace-separated word: the number of kB.
    std::string_view rest = line.substr(9);
    const std::size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    rest = rest.substr(0, rest.find_first_of(" \t"));
    std::uint64_t kb = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    // The whole word must be digits: from_chars alone would accept "12x" as 12.
    if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
    // Keeps kb * 1024 below from wrapping around.
    if (kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return kb * 1024 / (1024 * 1024);
  }
  return std::nullopt;
}

// The path need not exist yet: the loop climbs to the nearest existing directory, so a missing
// /a/b/c is measured at /a/b or, failing that, /a. Running out of parents gives nullopt.
std::optional<std::uint64_t> free_bytes_near(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(at, ec)) break;
    const auto up = lx_core::paths::parent(at);
    if (!up || up->empty()) return std::nullopt;
    at = *up;
  }
  struct statvfs fs_stats {};
  if (::statvfs(at.c_str(), &fs_stats) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; both are widened
  // first so the product is made in 64 bits.
  return static_cast<std::uint64_t>(fs_stats.f_bavail) * static_cast<std::uint64_t>(fs_stats.f_frsize);
}

Reply system_capacity(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  CapacityDto capacity;
  // An unreadable /proc/meminfo does not refuse the call; the disk figure is still gathered.
  if (auto meminfo = lx_core::files::read_file("/proc/meminfo")) capacity.memory_mb = memory_mb_from_meminfo(*meminfo);
  capacity.cache_disk_free = free_bytes_near((*app)->cache_dir());
  return json_reply(capacity);
}

}  // namespace quillmere_lib::commands
