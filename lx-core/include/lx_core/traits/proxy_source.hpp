// The preview maker the pipeline calls for every photograph without
// previews. The image library implements it; the application hands that
// implementation to every pipeline. The core knows only this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lx_core/error.hpp"
#include "lx_core/traits.hpp"

namespace lx_core::traits {

class ProxySource {
 public:
  virtual ~ProxySource() = default;

  // Decodes the photograph from its files (at least one is set; `jpeg` may
  // hold a TIFF), turns it upright and writes the preview, the mid-size
  // preview and the thumbnail at pipeline::proxy_path, mid_path and
  // thumb_path under `cache_dir`, creating their folders and replacing
  // earlier files. Each file must appear whole or not at all: write it with
  // pipeline::replace_file. Fails when a source cannot be read or decoded
  // or a file cannot be written.
  //
  // Called from many threads at once for different photographs, on one
  // shared instance.
  virtual Result<ProxyOutcome> make_proxy(std::int64_t photo_id, const std::optional<std::filesystem::path>& raw,
                                          const std::optional<std::filesystem::path>& jpeg,
                                          const std::filesystem::path& cache_dir) const = 0;
};

}  // namespace lx_core::traits
