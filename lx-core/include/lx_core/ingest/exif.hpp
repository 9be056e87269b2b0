// The shooting facts of a photograph, read from its files' EXIF.
#pragma once

#include <filesystem>

#include "lx_core/error.hpp"
#include "lx_core/ingest/scan.hpp"
#include "lx_core/model/photo.hpp"

namespace lx_core::ingest {

// Capture time, camera, lens, ISO, shutter, aperture, focal length and
// exposure bias of one photograph: the JPEG (or TIFF) file is read first,
// then the RAW file fills each field the JPEG left empty. Both files are
// always read. A file that cannot be read contributes nothing; the as-shot
// white balance is never filled here. Never fails; no shared state, so it
// may run for many photos at once.
model::ExifMeta read_exif(const PendingPhoto& photo);

// The facts of one file. Fails with the I/O error naming `path` when the
// file cannot be opened, and with "exif {path}: {reader error}" when it has
// no EXIF block, is of an unrecognised container or is damaged.
Result<model::ExifMeta> read_exif_file(const std::filesystem::path& path);

}  // namespace lx_core::ingest
