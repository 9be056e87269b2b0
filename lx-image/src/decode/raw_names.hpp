// The test for RAW file names (cr2, cr3, nef, nrw, arw, raf, orf, rw2, pef,
// dng, srw, iiq, 3fr, any case). The style-learning module owns the public
// form of this test; the decoder keeps its own until that lands.
#pragma once

#include <filesystem>

namespace lx_image::decode::detail {
bool is_raw_name(const std::filesystem::path& path);
}
