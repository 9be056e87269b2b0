// Keywords, label assignments, the bookmark and the learned pairs.
#include <charconv>

#include "catalog/common.hpp"
#include "catalog/data_migration.hpp"
#include "catalog/rows.hpp"
#include "catalog/try.hpp"
#include "lx_core/catalog.hpp"

namespace lx_core::catalog {

namespace {

// Keeps keywords, label assignments, the bookmark and learned pairs in their SQLite tables. Each
// Catalog method takes the mutex before it touches the connection and holds it until it returns.
// Statements are then prepared, bound and run, and the first failure goes back to the caller
// through the LX_TRY macros. Row callbacks turn columns into model values. The bookmark is a photo
// id stored as text in the settings, so it is parsed and checked against the photos when read.
constexpr std::string_view kBookmarkKey = "bookmark";

// An optional sign, then at least one digit and nothing else, in range.
std::optional<std::int64_t> parse_bookmark(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // At most one sign is taken off, so "+-5" leaves "-5" and fails the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both empty text and a lone sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that INT64_MIN is in range.
  std::string signed_text = negative ? "-" : "";
  // A plus sign is dropped because std::from_chars accepts only a minus: "+42" becomes "42", while
  // "-42" is rebuilt as it was.
  signed_text += digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // The digits are already checked, so what this still catches is overflow, such as
  // "9223372036854775808", one above the largest 64-bit value.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::vector<model::Tag>> Catalog::tags(std::int64_t photo_id) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt,
                db_.reuse("SELECT tag, confidence, source FROM tags WHERE photo_id = ?1 ORDER BY confidence DESC"));
  LX_TRY(stmt->bind(1, photo_id));
  return stmt->collect([&](const sqlite::Statement& row) -> Result<model::Tag> {
    model::Tag t;
    t.photo_id = photo_id;
    LX_TRY_ASSIGN(t.tag, row.text(0));
    LX_TRY_ASSIGN(double confidence, row.f64(1));
    t.confidence = static_cast<float>(confidence);
    LX_TRY_ASSIGN(std::int64_t source, row.i64(2));
    t.source = model::tag_source_from_stored(source);
    return t;
  });
}

// Replaces the photograph's keywords of one source in a single transaction. The source argument
// picks the rows to delete, and each new row stores the source of its own record. An empty list
// therefore just clears that source.
Result<void> Catalog::set_tags(std::int64_t photo_id, const std::vector<model::Tag>& tags, model::TagSource source) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db_));
  {
    LX_TRY_ASSIGN(auto del, db_.prepare("DELETE FROM tags WHERE photo_id = ?1 AND source = ?2"));
    LX_TRY(del.bind_all(photo_id, static_cast<std::int64_t>(source)));
    LX_TRY(del.run());
  }
  // A photograph holds a keyword once, whatever its source. If "sea" is stored at 0.4 from another
  // source and the list gives it at 0.9, the one row ends with 0.9 and the new source. For a
  // keyword repeated in the list, the last entry wins.
  LX_TRY_ASSIGN(auto insert, db_.prepare("INSERT INTO tags (photo_id, tag, confidence, source) VALUES (?1, ?2, ?3, ?4) "
                                         "ON CONFLICT(photo_id, tag) DO UPDATE SET confidence = excluded.confidence, "
                                         "source = excluded.source"));
  for (const model::Tag& t : tags) {
    // The record's own photo id is not used: the call names the photograph.
    insert.reset();
    LX_TRY(insert.bind_all(photo_id, t.tag, t.confidence, static_cast<std::int64_t>(t.source)));
    LX_TRY(insert.run());
  }
  return tx.commit();
}

Result<std::set<std::int64_t>> Catalog::photos_with_tags(model::TagSource source) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT DISTINCT photo_id FROM tags WHERE source = ?1"));
  LX_TRY(stmt.bind(1, static_cast<std::int64_t>(source)));
  LX_TRY_ASSIGN(auto ids, stmt.collect([](const sqlite::Statement& row) { return row.i64(0); }));
  return std::set<std::int64_t>(ids.begin(), ids.end());
}

// The pair of photograph and keyword is unique, so each count is a number of photographs. Keywords
// with equal counts come in byte order, which keeps the list stable between calls.
Result<std::vector<std::pair<std::string, std::int64_t>>> Catalog::tag_counts() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT tag, count(*) AS n FROM tags GROUP BY tag "
                                       "ORDER BY n DESC, tag COLLATE BINARY ASC"));
  return stmt.collect([](const sqlite::Statement& row) -> Result<std::pair<std::string, std::int64_t>> {
    LX_TRY_ASSIGN(std::string tag, row.text(0));
    LX_TRY_ASSIGN(std::int64_t n, row.i64(1));
    return std::pair{std::move(tag), n};
  });
}

// The query sets no order, so callers must sort the ids if order matters.
Result<std::vector<std::int64_t>> Catalog::photos_by_tag(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id FROM tags WHERE tag = ?1"));
  LX_TRY(stmt.bind(1, tag));
  return stmt.collect([](const sqlite::Statement& row) { return row.i64(0); });
}

