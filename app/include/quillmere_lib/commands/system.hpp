// Settings, memory-plan and device commands: what the settings dialog and
// the viewer read and change of the application as a whole, and what the
// machine gives it (memory, disk, graphics).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>

#include "lx_core/json_record.hpp"
#include "lx_image/device.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// "get_app_settings": the settings in force; "get_default_app_settings":
// the defaults. Both with the cloud key as a placeholder (or "").
Reply get_app_settings(Call& call);
Reply get_default_app_settings(Call& call);
// "set_app_settings" {"settings"}: applies the settings to the state,
// empties the render caches, tidies the labels, saves, takes removed labels
// off every photograph and starts the disk-cache pruning; the settings as
// saved.
Reply set_app_settings(Call& call);

// "memory_plan" {"budgetMb"}: the plan that budget would give; stores
// nothing.
struct MemoryPlanDto {
  std::uint64_t parallel = 1;
  std::uint64_t reserve_mb = 0;
  std::uint64_t cache_mb = 0;
  double largest_mp = 0.0;
};
Reply memory_plan(Call& call);

// "viewer_plan": how many photographs the viewer prepares around the shown
// one, by the settings' budget, and how many renders it runs at once.
struct ViewerPlanDto {
  std::uint64_t ahead = 3;
  std::uint64_t behind = 1;
  std::uint64_t parallel = 1;
};
// "ahead" and "behind" for a budget in MiB: 3/1 up to 2048, 5/1 up to 6144,
// 8/2 up to 16384, 10/2 above.
std::pair<std::uint64_t, std::uint64_t> viewer_reach(std::uint64_t budget_mb);
Reply viewer_plan(Call& call);

// "cache_usage": bytes under the active library's cache folder, and of
// those the bytes pruning may delete.
struct CacheUsageDto {
  std::uint64_t total = 0;
  std::uint64_t evictable = 0;
};
Reply cache_usage(Call& call);

// "develop_device_status": what the develop engine's device gate knows.
Reply develop_device_status(Call& call);

// "system_capacity": the machine's memory and the free space on the disk
// of the active library's cache folder; null where it cannot be told.
struct CapacityDto {
  std::optional<std::uint64_t> memory_mb;
  std::optional<std::uint64_t> cache_disk_free;
};
// MiB of "MemTotal" in a /proc/meminfo text; nothing when the first line
// starting "MemTotal:" is missing or its number does not read.
std::optional<std::uint64_t> memory_mb_from_meminfo(std::string_view meminfo);
// Bytes free to unprivileged users on the file system of `path`, or of its
// nearest existing ancestor folder; nothing when none answers.
std::optional<std::uint64_t> free_bytes_near(const std::filesystem::path& path);
Reply system_capacity(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::MemoryPlanDto> {
  using D = quillmere_lib::commands::MemoryPlanDto;
  static constexpr std::string_view name = "MemoryPlanDto";
  static constexpr auto fields = std::tuple{
      json::field("parallel", &D::parallel),
      json::field("reserve_mb", &D::reserve_mb),
      json::field("cache_mb", &D::cache_mb),
      json::field("largest_mp", &D::largest_mp),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::ViewerPlanDto> {
  using D = quillmere_lib::commands::ViewerPlanDto;
  static constexpr std::string_view name = "ViewerPlanDto";
  static constexpr auto fields = std::tuple{
      json::field("ahead", &D::ahead),
      json::field("behind", &D::behind),
      json::field("parallel", &D::parallel),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::CacheUsageDto> {
  using D = quillmere_lib::commands::CacheUsageDto;
  static constexpr std::string_view name = "CacheUsageDto";
  static constexpr auto fields = std::tuple{
      json::field("total", &D::total),
      json::field("evictable", &D::evictable),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::CapacityDto> {
  using D = quillmere_lib::commands::CapacityDto;
  static constexpr std::string_view name = "CapacityDto";
  static constexpr auto fields = std::tuple{
      json::field("memory_mb", &D::memory_mb),
      json::field("cache_disk_free", &D::cache_disk_free),
  };
};

// The device report as the page reads it, keys in this order.
template <>
struct lx_core::json::Describe<lx_image::device::DeviceReport> {
  using D = lx_image::device::DeviceReport;
  static constexpr std::string_view name = "DeviceReport";
  static constexpr auto fields = std::tuple{
      json::field("mode", &D::mode),
      json::field("compiled", &D::compiled),
      json::field("adapter", &D::adapter),
      json::field("backend", &D::backend),
      json::field("last_used_gpu", &D::last_used_gpu),
  };
};
