#include <future>

#include <gtest/gtest.h>

#include "lx_core/grade.hpp"
#include "quillmere_lib/commands/photos.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
using lx_core::catalog::GridPhoto;
using lx_core::model::EditSource;
using lx_core::model::Grade;

GridPhoto row(std::int64_t id, std::optional<std::string> raw, std::optional<std::string> jpeg) {
  GridPhoto g;
  g.id = id;
  g.raw_path = std::move(raw);
  g.jpeg_path = std::move(jpeg);
  g.pair_key = "k" + std::to_string(id);
  return g;
}

TEST(PhotoList, FolderAndFormatsComeFromThePaths) {
  struct Case {
    std::optional<std::string> raw, jpeg;
    std::string folder;
    bool has_raw;
    std::vector<std::string> formats;
  };
  const std::string bad = "/ph\xFFo";
  const Case cases[] = {
      {"/r/IMG_1.cr3", "/j/IMG_1.jpg", "/j", true, {"CR3", "JPG"}},
      {std::nullopt, "/j/IMG_2.JPEG", "/j", false, {"JPEG"}},
      {"/r/IMG_3", "/j/IMG_3.jpg", "/j", true, {"JPG"}},
      {"/r/sub/IMG_4.nef", std::nullopt, "/r/sub", true, {"NEF"}},
      {std::nullopt, std::nullopt, "", false, {}},
      {std::nullopt, "IMG_6.jpg", "", false, {"JPG"}},
      {std::nullopt, "/j/.jpg", "/j", false, {}},
      {"/r/IMG_8.", "/j/IMG_8.Jpg", "/j", true, {"JPG"}},
      {"/r/IMG_9.\xFF", bad + "/IMG_9.jpg", "/ph\xEF\xBF\xBDo", true, {"JPG"}},
  };
  PhotoListSources s;
  for (std::size_t i = 0; i < std::size(cases); ++i) s.rows.push_back(row(std::int64_t(i) + 1, cases[i].raw, cases[i].jpeg));
  const auto dtos = photo_rows(s);
  ASSERT_EQ(dtos.size(), std::size(cases));
  for (std::size_t i = 0; i < dtos.size(); ++i) {
    EXPECT_EQ(dtos[i].id, std::int64_t(i) + 1);
    EXPECT_EQ(dtos[i].folder, cases[i].folder) << i;
    EXPECT_EQ(dtos[i].has_raw, cases[i].has_raw) << i;
    EXPECT_EQ(dtos[i].formats, cases[i].formats) << i;
  }
}

TEST(PhotoList, GradesVerdictsEditsExportsAndLabelsAreJoinedByPhoto) {
  // Rows 1..6; 3, 4 and 5 analysed (bit 4), all with the same measures.
  PhotoListSources s;
  for (std::int64_t id = 1; id <= 6; ++id) {
    GridPhoto g = row(id, std::nullopt, "/j/" + std::to_string(id) + ".jpg");
    g.width = 400;
    g.height = 300;
    g.sharpness = 300.0f;
    g.aesthetic = id == 4 ? 4.0f : 6.0f;
    g.ingest_state = id >= 3 && id <= 5 ? 7 : 3;
    s.rows.push_back(g);
  }
  const float total = lx_core::grade::score(6.0f, 300.0f, 120000, nullptr, s.organize.score).total;
  const float lower = lx_core::grade::score(4.0f, 300.0f, 120000, nullptr, s.organize.score).total;
  ASSERT_LT(lower, total);
  // Row 3 lands exactly on good, row 4 below it.
  s.organize.score.good_score = total;
  s.organize.score.perfect_score = total + 1.0f;
  s.verdicts = {{1, Grade::Reject, true, "closed eyes"}, {5, Grade::Perfect, false, std::nullopt}};
  s.edits = {{2, EditSource::Propagated}, {6, EditSource::User}};
  s.exported = {6, 99};
  s.defined_labels = {{1, "red"}, {3, "blue"}};
  s.label_assignments = {{2, 3}, {2, 2}, {2, 1}, {6, 2}};

  struct Want {
    std::optional<Grade> grade;
    bool by_user;
    std::optional<std::string> reason;
    std::optional<EditSource> edit;
    bool exported;
    std::vector<std::uint32_t> labels;
  };
  const Want want[] = {
      {Grade::Reject, true, "closed eyes", std::nullopt, false, {}},  // a verdict before analysis
      {std::nullopt, false, std::nullopt, EditSource::Propagated, false, {3, 1}},
      {Grade::Good, false, std::nullopt, std::nullopt, false, {}},
      {Grade::Poor, false, std::nullopt, std::nullopt, false, {}},
      {Grade::Perfect, false, std::nullopt, std::nullopt, false, {}},  // the organiser's verdict wins
      {std::nullopt, false, std::nullopt, EditSource::User, true, {}},
  };
  const auto dtos = photo_rows(s);
  ASSERT_EQ(dtos.size(), std::size(want));
  for (std::size_t i = 0; i < dtos.size(); ++i) {
    EXPECT_EQ(dtos[i].grade, want[i].grade) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].graded_by_user, want[i].by_user) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].verdict_reason, want[i].reason) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].has_edit, want[i].edit.has_value()) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].edit_source, want[i].edit) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].exported, want[i].exported) << "photo " << i + 1;
    EXPECT_EQ(dtos[i].labels, want[i].labels) << "photo " << i + 1;
  }
  EXPECT_EQ(dtos[2].quality_score, total);

  // Without defined labels nobody gets any.
  s.defined_labels.clear();
  EXPECT_TRUE(photo_rows(s)[1].labels.empty());
}

