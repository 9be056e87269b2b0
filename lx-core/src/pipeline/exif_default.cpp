/*
 * Forwards the pipeline's default EXIF reading to the ingest module's reader.
 */
#include "exif_default.hpp"

#include "lx_core/ingest/exif.hpp"

namespace lx_core::pipeline {

model::ExifMeta default_exif_reader(const ingest::PendingPhoto& photo) { return ingest::read_exif(photo); }

}  // namespace lx_core::pipeline