// Photographs without keywords have no entry in the map.
Result<std::map<std::int64_t, std::vector<std::string>>> Catalog::tags_by_photo() const {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, tag FROM tags ORDER BY photo_id, confidence DESC"));
  std::map<std::int64_t, std::vector<std::string>> out;
  LX_TRY(stmt.each_row([&](const sqlite::Statement& row) -> Result<void> {
    LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
    LX_TRY_ASSIGN(std::string tag, row.text(1));
    // Appending keeps the row order, so each list runs from the highest confidence to the lowest.
    out[id].push_back(std::move(tag));
    return {};
  }));
  return out;
}

Result<void> Catalog::set_photo_label(std::int64_t photo_id, std::uint32_t label_id, bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    // Only the pair's own conflict is passed over (the first assignment
    // time stays); an unknown photograph still fails its foreign key.
    LX_TRY_ASSIGN(auto stmt, db_.prepare("INSERT INTO photo_labels (photo_id, label_id, assigned_at) "
                                         "VALUES (?1, ?2, ?3) ON CONFLICT(photo_id, label_id) DO NOTHING"));
    LX_TRY(stmt.bind_all(photo_id, label_id, now_seconds()));
    return stmt.run();
  }
  // Taking off a label that is not assigned deletes no row and is not an error.
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM photo_labels WHERE photo_id = ?1 AND label_id = ?2"));
  LX_TRY(stmt.bind_all(photo_id, label_id));
  return stmt.run();
}

Result<std::pair<std::int64_t, std::uint32_t>> read_photo_label(const sqlite::Statement& row) {
  LX_TRY_ASSIGN(std::int64_t id, row.i64(0));
  // The bounds are those of the 32-bit label id, so the cast below cannot cut a value short.
  LX_TRY_ASSIGN(std::int64_t label, row.i64_in(1, 0, UINT32_MAX));
  return std::pair{id, static_cast<std::uint32_t>(label)};
}

Result<std::vector<std::pair<std::int64_t, std::uint32_t>>> Catalog::all_photo_labels() const {
  std::lock_guard lock(mutex_);
  // Labels of one photograph come in the order they were first assigned, with the label id
  // settling equal times.
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT photo_id, label_id FROM photo_labels "
                                       "ORDER BY photo_id, assigned_at, label_id"));
  return stmt.collect(read_photo_label);
}

// Removes only the assignments; anything else stored about the label is left alone.
Result<void> Catalog::remove_label_everywhere(std::uint32_t label_id) {
  std::lock_guard lock(mutex_);
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM photo_labels WHERE label_id = ?1"));
  LX_TRY(stmt.bind(1, label_id));
  return stmt.run();
}

// No bookmark is stored as a missing row, not as empty text. The id is not checked here;
// bookmark() looks for the photograph when it reads.
Result<void> Catalog::set_bookmark(std::optional<std::int64_t> photo_id) {
  std::lock_guard lock(mutex_);
  if (photo_id) return write_setting(db_, kBookmarkKey, std::to_string(*photo_id));
  LX_TRY_ASSIGN(auto stmt, db_.prepare("DELETE FROM settings WHERE key = ?1"));
  LX_TRY(stmt.bind(1, kBookmarkKey));
  return stmt.run();
}

// A missing setting, text that is not a valid number and an id with no photograph all give an
// empty optional. Only a failed database call gives an error.
Result<std::optional<std::int64_t>> Catalog::bookmark() const {
  // One hold of the lock for both steps, so the answer is for one state.
  std::lock_guard lock(mutex_);
  const auto text = read_setting(db_, kBookmarkKey);
  // The result wraps an optional: this test is for a failed read, the next for a key that is not
  // stored.
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return std::optional<std::int64_t>();
  const std::optional<std::int64_t> id = parse_bookmark(**text);
  if (!id) return std::optional<std::int64_t>();
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT id FROM photos WHERE id = ?1"));
  LX_TRY(stmt.bind(1, *id));
  LX_TRY_ASSIGN(bool exists, stmt.step());
  return exists ? id : std::nullopt;
}

Result<std::vector<model::LearnedPair>> Catalog::list_learned_pairs() const {
  std::lock_guard lock(mutex_);
  // Unreliable pairs come first, and within each group the largest rmse leads: an unreliable pair
  // at 0.1 precedes reliable ones at 0.9 and 0.2.
  LX_TRY_ASSIGN(auto stmt, db_.prepare("SELECT id, source_path, finished_path, reliable, rmse, record_json, learned_at "
                                       "FROM learned_pairs ORDER BY reliable ASC, rmse DESC"));
  return stmt.collect([](const sqlite::Statement& row) -> Result<model::LearnedPair> {
    model::LearnedPair p;
    LX_TRY_ASSIGN(p.id, row.i64(0));
    LX_TRY_ASSIGN(p.source_path, row.text(1));
    LX_TRY_ASSIGN(p.finished_path, row.text(2));
    LX_TRY_ASSIGN(std::int64_t reliable, row.i64(3));
    p.reliable = reliable != 0;
    LX_TRY_ASSIGN(double rmse, row.f64(4));
    p.rmse = static_cast<float>(rmse);
    LX_TRY_ASSIGN(p.record_json, row.text(5));
    // A time that is NULL or not an integer reads as 0 rather than failing.
    if (row.column_type(6) == sqlite::ColumnType::Integer) p.learned_at = *row.i64(6);
    return p;
  });
}

Result<void> Catalog::clear_learned_pairs() {
  std::lock_guard lock(mutex_);
  return db_.execute("DELETE FROM learned_pairs");
}

}  // namespace lx_core::catalog
