// Photo removal and relocation of stored paths. Neither touches a file.
#include <map>
#include <set>

#include "catalog/common.hpp"
#include "catalog/keys.hpp"
#include "catalog/readers.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/ingest/scan.hpp"

namespace lx_core::catalog {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view trim_trailing_separators(std::string_view s) {
  while (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
  return s;
}

// A folder that relocation may use: absolute and more than the root, since
// an empty or root prefix would rewrite every stored path.
bool relocatable(const std::filesystem::path& folder) {
  return folder.is_absolute() && !trim_trailing_separators(path_text(folder)).empty();
}

// In child-before-parent order, so every foreign key holds at each step.
constexpr std::string_view kRemoveSteps[] = {
    "DELETE FROM photo_labels WHERE photo_id = ?1",
    "DELETE FROM tags WHERE photo_id = ?1",
    "DELETE FROM edits WHERE photo_id = ?1",
    "DELETE FROM exports WHERE photo_id = ?1",
    "DELETE FROM verdicts WHERE photo_id = ?1",
    "DELETE FROM group_members WHERE photo_id = ?1",
    "UPDATE groups SET key_photo_id = NULL WHERE key_photo_id = ?1",
};

struct PathColumn {
  std::string_view table;
  std::string_view column;
};
constexpr PathColumn kPathColumns[] = {
    {"photos", "raw_path"},
    {"photos", "jpeg_path"},
    {"learned_pairs", "source_path"},
    {"learned_pairs", "finished_path"},
};

}  // namespace

std::optional<std::string> under(std::string_view path, const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  const std::string from_text = path_text(from);
  const std::string_view prefix = trim_trailing_separators(from_text);
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string to_text = path_text(to);
  if (path.size() == prefix.size()) return to_text;
  if (!is_separator(path[prefix.size()])) return std::nullopt;
  std::string out(trim_trailing_separators(to_text));
  out += path.substr(prefix.size());
  return out;
}

Result<std::int64_t> Catalog::remove_photos(std::span<const std::int64_t> ids) {
  if (ids.empty()) return 0;
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  std::int64_t removed = 0;
  for (const std::int64_t id : ids) {
    for (const std::string_view sql : kRemoveSteps) {
      LX_TRY_ASSIGN(auto stmt, db_.prepare(sql));
      LX_TRY(stmt.bind(1, id));
      LX_TRY(stmt.run());
    }
    LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM photos WHERE id = ?1"));
    LX_TRY(stmt.bind(1, id));
    LX_TRY(stmt.run());
    removed += db_.changes();
  }
  // Groups left without members, including any that had none before.
  LX_TRY(db_.execute(kDeleteEmptyGroups));
  LX_TRY(tx.commit());
  return removed;
}

Result<std::vector<PhotoFiles>> Catalog::list_photo_files() const {
  // Asked for by the top bar each time the number of photographs changes,
  // by the file watcher and by the cache's pruning: at half a million
  // photographs the read takes a second or two, which under the lock held
  // up the photo list's first window at start-up and any grade meanwhile.
  return read_snapshot<std::vector<PhotoFiles>>([](const sqlite::Connection& db) -> Result<std::vector<PhotoFiles>> {
    std::vector<PhotoFiles> out;
    for (const std::string_view half : kPhotoOrderHalves) {
      LX_TRY_ASSIGN(auto stmt, db.prepare(std::string("SELECT id, raw_path, jpeg_path, pair_key FROM photos") +
                                          std::string(half)));
      LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
        PhotoFiles f;
        LX_TRY_ASSIGN(f.id, row.i64(0));
        LX_TRY_ASSIGN(f.raw_path, row.opt_text(1));
        LX_TRY_ASSIGN(f.jpeg_path, row.opt_text(2));
        LX_TRY_ASSIGN(f.pair_key, row.text(3));
        out.push_back(std::move(f));
        return {};
      }));
    }
    return out;
  });
}

