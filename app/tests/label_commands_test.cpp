#include <gtest/gtest.h>

#include "culling_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

using testing::Library;
using testing::ScopedSettings;

lx_core::settings::AppSettings with_labels() {
  lx_core::settings::AppSettings s;
  s.labels = {{1, "red"}, {2, "blue"}};
  return s;
}

// (label, assigned_at) of every assignment of one photo, by label.
std::vector<std::pair<std::int64_t, std::int64_t>> assignments(const Library& lib, std::int64_t photo) {
  auto db = lib.sql();
  auto stmt = db.prepare("SELECT label_id, assigned_at FROM photo_labels WHERE photo_id = ?1 ORDER BY label_id").value();
  EXPECT_TRUE(stmt.bind(1, photo));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (stmt.step().value()) out.emplace_back(stmt.i64(0).value(), stmt.i64(1).value());
  return out;
}

TEST(LabelCommands, PutOnTakeOffAndRefusals) {
  ScopedSettings settings(with_labels());
  Library lib;
  const std::int64_t photo = lib.add({"a", std::nullopt, "/p/a.jpg"});
  ASSERT_EQ(photo, 1);

  // On twice: one assignment, and the first one's time (set back here so
  // that a second within the same second cannot hide a rewrite).
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":2,"on":true})"), "null");
  ASSERT_TRUE(lib.sql().execute("UPDATE photo_labels SET assigned_at = 100"));
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":2,"on":true})"), "null");
  EXPECT_EQ(assignments(lib, 1), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 100}}));

  // Off when it is not on: no error, nothing changed.
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":1,"on":false})"), "null");
  EXPECT_EQ(assignments(lib, 1).size(), 1u);

  // A label the settings do not define, although the photo carries an old
  // assignment of it: refused, the assignment stays.
  ASSERT_TRUE(lib.sql().execute("INSERT INTO photo_labels (photo_id, label_id, assigned_at) VALUES (1, 7, 5)"));
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":7,"on":false})"), "<failure: no label 7>");
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":7,"on":true})"), "<failure: no label 7>");
  EXPECT_EQ(assignments(lib, 1), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 100}, {7, 5}}));

  // A photo that does not exist: the catalogue refuses it.
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":99,"labelId":1,"on":true})"),
            "<failure: database error: FOREIGN KEY constraint failed>");
  EXPECT_TRUE(assignments(lib, 99).empty());

  // Off takes it away.
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":2,"on":false})"), "null");
  EXPECT_EQ(assignments(lib, 1), (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 5}}));

  // Arguments that do not read change nothing.
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":-1,"on":true})"),
            "<failure: invalid args `labelId` for command `set_photo_label`: invalid value: integer `-1`, expected "
            "u32>");
  EXPECT_EQ(lib.call("set_photo_label", R"({"photoId":1,"labelId":1})"),
            "<failure: invalid args `on` for command `set_photo_label`: command set_photo_label missing required key "
            "on>");
}

TEST(BookmarkCommands, StaleRemovedAndPerLibrary) {
  Library lib;
  const std::int64_t first = lib.add({"a", std::nullopt, "/p/a.jpg"});
  const std::int64_t second = lib.add({"b", std::nullopt, "/p/b.jpg"});

  EXPECT_EQ(lib.call("get_bookmark"), "null");
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":2})"), "null");
  EXPECT_EQ(lib.call("get_bookmark"), "2");

  // An id no photo has is kept, and reads as none.
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":99})"), "null");
  EXPECT_EQ(lib.call("get_bookmark"), "null");
  EXPECT_EQ(lib.catalog()->get_setting("bookmark").value(), "99");

  // The bookmarked photo removed from the library.
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":2})"), "null");
  ASSERT_EQ(lib.catalog()->remove_photos(std::vector<std::int64_t>{second}).value(), 1);
  EXPECT_EQ(lib.call("get_bookmark"), "null");

  // Null forgets it; a missing key reads as null.
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":1})"), "null");
  EXPECT_EQ(lib.call("get_bookmark"), "1");
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":null})"), "null");
  EXPECT_EQ(lib.call("get_bookmark"), "null");
  EXPECT_EQ(lib.catalog()->get_setting("bookmark").value(), std::nullopt);
  EXPECT_EQ(lib.call("set_bookmark"), "null");

  // Each library has its own.
  EXPECT_EQ(lib.call("set_bookmark", R"({"photoId":1})"), "null");
  ASSERT_NE(lib.call("create_library", R"({"name":"Trip"})").find(R"("id":"trip")"), std::string::npos);
  EXPECT_EQ(lib.call("get_bookmark"), "null");
  EXPECT_EQ(lib.add({"t", std::nullopt, "/t/t.jpg"}), 1);
  EXPECT_EQ(lib.call("get_bookmark"), "null");
  ASSERT_NE(lib.call("switch_library", R"({"id":"default"})").find(R"("id":"default")"), std::string::npos);
  EXPECT_EQ(lib.call("get_bookmark"), std::to_string(first));
}

}  // namespace
}  // namespace quillmere_lib::commands
