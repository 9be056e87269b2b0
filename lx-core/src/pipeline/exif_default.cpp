#include "exif_default.hpp"

namespace lx_core::pipeline {

// The ingest module's EXIF reader is not in this tree yet: until it is,
// photos get empty facts (their EXIF bit is still set, as for a file
// without EXIF). Replace the body with ingest::read_exif(photo).
model::ExifMeta default_exif_reader(const ingest::PendingPhoto&) { return {}; }

}  // namespace lx_core::pipeline
