#include "quillmere_lib/addons.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "lx_core/paths.hpp"

namespace quillmere_lib::addons {

namespace fs = std::filesystem;

namespace {

fs::path marker(const fs::path& data_dir, const lx_ml::addons::Addon& addon) {
  return lx_ml::addons::dir(data_dir, addon) / lx_ml::addons::kOffMarker;
}

lx_core::Result<void> switch_marker(const fs::path& data_dir, const lx_ml::addons::Addon& addon, bool on) {
  const fs::path off = marker(data_dir, addon);
  if (on) {
    if (::unlink(off.c_str()) != 0 && errno != ENOENT) return lx_core::error::fail(lx_core::Error::io_errno(off, errno));
    return {};
  }
  std::error_code ec;
  fs::create_directories(off.parent_path(), ec);
  if (ec) return lx_core::error::fail(lx_core::Error::io(off.parent_path(), ec));
  const int fd = ::open(off.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return lx_core::error::fail(lx_core::Error::io_errno(off, errno));
  ::close(fd);
  return {};
}

}  // namespace

bool enabled(const fs::path& data_dir, const lx_ml::addons::Addon& addon) {
  if (!lx_ml::addons::installed(data_dir, addon)) return false;
  std::error_code ec;
  (void)fs::symlink_status(marker(data_dir, addon), ec);
  return static_cast<bool>(ec);  // the marker cannot be looked up: on
}

lx_core::Result<void> set_enabled(const fs::path& data_dir, const lx_ml::addons::Addon& addon, bool on) {
  auto switched = switch_marker(data_dir, addon, on);
  forget_loaded();
  return switched;
}

UpscalerSlot& upscaler_slot() {
  static UpscalerSlot slot;
  return slot;
}

void forget_loaded() {
  UpscalerSlot& upscaler = upscaler_slot();
  std::lock_guard lock(upscaler.mutex);
  upscaler.id.reset();
  upscaler.loaded.reset();
}

lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> open_upscaler(const fs::path& model) {
  return lx_core::error::fail(lx_core::Error::message(
      fmt::format("{}: this build cannot run upscaler models yet", lx_core::paths::display(model))));
}

std::vector<UpscalerModel> upscalers(const lx_ml::models::Manifest& manifest, const lx_ml::models::ModelRoots& roots,
                                     const fs::path& data_dir, const std::vector<lx_ml::addons::Addon>& table) {
  std::vector<UpscalerModel> out;
  if (const lx_ml::models::ModelEntry* fast = manifest.find("upscaler-fast")) {
    auto found = roots.find_file(fast->file);
    if (found || !fast->urls.empty()) out.push_back({std::move(found), "upscaler-fast", "Upscaler - fast"});
  }
  if (const lx_ml::addons::Addon* detailed = lx_ml::addons::find(table, "upscaler")) {
    if (enabled(data_dir, *detailed)) {
      out.push_back({lx_ml::addons::installed(data_dir, *detailed), "upscaler", "Upscaler - detailed"});
    }
  }
  return out;
}

}  // namespace quillmere_lib::addons
