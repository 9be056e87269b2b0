// Which device develops the per-pixel tone operators.
//
// MODE is set by the application from its settings (0 automatic, 1 CPU,
// 2 GPU); LAST records which path ran last (0 none yet, 1 CPU, 2 GPU). Both
// are single bytes read and written without ordering: the last writer wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace lx_image::device {

inline std::atomic<std::uint8_t> MODE{0};
inline std::atomic<std::uint8_t> LAST{0};

struct DeviceReport {
  std::optional<std::string> adapter;
  std::optional<std::string> backend;
  std::string mode;  // "auto", "cpu" or "gpu"
  bool compiled = true;
  std::optional<bool> last_used_gpu;
};

DeviceReport report();

}  // namespace lx_image::device
