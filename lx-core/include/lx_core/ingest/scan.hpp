// Finding photographs on disk: the folder walk and the RAW/JPEG pairing.
//
// A photograph is identified by its pair key: the file's own folder (its
// components joined by single "/", case kept), then "/", then the file's
// stem lower-cased with full Unicode lower-casing. A RAW file and a JPEG (or
// a TIFF standing in for one) with one key are one photograph.
//
// The key names the folder itself, not its place under whatever folder was
// scanned: two cards that both hold IMG_0042.JPG give two photographs, and
// a folder ingested again, through its parent or through one of its
// sub-folders, gives the keys it gave before. Moving a folder therefore
// moves its keys with its paths (Catalog::relocate). The key is internal:
// people see a photograph's own name (model::own_name).
//
// Only names are looked at here: no image file is opened, nothing is
// written, and the functions keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_core/error.hpp"

namespace lx_core::ingest {

// A photograph found on disk and not yet stored. At least one path is set;
// paths stay exactly as the walk or the caller produced them.
struct PendingPhoto {
  std::string pair_key;
  std::optional<std::filesystem::path> raw_path;
  std::optional<std::filesystem::path> jpeg_path;  // a JPEG, or a TIFF standing in for one

  friend bool operator==(const PendingPhoto&, const PendingPhoto&) = default;
};

// What a file is taken for, by its lower-cased extension alone.
enum class FileClass { Raw, Jpeg, Tiff };

// The class of `file`, or nothing for a name without an extension, with an
// empty one ("x.") or with one of no class (png, heic, webp, jpe, ...).
std::optional<FileClass> classify(const std::filesystem::path& file);

// The pair key of `file`. "/a//b/./IMG_1.CR2" and "/a/b/img_1.jpg" share
// the key "/a/b/img_1"; a file in the file-system root, and a bare name,
// give "/" and the stem. Bytes that are not UTF-8 become U+FFFD.
std::string pair_key(const std::filesystem::path& file);

// `key` (a stored pair key) for a photograph whose file is now `file`: the
// folder part of `file`'s own key and what followed the last "/" of `key`
// (the lower-cased stem, or a TIFF's "{stem}.{extension}"). What a moved
// photograph's key becomes.
std::string pair_key_moved(std::string_view key, const std::filesystem::path& file);

// Walks `root` (followed when it is a link; nothing below it is) and pairs
// the regular files found. Fails with "scan {root}: {walker error}" on the
// first folder or entry that cannot be read, returning nothing partial.
Result<std::vector<PendingPhoto>> scan_and_pair(const std::filesystem::path& root);

// The regular files under `root`, walked as scan_and_pair walks, without
// pairing them. `cancelled`, when given, is asked before each entry; when
// it answers true the walk ends with Error::cancelled. Walk errors fail
// as in scan_and_pair.
Result<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& root,
                                                      const std::function<bool()>& cancelled = {});

// Classifies and pairs `files`; the result is ordered by pair key, byte by
// byte. Of two RAW (or two JPEG) files with one
// key the first in `files` wins. TIFF files pair in a second pass: a lone
// TIFF is a photograph, a TIFF fills the JPEG slot of a RAW file without a
// JPEG, and otherwise stands alone under the key "{key}.{extension}".
// Nothing needs to exist on disk. Never fails.
std::vector<PendingPhoto> pair_files(std::span<const std::filesystem::path> files);

}  // namespace lx_core::ingest