Result<Relocated> Catalog::relocate(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!relocatable(from) || !relocatable(to)) {
    return std::unexpected(Error::message(fmt::format(
        "cannot relocate \"{}\" to \"{}\": both must be absolute folders below the root", path_text(from),
        path_text(to))));
  }
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  // A pair key names its photograph's folder, so a photograph whose file
  // moves takes a new key. Two photographs naming one file would be one
  // picture shown, edited and removed twice, and two with one key cannot be
  // stored: a move onto a folder whose files are already catalogued is
  // refused before anything is written.
  std::vector<std::pair<std::int64_t, std::string>> rekeyed;
  std::vector<std::string> rekeyed_files;  // the moved file each new key follows
  std::vector<std::vector<std::string>> rekeyed_grades;  // old and new keys of photographs graded by hand
  {
    std::map<std::string, std::set<std::int64_t>> holders;
    std::set<std::string> moved_onto;
    std::map<std::string, std::vector<std::int64_t>> keys;
    LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT p.id, p.raw_path, p.jpeg_path, p.pair_key, coalesce(v.by_user, 0) "
                                         "FROM photos p LEFT JOIN verdicts v ON v.photo_id = p.id"));
    LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
      LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
      LX_TRY_ASSIGN(std::string key, row.text(3));
      LX_TRY_ASSIGN(std::int64_t by_user, row.i64(4));
      bool primary = true;  // the RAW file when there is one, else the JPEG: the one the key follows
      for (int col : {1, 2}) {
        LX_TRY_ASSIGN(std::optional<std::string> path, row.opt_text(col));
        if (!path) continue;
        if (std::optional<std::string> moved = under(*path, from, to)) {
          if (primary) {
            std::string moved_key = ingest::pair_key_moved(key, *moved);
            if (moved_key != key) {
              rekeyed.emplace_back(id, moved_key);
              rekeyed_files.push_back(*moved);
              if (by_user != 0) rekeyed_grades.push_back({key, moved_key});
            }
            key = std::move(moved_key);
          }
          moved_onto.insert(*moved);
          holders[std::move(*moved)].insert(id);
        } else {
          holders[std::move(*path)].insert(id);
        }
        primary = false;
      }
      keys[std::move(key)].push_back(id);
      return {};
    }));
    for (const std::string& path : moved_onto) {
      if (holders[path].size() > 1) {
        return std::unexpected(Error::message(fmt::format(
            "cannot relocate \"{}\" to \"{}\": two photographs would name {}", path_text(from), path_text(to),
            path)));
      }
    }
    for (std::size_t i = 0; i < rekeyed.size(); ++i) {
      if (keys[rekeyed[i].second].size() > 1) {
        return std::unexpected(Error::message(fmt::format(
            "cannot relocate \"{}\" to \"{}\": {} would become one photograph with another already there",
            path_text(from), path_text(to), rekeyed_files[i])));
      }
    }
  }
  Relocated counts;
  for (const PathColumn& pc : kPathColumns) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
      LX_TRY_ASSIGN(auto stmt, db_.prepare(fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL", pc.table,
                                                       pc.column)));
      LX_TRY_ASSIGN(rows, stmt.collect(id_and_text));
    }
    std::int64_t& count = pc.table == "photos" ? counts.photos : counts.learned;
    for (const auto& [id, path] : rows) {
      std::optional<std::string> moved = under(path, from, to);
      if (!moved) continue;
      LX_TRY_ASSIGN(auto stmt, db_.prepare(fmt::format("UPDATE {} SET {} = ?2 WHERE id = ?1", pc.table, pc.column)));
      LX_TRY(stmt.bind_all(id, *moved));
      LX_TRY(stmt.run());
      ++count;
    }
  }
  LX_TRY(store_keys(db_, rekeyed));
  LX_TRY(note_rekeyed_grades(db_, std::move(rekeyed_grades)));
  LX_TRY(tx.commit());
  return counts;
}

}  // namespace lx_core::catalog
