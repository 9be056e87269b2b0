// The optional add-on models: their fixed table, where their files live, and
// their download job.
//
// On disk: <data>/addons/<id>/ holds the model file under the add-on's file
// name and, while the add-on is switched off, an empty marker file "off";
// during a download also its partial file. Removing an add-on deletes its
// folder. Switching on and off belongs to the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/jobs.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/net.hpp"

namespace lx_ml::addons {

struct Addon {
  std::string id;       // also its folder's name
  std::string name;     // shown, and the message of its download's progress
  std::string summary;  // what it does
  std::string where_;   // where in the editor or export it is used
  std::string licence;  // credit and licence statement
  std::string source;   // where the model comes from, places separated by " · "
  std::string file;     // the model file's name inside its folder
  std::string url;      // the HTTPS address it is fetched from ("" in builds without a download base)
  std::string sha256;   // the expected digest ("" when the build was given none)
  std::uint64_t size_bytes = 0;
  bool beta = false;

  bool operator==(const Addon&) const = default;
};

// The three add-ons in table order: clothing, depth, upscaler. Addresses
// and digests come from the build's release configuration.
const std::vector<Addon>& all();

// The add-on called exactly `id` (letter case included) in `table`, or
// nullptr.
const Addon* find(std::span<const Addon> table, std::string_view id);

// The marker whose presence switches an add-on off.
inline constexpr std::string_view kOffMarker = "off";

// <data_dir>/addons/<id>.
std::filesystem::path dir(const std::filesystem::path& data_dir, const Addon& addon);
// The same under the application's data directory.
std::filesystem::path dir(const Addon& addon);

// The add-on as a manifest entry: its id as name, its one address.
models::ModelEntry entry(const Addon& addon);

// dir/file when that is a regular file (links followed).
std::optional<std::filesystem::path> installed(const std::filesystem::path& data_dir, const Addon& addon);

// Deletes the add-on's folder with everything in it; a folder that does not
// exist counts as success. Io with the folder's path otherwise.
Result<void> remove(const std::filesystem::path& data_dir, const Addon& addon);

// Job progress at most every 250 ms: the first piece always reports, then a
// piece reports when 250 ms have passed since the last report, or when it
// completes the total.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  explicit ProgressThrottle(Clock::time_point started) : last_(started - std::chrono::seconds(1)) {}
  bool should_report(std::uint64_t done, std::uint64_t total, Clock::time_point now);

 private:
  Clock::time_point last_;
};

// The add-on download job's body (kind "addon-download"): fetches the
// add-on into its folder under `data_dir`, reporting job progress (done,
// total, the add-on's name) through the throttle, then calls `switch_on`.
// A cancellation between pieces ends the job cancelled and removes the
// partial file; a download failure ends it with the model error's text, a
// failed switch with that error's text.
lx_core::Result<void> run_addon_download(const Addon& addon, const std::filesystem::path& data_dir,
                                         const net::Options& net, const lx_core::jobs::JobCtx& ctx,
                                         const std::function<lx_core::Result<void>()>& switch_on);

}  // namespace lx_ml::addons
