/*
 * Turns a fixed table of optional model add-ons into download entries and install folders, and
 * carries out their download, lookup and removal. The table is built once, on first use, and each
 * row takes its address from the build's download base and its digest from the models code. An
 * add-on's id names its folder under the data directory, so download, lookup and removal agree on
 * the place without any stored record: an add-on counts as installed when its file is there. A
 * download reports throttled progress and runs the caller's switch-on step only after it has
 * succeeded.
 */
#include "lx_ml/addons.hpp"

#include <system_error>

#include <fmt/format.h>

#include "lx_core/product.hpp"

namespace lx_ml::addons {

namespace fs = std::filesystem;

namespace {

// Where the add-on files (and their credit and licence files) are
// published: the build's download base, folder "addons".
std::string published(std::string_view file) {
  const std::string_view base = models::download_base();
  // Without a base the answer is empty rather than "/addons/{file}"; `entry` and `server_file`
  // both test for that.
  if (base.empty()) return {};
  return fmt::format("{}/addons/{}", base, file);
}

// A place on the download server, or how to find it without one.
std::string server_file(std::string_view file) {
  std::string at = published(file);
  return at.empty() ? fmt::format("{} on the Quillmere download server", file) : at;
}

// Builds one row from its texts, deriving the address from the file name and the digest from the
// id. The id is also the folder name and the manifest name, so changing it loses the digest lookup
// and leaves an installed copy under the old folder.
Addon make(std::string id, std::string name, std::string summary, std::string where, std::string licence,
           std::string source, std::string file, std::uint64_t size) {
  Addon a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.summary = std::move(summary);
  a.where_ = std::move(where);
  a.licence = std::move(licence);
  a.source = std::move(source);
  // Must come before `file` is moved into the row on the next line.
  a.url = published(file);
  a.file = std::move(file);
  // Reads `a.id`, since the parameter `id` has already been moved from.
  a.sha256 = models::builtin_addon_digest(a.id);
  a.size_bytes = size;
  a.beta = true;
  return a;
}

std::vector<Addon> table() {
  std::vector<Addon> t;
  t.push_back(make(
      "clothing", "Clothing",
      "Finds what people are wearing and tells the kinds apart - tops, jackets, trousers, dresses, kimono, shoes, "
      "bags - so each can be recoloured, lightened or have its creases pressed out without touching the skin beside "
      "it.",
      "Edit › People › Clothes",
      "Made for Quillmere and free to use, commercial work included. It is Meta's DINOv2-small (Apache 2.0) taught to "
      "find clothes with the Fashionpedia dataset, whose outlines of clothing are shared under CC BY 4.0, and with "
      "photographs of Japanese clothing shared on Wikimedia Commons and Flickr under CC0, CC BY or as public domain, "
      "each credited in the list given under Source. It is downloaded from the Quillmere website to this device.",
      fmt::format("https://fashionpedia.github.io/home/ · https://github.com/facebookresearch/dinov2 · {}",
                  server_file("clothing-fashionpedia-5.credits.txt")),
      "clothing-fashionpedia-5.onnx", 33100061));
  t.push_back(make(
      "depth", "Depth",
      "Works out how far away each part of a photo is, for a Foreground or Background mask and a lens blur that "
      "softens what is behind the subject, more the farther it is.",
      "Edit › Masks, and Edit › Lens blur",
      "Depth Anything V2 Small, made at the University of Hong Kong and TikTok and shared under the Apache 2.0 "
      "licence, which allows commercial work. It is stored at half size for Quillmere and downloaded from the "
      "Quillmere website to this device.",
      fmt::format("https://huggingface.co/depth-anything/Depth-Anything-V2-Small · {}",
                  server_file("depth-anything-v2-small-1.LICENSE.txt")),
      "depth-anything-v2-small-1.onnx", 49669746));
  t.push_back(make(
      "upscaler", "Upscaler - detailed",
      "Upscales exports keeping a little more of the finest texture than the built-in upscaler - brickwork, foliage. "
      "Made for a graphics card: without one it takes hours a photo.",
      "Export › Upscale",
      "4xBHI_dat2_real by Philip Hofmann, shared under CC BY 4.0, which allows commercial work with credit given. It "
      "is downloaded from the Quillmere website to this device.",
      "https://github.com/Phhofm/models/releases/tag/4xBHI_dat2_real", "upscaler-bhi-dat2-real-1.onnx", 29127677));
  return t;
}

}  // namespace

const std::vector<Addon>& all() {
  // Built once even when threads race here, and never changed after, so pointers that `find` gives
  // into this table stay valid.
  static const std::vector<Addon> addons = table();
  return addons;
}

// The first row with this id, or null. The pointer is into the caller's table and lives only as
// long as that does.
const Addon* find(std::span<const Addon> table, std::string_view id) {
  for (const Addon& a : table) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

fs::path dir(const fs::path& data_dir, const Addon& addon) { return data_dir / "addons" / addon.id; }

fs::path dir(const Addon& addon) { return dir(lx_core::product::data_dir(), addon); }

models::ModelEntry entry(const Addon& addon) {
  models::ModelEntry e;
  e.name = addon.id;
  e.file = addon.file;
  // An empty address is left out, so a build without a download base gives an entry with no urls.
  if (!addon.url.empty()) e.urls.push_back(addon.url);
  e.sha256 = addon.sha256;
  e.size_bytes = addon.size_bytes;
  return e;
}

// Checks presence only: neither size nor digest is compared here. A filesystem error reads as not
// installed.
std::optional<fs::path> installed(const fs::path& data_dir, const Addon& addon) {
  // A name with folders in it could lead out of the add-on's own folder once joined to it.
  if (!models::is_plain_file_name(addon.file)) return std::nullopt;
  fs::path p = dir(data_dir, addon) / addon.file;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

Result<void> remove(const fs::path& data_dir, const Addon& addon) {
  const fs::path folder = dir(data_dir, addon);
  std::error_code ec;
  // Takes the whole folder with whatever else lies in it. A folder that does not exist is no
  // error, so removing twice succeeds.
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(Error::io(folder, ec));
  return {};
}

bool ProgressThrottle::should_report(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
  // The last step reports even inside the interval, so the display ends at full. `last_` moves
  // only on a report, so skipped calls don't push the next one back.
  if (now - last_ >= kInterval || done == total) {
    last_ = now;
    return true;
  }
  return false;
}

lx_core::Result<void> run_addon_download(const Addon& addon, const fs::path& data_dir, const net::Options& net,
                                         const lx_core::jobs::JobCtx& ctx,
                                         const std::function<lx_core::Result<void>()>& switch_on) {
  // Starting the clock now holds back the first report for one interval, unless the download is
  // complete sooner.
  ProgressThrottle throttle(ProgressThrottle::Clock::now());
  models::DownloadOptions options;
  options.net = net;
  options.cancelled = [&ctx] { return ctx.is_cancelled(); };
  auto got = models::download_one(
      entry(addon), dir(data_dir, addon),
      [&](std::uint64_t done, std::uint64_t total) {
        if (throttle.should_report(done, total, ProgressThrottle::Clock::now())) ctx.progress(done, total, addon.name);
      },
      options);
  if (!got) {
    // Asked before the error is read: a failure after a cancel answers as cancelled, whatever text
    // the download gave.
    if (ctx.is_cancelled()) return std::unexpected(lx_core::Error::cancelled());
    return std::unexpected(lx_core::Error::message(got.error().to_string()));
  }
  // An error from this step becomes the job's result, but the downloaded file stays in place.
  if (switch_on) return switch_on();
  return {};
}

}  // namespace lx_ml::addons
