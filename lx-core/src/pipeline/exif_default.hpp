#pragma once

#include "lx_core/ingest/scan.hpp"
#include "lx_core/model/photo.hpp"

namespace lx_core::pipeline {

// The EXIF reader a pipeline uses unless its hooks name another.
model::ExifMeta default_exif_reader(const ingest::PendingPhoto& photo);

}  // namespace lx_core::pipeline
