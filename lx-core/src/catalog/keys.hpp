// Pair keys as the catalogue stores them: giving photographs new keys, and
// the one-time move of every key from the folder relative to whatever was
// scanned to the file's own folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::catalog {

// Gives each photograph (id, key) its new key. Keys handed on from one
// photograph to another (a folder moved into its own sub-folder) would meet
// the unique constraint half-way, so every key is first parked on a text
// that no key holds, then set. Runs inside the caller's transaction.
Result<void> store_keys(const sqlite::Connection& db, std::span<const std::pair<std::int64_t, std::string>> keys);

// Adds [old key, new key] pairs of photographs graded by hand to those the
// grade store is still to follow (kRekeyedGradesKey), after any already
// waiting, so renames made one after the other are followed in order.
// Runs inside the caller's transaction.
Result<void> note_rekeyed_grades(const sqlite::Connection& db, std::vector<std::vector<std::string>> pairs);

// The marker of the key migration in the settings table.
inline constexpr std::string_view kKeysByFolderMarker = "pair_keys_by_folder";

// The one-time key migration (unless its marker is present; true when it
// ran), in one transaction with its marker:
// - a list of sources that was only ever derived from the old keys is
//   worked out from them and stored, since the new keys no longer say which
//   folder was scanned;
// - a photograph whose RAW and JPEG lie in different folders (two cards'
//   same-named files that the old key joined) keeps its RAW, with its id,
//   grade, labels and edit, and its EXIF, previews and analysis to be done
//   again; the JPEG becomes a photograph of its own;
// - photographs that the old keys kept apart although they name the same
//   files (a folder ingested alone and again through its parent) become
//   one: the oldest row, with the other's missing half, the union of their
//   labels and keywords, and the later edit, the weightier verdict (by hand
//   over automatic, then the later) and the later export record;
// - every photograph takes the key of its own folder.
Result<bool> key_photos_by_folder(const sqlite::Connection& db);

}  // namespace lx_core::catalog