TEST(PhotoList, EmbeddingsAreReadOnlyForLearnedScores) {
  lx_core::organize::OrganizeConfig c;
  EXPECT_FALSE(score_needs_embeddings(c));
  c.kinds.emplace();
  EXPECT_FALSE(score_needs_embeddings(c));
  c.kinds->push_back({{1.0f}, lx_core::grade::kUnitWeights});
  EXPECT_TRUE(score_needs_embeddings(c));
  c.kinds.reset();
  c.offsets = std::vector<lx_core::organize::OffsetAnchor>{{{1.0f}, 2.0f}};
  EXPECT_TRUE(score_needs_embeddings(c));
}

TEST(PhotoList, ARowIsWrittenWithItsKeysInOrderAndNullsForAbsentValues) {
  PhotoListSources s;
  GridPhoto g = row(7, "/r/A.cr3", std::nullopt);
  g.captured_at = 1700000000;
  g.camera = "X100";
  g.width = 2;
  g.height = 1;
  g.faces = 2;
  g.faces_known = true;
  g.closed_eyes = 1;
  s.rows.push_back(g);
  s.edits = {{7, EditSource::Propagated}};
  s.defined_labels = {{4, "x"}};
  s.label_assignments = {{7, 4}};
  auto text = json::to_text(photo_rows(s));
  ASSERT_TRUE(text);
  std::string score;
  ASSERT_TRUE(json::format_f32(photo_rows(s)[0].quality_score, score));
  EXPECT_EQ(*text,
            R"([{"id":7,"pair_key":"k7","folder":"/r","has_raw":true,"formats":["CR3"],"captured_at":1700000000,)"
            R"("camera":"X100","lens":null,"width":2,"height":1,"sharpness":null,"aesthetic":null,"quality_score":)" +
                score +
                R"(,"ingest_state":0,"grade":null,"graded_by_user":false,"verdict_reason":null,"has_edit":true,)"
                R"("edit_source":"propagated","exported":false,"faces":2,"faces_known":true,"closed_eyes":1,"labels":[4]}])");
}

TEST(PhotoList, AnEmptyLibraryAnswersAnEmptyList) {
  testing::StateFixture f;
  ASSERT_TRUE(f.state);
  Dispatcher d = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  d.manage(f.state);
  std::promise<Reply> p;
  d.call("list_photos", json::Value(), [&](Reply r) { p.set_value(std::move(r)); });
  Reply r = p.get_future().get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(std::get<json::Value>(*r)), "[]");
}

}  // namespace
}  // namespace quillmere_lib::commands
