#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lx_core/grade.hpp"
#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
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

TEST(PhotoList, NameFolderAndFormatsComeFromThePaths) {
  struct Case {
    std::optional<std::string> raw, jpeg;
    std::string name;
    std::string folder;
    bool has_raw;
    std::vector<std::string> formats;
  };
  const std::string bad = "/ph\xFFo";
  const Case cases[] = {
      {"/r/IMG_1.cr3", "/j/img_1.jpg", "IMG_1", "/j", true, {"CR3", "JPG"}},
      {std::nullopt, "/j/IMG_2.JPEG", "IMG_2", "/j", false, {"JPEG"}},
      {"/r/IMG_3", "/j/IMG_3.jpg", "IMG_3", "/j", true, {"JPG"}},
      {"/r/sub/IMG_4.nef", std::nullopt, "IMG_4", "/r/sub", true, {"NEF"}},
      {std::nullopt, std::nullopt, "", "", false, {}},
      {std::nullopt, "IMG_6.jpg", "IMG_6", "", false, {"JPG"}},
      {std::nullopt, "/j/.jpg", ".jpg", "/j", false, {}},
      {"/r/IMG_8.", "/j/IMG_8.Jpg", "IMG_8", "/j", true, {"JPG"}},
      {"/r/IMG_9.\xFF", bad + "/IMG_9.jpg", "IMG_9", "/ph\xEF\xBF\xBDo", true, {"JPG"}},
  };
  PhotoListSources s;
  for (std::size_t i = 0; i < std::size(cases); ++i) s.rows.push_back(row(std::int64_t(i) + 1, cases[i].raw, cases[i].jpeg));
  const auto dtos = photo_rows(s);
  ASSERT_EQ(dtos.size(), std::size(cases));
  for (std::size_t i = 0; i < dtos.size(); ++i) {
    EXPECT_EQ(dtos[i].id, std::int64_t(i) + 1);
    EXPECT_EQ(dtos[i].name, cases[i].name) << i;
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
            R"([{"id":7,"pair_key":"k7","name":"A","folder":"/r","has_raw":true,"formats":["CR3"],"captured_at":1700000000,)"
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

// The whole reply over a real catalogue of varied rows, byte for byte, on
// the first listing and on later ones (which find the parsed measures
// already read). The text is the reply as the photo list has always written
// it, before the grid kept what it parsed.
TEST(PhotoList, TheReplyOverAVariedCatalogueIsTheSameTextOnEveryListing) {
  testing::ScopedSettings settings([] {
    lx_core::settings::AppSettings s;
    s.labels = {{4, "keep"}};
    return s;
  }());
  testing::CommandsFixture f;
  ASSERT_TRUE(f.state);
  const auto catalog = f.state->catalog();
  auto add = [&](const std::string& key, std::optional<std::string> raw, std::optional<std::string> jpeg) {
    std::optional<std::filesystem::path> r, j;
    if (raw) r = *raw;
    if (jpeg) j = *jpeg;
    return catalog->upsert_photo(key, r, j).value().id;
  };
  // 1: a RAW+JPEG pair, dated, analysed, one face with closed eyes, graded
  //    by hand with a reason, edited, exported and labelled.
  const std::int64_t pair = add("/shoot/img_1", "/cards/a/IMG_1.CR3", "/cards/a/IMG_1.JPG");
  lx_core::model::ExifMeta exif;
  exif.captured_at = 1700000000;
  exif.camera = "Canon EOS R5";
  exif.lens = "RF24-70mm F2.8 L IS USM";
  ASSERT_TRUE(catalog->update_exif(pair, exif));
  lx_core::traits::ProxyOutcome proxy;
  proxy.width = 8192;
  proxy.height = 5464;
  ASSERT_TRUE(catalog->update_proxy(pair, proxy));
  lx_core::traits::Analysis a{
      .embedding = {0.5f, -0.25f},
      .embed_version = 1,
      .sharpness = 612.3f,
      .aesthetic = 6.1f,
      .aesthetic_measured = true,
      .quality = {.subject_sharpness = 0.1f, .resolved_detail = 123.456f, .tonal_range = 0.9f,
                  .median_luma = 0.3333333f, .colorfulness = 1e-7f, .tilt_deg = -2.5f, .tilt_confidence = 0.75f,
                  .face_count = 1, .face_area = 0.05f, .face_focus = 0.4f},
      .structure = std::nullopt,
      .structure_version = 0,
      .faces = std::vector<lx_core::model::FaceRect>{
          {0.1f, 0.2f, 0.3f, 0.4f, 0.9f, lx_core::model::EyeState{0.45f, 0.22f}}},
      .eyes_version = 1,
  };
  ASSERT_TRUE(catalog->update_analysis(pair, a));
  ASSERT_TRUE(catalog->set_grade(pair, Grade::Perfect, std::string("the one")));
  lx_core::model::Edit edit;
  edit.photo_id = pair;
  ASSERT_TRUE(catalog->set_edit(edit));
  ASSERT_TRUE(catalog->record_export(pair, catalog->edit_json(pair).value()));
  ASSERT_TRUE(catalog->set_photo_label(pair, 4, true));
  ASSERT_TRUE(catalog->set_photo_label(pair, 9, true));  // not defined: left out
  // 2: a JPEG alone, undated, analysed with faces never looked for; its
  //    automatic grade comes from its score.
  const std::int64_t jpeg = add("/shoot/img_2", std::nullopt, "/cards/a/IMG_2.jpeg");
  a.faces.reset();
  a.quality = {};
  a.quality.resolved_detail = 900.0f;
  a.quality.colorfulness = 60.0f;
  a.sharpness = 1000.0f;
  ASSERT_TRUE(catalog->update_analysis(jpeg, a));
  // 3: found and nothing more. 4 and 5: stored texts that do not read, and
  // one that lacks most of its keys (those take their defaults).
  add("/shoot/img_3", "/cards/a/IMG_3.NEF", std::nullopt);
  const std::int64_t broken = add("/shoot/img_4", std::nullopt, "/cards/a/IMG_4.jpg");
  const std::int64_t sparse = add("/shoot/img_5", std::nullopt, "/cards/a/IMG_5.jpg");
  {
    auto db = lx_core::sqlite::Connection::open(f.state->cache_dir().parent_path() / "catalog.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(fmt::format(
        "UPDATE photos SET quality_json='{{\"subject_sharpness\":', faces_json='not json', ingest_state=7 WHERE id={};"
        "UPDATE photos SET quality_json='{{\"colorfulness\":45}}', faces_json='[]', ingest_state=4, "
        "sharpness=80 WHERE id={};",
        broken, sparse)));
  }

  const std::string expected =
      R"([{"id":1,"pair_key":"/shoot/img_1","name":"IMG_1","folder":"/cards/a","has_raw":true,"formats":["CR3","JPG"],)"
      R"("captured_at":1700000000,"camera":"Canon EOS R5","lens":"RF24-70mm F2.8 L IS USM","width":8192,"height":5464,)"
      R"("sharpness":612.3,"aesthetic":6.1,"quality_score":53.14083,"ingest_state":7,"grade":"perfect",)"
      R"("graded_by_user":true,"verdict_reason":"the one","has_edit":true,"edit_source":"user","exported":true,)"
      R"("faces":1,"faces_known":true,"closed_eyes":1,"labels":[4]},{"id":2,"pair_key":"/shoot/img_2","name":"IMG_2",)"
      R"("folder":"/cards/a","has_raw":false,"formats":["JPEG"],"captured_at":null,"camera":null,"lens":null,)"
      R"("width":0,"height":0,"sharpness":1000.0,"aesthetic":6.1,"quality_score":82.92054,"ingest_state":4,)"
      R"("grade":"perfect","graded_by_user":false,"verdict_reason":null,"has_edit":false,"edit_source":null,)"
      R"("exported":false,"faces":0,"faces_known":false,"closed_eyes":0,"labels":[]},{"id":3,)"
      R"("pair_key":"/shoot/img_3","name":"IMG_3","folder":"/cards/a","has_raw":true,"formats":["NEF"],)"
      R"("captured_at":null,"camera":null,"lens":null,"width":0,"height":0,"sharpness":null,"aesthetic":null,)"
      R"("quality_score":65.0,"ingest_state":0,"grade":null,"graded_by_user":false,"verdict_reason":null,)"
      R"("has_edit":false,"edit_source":null,"exported":false,"faces":0,"faces_known":false,"closed_eyes":0,)"
      R"("labels":[]},{"id":4,"pair_key":"/shoot/img_4","name":"IMG_4","folder":"/cards/a","has_raw":false,)"
      R"("formats":["JPG"],"captured_at":null,"camera":null,"lens":null,"width":0,"height":0,"sharpness":null,)"
      R"("aesthetic":null,"quality_score":65.0,"ingest_state":7,"grade":"good","graded_by_user":false,)"
      R"("verdict_reason":null,"has_edit":false,"edit_source":null,"exported":false,"faces":0,"faces_known":true,)"
      R"("closed_eyes":0,"labels":[]},{"id":5,"pair_key":"/shoot/img_5","name":"IMG_5","folder":"/cards/a",)"
      R"("has_raw":false,"formats":["JPG"],"captured_at":null,"camera":null,"lens":null,"width":0,"height":0,)"
      R"("sharpness":80.0,"aesthetic":null,"quality_score":36.36828,"ingest_state":4,"grade":"poor",)"
      R"("graded_by_user":false,"verdict_reason":null,"has_edit":false,"edit_source":null,"exported":false,"faces":0,)"
      R"("faces_known":true,"closed_eyes":0,"labels":[]}])";
  EXPECT_EQ(f.text("list_photos"), expected);
  EXPECT_EQ(f.text("list_photos"), expected);
}

// ---- the changes form ----

using testing::CommandsFixture;

// The rows of a windowed reply read back as the page reads them: spans of
// the joined names measured in UTF-16 code units, indices into the tables.
// Empty when the columns disagree with each other.
std::vector<PhotoDto> rows_of(const PhotoColumns& c) {
  const auto spans = [](const std::string& joined, const std::vector<std::uint32_t>& lengths) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (const std::uint32_t units : lengths) {
      const std::size_t from = at;
      for (std::uint32_t u = 0; u < units;) {
        const auto cp = lx_core::text::front_code_point(std::string_view(joined).substr(at));
        if (!cp) return std::vector<std::string>{};
        u += cp->first > 0xFFFF ? 2 : 1;
        at += cp->second;
      }
      out.push_back(joined.substr(from, at - from));
    }
    return at == joined.size() ? out : std::vector<std::string>{};
  };
  const std::vector<std::string> keys = spans(c.key_names, c.key_lengths);
  const std::vector<std::string> names = spans(c.names, c.name_lengths);
  const std::size_t n = c.id.size();
  if (keys.size() != n || names.size() != n) return {};
  const auto text = [&](std::uint32_t i) { return c.texts.at(i); };
  std::vector<PhotoDto> out;
  for (std::size_t k = 0; k < n; ++k) {
    PhotoDto d;
    d.id = c.id[k];
    d.pair_key = c.key_dir.at(k) ? *text(c.key_dir[k]) + "/" + keys[k] : keys[k];
    d.name = names[k];
    d.folder = text(c.folder.at(k)).value_or("<none>");
    d.has_raw = c.has_raw.at(k);
    d.formats = c.format_lists.at(c.formats.at(k));
    d.captured_at = c.captured_at.at(k);
    d.camera = text(c.camera.at(k));
    d.lens = text(c.lens.at(k));
    d.width = c.width.at(k);
    d.height = c.height.at(k);
    d.sharpness = c.sharpness.at(k);
    d.aesthetic = c.aesthetic.at(k);
    d.quality_score = c.quality_score.at(k);
    d.ingest_state = c.ingest_state.at(k);
    if (const auto g = text(c.grade.at(k))) d.grade = json::enum_from_name<Grade>(*g);
    d.graded_by_user = c.graded_by_user.at(k);
    d.verdict_reason = text(c.verdict_reason.at(k));
    d.has_edit = c.has_edit.at(k);
    if (const auto e = text(c.edit_source.at(k))) d.edit_source = json::enum_from_name<EditSource>(*e);
    d.exported = c.exported.at(k);
    d.faces = c.faces.at(k);
    d.faces_known = c.faces_known.at(k);
    d.closed_eyes = c.closed_eyes.at(k);
    d.labels = c.label_lists.at(c.labels.at(k));
    out.push_back(std::move(d));
  }
  return out;
}

// Each row as a record, and as columns read back, is the same row; a text
// that repeats is one entry of its table; the lengths count UTF-16 units.
TEST(PhotoColumns, EveryRowReadsBackAsItsRecord) {
  PhotoDto bare;  // no folder, camera, lens, grade or reason; a key without a folder part
  bare.id = 3;
  bare.pair_key = "plain";
  bare.name = "plain";
  PhotoDto rich;
  rich.id = 9;
  rich.pair_key = "/card/dcim/\xC5\x82\xC3\xB3" "d\xC5\xBA";     // łódź
  rich.name = "\xC5\x81\xC3\xB3" "d\xC5\xBA \xF0\x9F\x93\xB7";  // Łódź 📷: a character beyond U+FFFF
  rich.folder = "/card/dcim";
  rich.has_raw = true;
  rich.formats = {"CR3", "JPG"};
  rich.captured_at = 1700000000;
  rich.camera = "X100";
  rich.lens = "23mm";
  rich.width = 6000;
  rich.height = 4000;
  rich.sharpness = 0.5f;
  rich.aesthetic = 6.25f;
  rich.quality_score = 71.5f;
  rich.ingest_state = 7;
  rich.grade = Grade::Perfect;
  rich.graded_by_user = true;
  rich.verdict_reason = "kept 1 of 3";
  rich.has_edit = true;
  rich.edit_source = EditSource::Propagated;
  rich.exported = true;
  rich.faces = 2;
  rich.faces_known = true;
  rich.closed_eyes = 1;
  rich.labels = {4, 1};
  PhotoDto sibling = rich;  // the same folder, camera, lists: shared entries
  sibling.id = 10;
  sibling.pair_key = "/card/dcim/img_2";
  sibling.name = "IMG_2";
  sibling.grade = Grade::Reject;
  sibling.edit_source = EditSource::User;
  const std::vector<PhotoDto> rows{rich, bare, sibling};

  const PhotoColumns c = photo_columns(rows);
  EXPECT_EQ(rows_of(c), rows);
  EXPECT_EQ(c.name_lengths, (std::vector<std::uint32_t>{7, 5, 5}));
  EXPECT_EQ(c.key_lengths, (std::vector<std::uint32_t>{4, 5, 5}));
  EXPECT_EQ(c.texts, (std::vector<std::optional<std::string>>{std::nullopt, "/card/dcim", "X100", "23mm", "perfect",
                                                                "kept 1 of 3", "propagated", "", "reject", "user"}));
  EXPECT_EQ(c.format_lists, (std::vector<std::vector<std::string>>{{}, {"CR3", "JPG"}}));
  EXPECT_EQ(c.label_lists, (std::vector<std::vector<std::uint32_t>>{{}, {4, 1}}));
  // Through the one writer, as the page gets it.
  auto text = json::to_text(photo_columns({bare}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"texts":[null,""],"format_lists":[[]],"label_lists":[[]],"id":[3],"key_dir":[0],"key_names":"plain",)"
            R"("key_lengths":[5],"names":"plain","name_lengths":[5],"folder":[1],"has_raw":[0],"formats":[0],)"
            R"("captured_at":[null],"camera":[0],"lens":[0],"width":[0],"height":[0],"sharpness":[null],"aesthetic":[null],)"
            R"("quality_score":[0.0],"ingest_state":[0],"grade":[0],"graded_by_user":[0],"verdict_reason":[0],)"
            R"("has_edit":[0],"edit_source":[0],"exported":[0],"faces":[0],"faces_known":[0],"closed_eyes":[0],"labels":[0]})");
}

// A name whose bytes are not UTF-8 is written with U+FFFD in their place,
// and measured as written, so the names after it stay where they are.
TEST(PhotoColumns, ANameThatIsNotTextIsMeasuredAsWritten) {
  PhotoDto odd;
  odd.id = 1;
  odd.pair_key = "/c/a\xFF\xFE";
  odd.name = "a\xFF\xFE";
  PhotoDto next;
  next.id = 2;
  next.pair_key = "/c/b";
  next.name = "b";
  const PhotoColumns c = photo_columns({odd, next});
  EXPECT_EQ(c.name_lengths, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(c.names, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  const std::vector<PhotoDto> back = rows_of(c);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, lx_core::text::utf8_lossy(odd.name));
  EXPECT_EQ(back[0].pair_key, lx_core::text::utf8_lossy(odd.pair_key));
  EXPECT_EQ(back[1], next);
}

// A photograph's verdict as a reply tells it, from its whole row or from
// its verdict alone, and its labels when the reply tells them.
struct Told {
  std::optional<Grade> grade;
  bool by_user = false;
  std::optional<std::string> reason;
  bool whole = false;  // came as a whole row
  std::optional<std::vector<std::uint32_t>> labels;
  bool operator==(const Told&) const = default;
};

struct Listed : PhotoChanges {
  std::vector<PhotoDto> rows;
  // Every photograph changed, whole or in its verdict alone.
  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> out;
    for (const PhotoDto& d : rows) out.push_back(d.id);
    out.insert(out.end(), verdicts.id.begin(), verdicts.id.end());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::int64_t> whole_ids() const {
    std::vector<std::int64_t> out;
    for (const PhotoDto& d : rows) out.push_back(d.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::int64_t, Told> told() const {
    std::map<std::int64_t, Told> out;
    for (const PhotoDto& d : rows)
      EXPECT_TRUE(out.emplace(d.id, Told{d.grade, d.graded_by_user, d.verdict_reason, true, d.labels}).second);
    const VerdictColumns& v = verdicts;
    EXPECT_EQ(v.texts.at(0), std::nullopt);
    EXPECT_TRUE(v.label_lists.at(0).empty());
    if (!v.labels.empty()) {
      EXPECT_EQ(v.labels.size(), v.id.size());
    }
    for (std::size_t k = 0; k < v.id.size(); ++k) {
      const auto& grade = v.texts.at(v.grade.at(k));
      const auto read = grade ? json::enum_from_name<Grade>(*grade) : std::nullopt;
      EXPECT_EQ(read.has_value(), grade.has_value()) << grade.value_or("null");
      std::optional<std::vector<std::uint32_t>> labels;
      if (!v.labels.empty()) labels = v.label_lists.at(v.labels.at(k));
      EXPECT_TRUE(out.emplace(v.id[k], Told{read, v.graded_by_user.at(k) != 0, v.texts.at(v.verdict_reason.at(k)), false, labels})
                      .second)
          << "told twice: " << v.id[k];
    }
    return out;
  }
};

Listed list(CommandsFixture& f, std::string_view args) {
  Reply r = f.call("list_photos", args);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  auto read = json::from_value<PhotoChanges>(std::get<json::Value>(*r));
  EXPECT_TRUE(read) << (read ? "" : read.error().to_string());
  if (!read) return {};
  Listed l{std::move(*read), {}};
  l.rows = rows_of(l.photos);
  EXPECT_EQ(l.rows.size(), l.photos.id.size());
  return l;
}

std::string since(const Listed& l) { return R"({"since":)" + testing::as_json(l.version) + "}"; }

std::int64_t add(CommandsFixture& f, const std::string& key) {
  auto up = f.state->catalog()->upsert_photo(key, std::nullopt, std::filesystem::path("/card" + key + ".jpg"));
  EXPECT_TRUE(up);
  return up ? up->id : 0;
}

// A version answers what changed after it, and only that: a grade is one
// row, a removal one id; a version with nothing after it answers nothing.
TEST(PhotoChanges, AVersionAnswersWhatChangedAfterIt) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const std::int64_t a = add(f, "/a"), b = add(f, "/b"), c = add(f, "/c");
  // A name beyond ASCII, and a photograph with no folder and no camera.
  const std::int64_t named = add(f, "/\xC5\x81\xC3\xB3" "d\xC5\xBA \xF0\x9F\x93\xB7");
  auto loose = f.state->catalog()->upsert_photo("loose", std::nullopt, std::filesystem::path("loose.jpg"));
  ASSERT_TRUE(loose);
  const Listed first = list(f, R"({"limit":1000})");
  EXPECT_TRUE(first.reset);
  EXPECT_FALSE(first.more);
  EXPECT_EQ(first.ids(), (std::vector<std::int64_t>{a, b, c, named, loose->id}));
  // The rows are those of the whole listing.
  const std::string whole = f.text("list_photos");
  for (const PhotoDto& row : first.rows) EXPECT_NE(whole.find(*json::to_text(row)), std::string::npos) << row.name;
  const auto at = [&](std::int64_t id) { return *std::find_if(first.rows.begin(), first.rows.end(), [&](auto& r) { return r.id == id; }); };
  EXPECT_EQ(at(named).name, "\xC5\x81\xC3\xB3" "d\xC5\xBA \xF0\x9F\x93\xB7");
  EXPECT_EQ(at(loose->id).folder, "");
  EXPECT_EQ(at(loose->id).camera, std::nullopt);

  const Listed quiet = list(f, since(first));
  EXPECT_FALSE(quiet.reset);
  EXPECT_TRUE(quiet.ids().empty());
  EXPECT_EQ(quiet.version, first.version);

  ASSERT_EQ(f.text("set_grade", R"({"photoId":)" + std::to_string(b) + R"(,"grade":"poor"})"), "null");
  const Listed graded = list(f, since(first));
  EXPECT_FALSE(graded.reset);
  ASSERT_EQ(graded.ids(), std::vector<std::int64_t>{b});
  // Its verdict alone: nothing else of it changed.
  EXPECT_EQ(graded.told().at(b), (Told{Grade::Poor, true, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(json::to_text(graded.verdicts).value_or(""),
            R"({"texts":[null,"poor"],"label_lists":[[]],"id":[)" + std::to_string(b) +
                R"(],"grade":[1],"graded_by_user":[1],"verdict_reason":[0],"labels":[]})");
  // What clearing it brings back: nothing was measured, so no grade.
  EXPECT_EQ(graded.app_grades, (AppGradeColumns{{std::nullopt}, {b}, {0}, {0}}));
  // Through the one writer, with the names the page reads.
  EXPECT_EQ(json::to_text(graded.app_grades).value_or(""),
            R"({"texts":[null],"id":[)" + std::to_string(b) + R"(],"grade":[0],"reason":[0]})");

  ASSERT_EQ(f.text("remove_photos", R"({"ids":[)" + std::to_string(c) + "]}"), "1");
  const Listed removed = list(f, since(graded));
  EXPECT_TRUE(removed.ids().empty());
  EXPECT_EQ(removed.removed, std::vector<std::int64_t>{c});
}

// The app grades of a windowed reply as records: what clearing each
// photograph's hand-set grade brings back.
struct Cleared {
  std::optional<std::string> grade, reason;
  bool operator==(const Cleared&) const = default;
};
std::map<std::int64_t, Cleared> app_grades(const AppGradeColumns& c) {
  EXPECT_EQ(c.grade.size(), c.id.size());
  EXPECT_EQ(c.reason.size(), c.id.size());
  EXPECT_EQ(c.texts.at(0), std::nullopt);
  std::map<std::int64_t, Cleared> out;
  for (std::size_t k = 0; k < c.id.size(); ++k) out[c.id[k]] = {c.texts.at(c.grade.at(k)), c.texts.at(c.reason.at(k))};
  return out;
}

// Each row graded by hand comes with what clearing its grade brings back,
// and each such photograph is the row the list shows once it is cleared;
// rows graded otherwise, or not at all, come without; a photograph removed
// comes without; a window carries those of its own rows only, and a text
// they share is one entry of their table.
TEST(PhotoChanges, EachHandSetGradeComesWithWhatClearingItBrings) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const auto catalog = f.state->catalog();
  struct Case {
    std::string key;
    bool analysed;
    std::optional<Grade> organiser;  // an automatic verdict, "sharpest of 3"
    std::optional<Grade> by_hand;
    bool removed;
    std::optional<Cleared> want;  // none: no app grade
    bool by_score = false;        // its grade: the automatic grade of its score
  };
  const std::string why = "sharpest of 3";
  const Case cases[] = {
      {"/none", false, std::nullopt, std::nullopt, false, std::nullopt},
      {"/organised", false, Grade::Good, std::nullopt, false, std::nullopt},
      {"/organised-then-mine", false, Grade::Good, Grade::Perfect, false, Cleared{"good", why}},
      {"/again-organised-then-mine", true, Grade::Poor, Grade::Perfect, false, Cleared{"poor", why}},
      {"/mine-unmeasured", false, std::nullopt, Grade::Poor, false, Cleared{}},
      {"/mine-analysed", true, std::nullopt, Grade::Reject, false, Cleared{}, true},
      {"/mine-removed", true, Grade::Good, Grade::Poor, true, std::nullopt},
  };
  std::vector<std::int64_t> ids;
  std::vector<lx_core::model::Verdict> organised;
  for (const Case& c : cases) {
    ids.push_back(add(f, c.key));
    if (c.analysed) {
      lx_core::traits::Analysis a;
      a.sharpness = 700.0f;
      a.aesthetic = 6.5f;
      a.aesthetic_measured = true;
      ASSERT_TRUE(catalog->update_analysis(ids.back(), a));
    }
    if (c.organiser) organised.push_back({ids.back(), *c.organiser, false, why});
  }
  ASSERT_TRUE(catalog->apply_auto_verdicts(organised));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].by_hand) {
      ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"{}"}})", ids[i],
                                                lx_core::json::enum_name(*cases[i].by_hand))),
                "null");
    }
    if (cases[i].removed) {
      ASSERT_EQ(f.text("remove_photos", fmt::format(R"({{"ids":[{}]}})", ids[i])), "1");
    }
  }

  // Read in windows of two rows: each window's app grades are of its rows.
  std::map<std::int64_t, Cleared> got;
  std::map<std::int64_t, PhotoDto> shown;
  Listed l = list(f, R"({"limit":2})");
  for (int n = 0;; ++n) {
    const auto window = app_grades(l.app_grades);
    for (const auto& [id, a] : window) {
      EXPECT_TRUE(std::ranges::count(l.ids(), id)) << "app grade of " << id << " outside its window";
      got[id] = a;
    }
    // One entry per distinct text.
    std::set<std::optional<std::string>> distinct(l.app_grades.texts.begin(), l.app_grades.texts.end());
    EXPECT_EQ(distinct.size(), l.app_grades.texts.size());
    for (const PhotoDto& d : l.rows) shown[d.id] = d;
    if (!l.more) break;
    ASSERT_LT(n, 10);
    l = list(f, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got.contains(ids[i]), c.want.has_value()) << c.key;
    EXPECT_EQ(shown.contains(ids[i]), !c.removed) << c.key;
    if (!c.want || !got.contains(ids[i])) continue;
    Cleared want = *c.want;
    if (c.by_score) {
      const auto config = lx_core::settings::AppSettings::load().organize_cfg().score_config_for({});
      want.grade = std::string(lx_core::json::enum_name(lx_core::grade::auto_grade(shown.at(ids[i]).quality_score, config)));
    }
    EXPECT_EQ(got.at(ids[i]), want) << c.key;
  }

  // Cleared, each shows what its app grade said, as the organiser's.
  const Listed before = l;
  for (const auto& [id, a] : got) {
    const Reply r = f.call("clear_grade", fmt::format(R"({{"photoId":{}}})", id));
    ASSERT_TRUE(r) << (r ? "" : r.error());
  }
  const Listed after = list(f, since(before));
  EXPECT_TRUE(app_grades(after.app_grades).empty());
  const auto told = after.told();
  for (const auto& [id, a] : got) {
    ASSERT_TRUE(told.contains(id)) << id;
    const Told& t = told.at(id);
    // Their verdicts alone: nothing else of them changed since `before`.
    EXPECT_FALSE(t.whole) << id;
    EXPECT_FALSE(t.by_user) << id;
    const std::optional<std::string> grade = t.grade ? std::optional<std::string>(lx_core::json::enum_name(*t.grade)) : std::nullopt;
    EXPECT_EQ((Cleared{grade, t.reason}), a) << id;
  }
}

// Read again from a version, a photograph whose changes since were all of
// its verdict or labels comes as its verdict alone, with its labels when
// they changed, any other change makes it whole, and either way the page
// ends with what a whole listing says; read in windows, a photograph
// changed whole before the first and graded again after its end still
// comes whole in a later one.
TEST(PhotoChanges, AVerdictAloneComesWhereNothingElseOfThePhotographChanged) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const auto catalog = f.state->catalog();
  ASSERT_TRUE(f.call("set_app_settings", R"({"settings":{"labels":[{"id":0,"name":"red"},{"id":0,"name":"blue"}]}})"));
  const auto defined = lx_core::settings::AppSettings::load().labels;
  ASSERT_EQ(defined.size(), 2u);
  const auto grade = [&](std::int64_t id, const char* g) {
    ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"{}"}})", id, g)), "null");
  };
  const auto analyse = [&](std::int64_t id) {
    lx_core::traits::Analysis a;
    a.sharpness = 700.0f;
    ASSERT_TRUE(catalog->update_analysis(id, a));
  };
  // Each round gives a label its photographs have not had yet.
  std::uint32_t label = 0;
  const auto give = [&](std::int64_t id, bool on) { ASSERT_TRUE(catalog->set_photo_label(id, label, on)); };
  struct Case {
    std::string key;
    std::function<void(std::int64_t)> change;
    enum { Alone, Whole, Removed } want;
    bool labels = false;  // alone, with its labels
  };
  const std::vector<Case> cases{
      {"/graded", [&](std::int64_t id) { grade(id, "perfect"); }, Case::Alone},
      {"/graded-twice", [&](std::int64_t id) {
         grade(id, "perfect");
         grade(id, "reject");
       }, Case::Alone},
      {"/cleared", [&](std::int64_t id) {
         grade(id, "good");
         ASSERT_TRUE(f.call("clear_grade", fmt::format(R"({{"photoId":{}}})", id)));
       }, Case::Alone},
      {"/analysed", [&](std::int64_t id) { analyse(id); }, Case::Whole},
      {"/analysed-then-graded", [&](std::int64_t id) {
         analyse(id);
         grade(id, "poor");
       }, Case::Whole},
      {"/graded-then-analysed", [&](std::int64_t id) {
         grade(id, "poor");
         analyse(id);
       }, Case::Whole},
      {"/labelled", [&](std::int64_t id) { give(id, true); }, Case::Alone, true},
      {"/labelled-then-unlabelled", [&](std::int64_t id) {
         give(id, true);
         give(id, false);
       }, Case::Alone, true},
      {"/labelled-then-graded", [&](std::int64_t id) {
         give(id, true);
         grade(id, "good");
       }, Case::Alone, true},
      {"/graded-then-labelled", [&](std::int64_t id) {
         grade(id, "reject");
         give(id, true);
       }, Case::Alone, true},
      {"/labelled-then-analysed", [&](std::int64_t id) {
         give(id, true);
         analyse(id);
       }, Case::Whole},
      {"/graded-then-removed", [&](std::int64_t id) {
         grade(id, "good");
         ASSERT_EQ(f.text("remove_photos", fmt::format(R"({{"ids":[{}]}})", id)), "1");
       }, Case::Removed},
      {"/untouched", [](std::int64_t) {}, Case::Alone},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) ids.push_back(add(f, c.key));
  for (const std::size_t limit : {std::size_t{100}, std::size_t{2}}) {
    label = defined.at(limit == 100 ? 0 : 1).id;
    const Listed first = list(f, R"({"limit":100})");
    ASSERT_TRUE(first.reset);
    // Added first: SQLite would give a removed last id to the next photograph.
    const std::int64_t added = add(f, "/added" + std::to_string(limit));
    grade(added, "good");
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].change(ids[i]);
    std::map<std::int64_t, Told> told;
    std::set<std::int64_t> removed;
    Listed l = list(f, fmt::format(R"({{"limit":{},"since":{}}})", limit, testing::as_json(first.version)));
    for (int n = 0;; ++n) {
      EXPECT_FALSE(l.reset);
      for (const auto& [id, t] : l.told()) told[id] = t;
      removed.insert(l.removed.begin(), l.removed.end());
      if (!l.more) break;
      ASSERT_LT(n, 20);
      l = list(f, fmt::format(R"({{"limit":{},"since":{}}})", limit, testing::as_json(l.version)));
    }
    EXPECT_TRUE(told.contains(added) && told.at(added).whole) << limit;
    // What a whole listing says now.
    auto all = json::from_text<std::vector<PhotoDto>>(f.text("list_photos"));
    ASSERT_TRUE(all);
    std::map<std::int64_t, PhotoDto> now;
    for (PhotoDto& d : *all) now.emplace(d.id, std::move(d));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::int64_t id = ids[i];
      if (c.want == Case::Removed) {
        EXPECT_TRUE(removed.contains(id)) << c.key << " " << limit;
        EXPECT_FALSE(told.contains(id)) << c.key << " " << limit;
        continue;
      }
      if (c.key == "/untouched") {
        EXPECT_FALSE(told.contains(id)) << limit;
        continue;
      }
      ASSERT_TRUE(told.contains(id)) << c.key << " " << limit;
      const Told& t = told.at(id);
      EXPECT_EQ(t.whole, c.want == Case::Whole) << c.key << " " << limit;
      const PhotoDto& d = now.at(id);
      // Labels told only where they changed, or with the rest of a reply's that did.
      if (c.want == Case::Whole || c.labels) {
        EXPECT_TRUE(t.labels) << c.key << " " << limit;
      }
      EXPECT_EQ(t, (Told{d.grade, d.graded_by_user, d.verdict_reason, t.whole, t.labels ? std::optional(d.labels) : std::nullopt}))
          << c.key << " " << limit;
    }
    // Take the removed one back for the next round.
    const auto gone = std::find_if(cases.begin(), cases.end(), [](const Case& c) { return c.want == Case::Removed; });
    const std::size_t at = static_cast<std::size_t>(gone - cases.begin());
    ids[at] = add(f, gone->key + std::to_string(limit));
  }
}

// A version held through windows keeps the number the page held whole: a
// photograph changed whole, then graded after the first window's end,
// comes whole in the later window that has it.
TEST(PhotoChanges, WindowsKeepTheNumberThePageHeldWhole) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add(f, "/p" + std::to_string(i)));
  const Listed first = list(f, R"({"limit":100})");
  lx_core::traits::Analysis a;
  a.sharpness = 700.0f;
  ASSERT_TRUE(f.state->catalog()->update_analysis(ids[0], a));
  for (std::size_t i = 1; i < ids.size(); ++i)
    ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"good"}})", ids[i])), "null");
  ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"perfect"}})", ids[0])), "null");
  std::map<std::int64_t, Told> told;
  Listed l = list(f, R"({"limit":2,"since":)" + testing::as_json(first.version) + "}");
  int windows = 1;
  for (; l.more; ++windows) {
    for (const auto& [id, t] : l.told()) told[id] = t;
    ASSERT_LT(windows, 10);
    l = list(f, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
  }
  for (const auto& [id, t] : l.told()) told[id] = t;
  EXPECT_EQ(windows, 3);
  ASSERT_EQ(told.size(), ids.size());
  EXPECT_TRUE(told.at(ids[0]).whole);
  EXPECT_EQ(told.at(ids[0]).grade, Grade::Perfect);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(told.at(ids[i]).whole) << i;
}

// A window that read many photographs' rows asks for the heaps' release
// even when its answer is short (their verdicts alone, after a grade given
// to all of them): nothing else gives back what it made. A small window
// does not ask: the release walks every heap under its lock.
TEST(PhotoChanges, AWindowOfManyRowsAsksForTheHeapsBackHoweverShortItsAnswer) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  auto catalog = f.state->catalog();
  constexpr int kMany = 8'192;
  std::vector<std::int64_t> ids;
  {
    auto batch = catalog->begin_batch();
    ASSERT_TRUE(batch);
    for (int i = 0; i < kMany; ++i) ids.push_back(add(f, "/p" + std::to_string(i)));
    ASSERT_TRUE(batch->commit());
  }
  const Listed first = list(f, R"({"limit":100000})");
  ASSERT_EQ(first.ids().size(), ids.size());
  {
    auto batch = catalog->begin_batch();
    ASSERT_TRUE(batch);
    for (const std::int64_t id : ids) ASSERT_TRUE(catalog->set_grade(id, Grade::Good, std::nullopt));
    ASSERT_TRUE(batch->commit());
  }

  std::uint64_t asked = lx_core::system::heap_releases_asked();
  const Reply graded = f.call("list_photos", R"({"limit":100000,"since":)" + testing::as_json(first.version) + "}");
  ASSERT_TRUE(graded);
  const std::string text = json_text(std::get<json::Value>(*graded));
  EXPECT_LT(text.size(), kLargeText);
  const auto read = json::from_value<PhotoChanges>(std::get<json::Value>(*graded));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->verdicts.id.size(), ids.size());
  EXPECT_TRUE(read->photos.id.empty());
  EXPECT_GT(lx_core::system::heap_releases_asked(), asked);

  ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"poor"}})", ids[7])), "null");
  asked = lx_core::system::heap_releases_asked();
  const Listed one = list(f, R"({"limit":100000,"since":)" + testing::as_json(read->version) + "}");
  EXPECT_EQ(one.ids(), std::vector<std::int64_t>{ids[7]});
  EXPECT_EQ(lx_core::system::heap_releases_asked(), asked);
}

// Windows of "limit" changes follow each other to the end.
TEST(PhotoChanges, WindowsOfALimitFollowEachOther) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  std::vector<std::int64_t> want;
  for (int i = 0; i < 5; ++i) want.push_back(add(f, "/p" + std::to_string(i)));
  std::vector<std::int64_t> got;
  Listed l = list(f, R"({"limit":2})");
  EXPECT_TRUE(l.reset);
  // The first window tells how long the whole list is; the others do not.
  EXPECT_EQ(l.total, std::optional<std::uint64_t>{5});
  for (int n = 0;; ++n) {
    for (const std::int64_t id : l.ids()) got.push_back(id);
    if (!l.more) break;
    ASSERT_LT(n, 5);
    l = list(f, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
    EXPECT_FALSE(l.reset);
    EXPECT_EQ(l.total, std::nullopt);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// The page's copy as replies build it: each photograph's grade and whether
// it was set by hand, a reset starting it again, removals taken out.
using Copy = std::map<std::int64_t, std::pair<std::optional<Grade>, bool>>;

void fold(Copy& copy, const Listed& l) {
  if (l.reset) copy.clear();
  for (const auto& [id, t] : l.told()) copy[id] = {t.grade, t.by_user};
  for (const std::int64_t id : l.removed) copy.erase(id);
}

// What changes between a listing's windows must still reach the page: a
// listing, and the one after it from its last version, leave the page's
// copy equal to the catalogue's list read whole, whatever changed after
// whichever window.
TEST(PhotoChanges, WhatChangesWhileTheWindowsAreReadReachesThePage) {
  struct Case {
    const char* what;
    std::function<void(CommandsFixture&, const std::vector<std::int64_t>&)> change;
  };
  std::optional<testing::ScopedSettings> moved;
  const std::vector<Case> cases = {
      {"a grade", [](CommandsFixture& f, const std::vector<std::int64_t>& ids) {
         ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"poor"}})", ids.back())), "null");
       }},
      {"grades of the first and last photographs", [](CommandsFixture& f, const std::vector<std::int64_t>& ids) {
         for (const std::int64_t id : {ids.front(), ids.back()})
           ASSERT_EQ(f.text("set_grade", fmt::format(R"({{"photoId":{},"grade":"good"}})", id)), "null");
       }},
      {"a removal", [](CommandsFixture& f, const std::vector<std::int64_t>& ids) {
         ASSERT_EQ(f.text("remove_photos", fmt::format(R"({{"ids":[{}]}})", ids.back())), "1");
       }},
      {"an addition", [](CommandsFixture& f, const std::vector<std::int64_t>&) { add(f, "/late"); }},
      {"the score's settings", [&](CommandsFixture&, const std::vector<std::int64_t>&) {
         lx_core::settings::AppSettings s = lx_core::settings::AppSettings::load();
         s.perfect_score -= 1.0f;
         moved.emplace(s);
       }},
  };
  for (const Case& c : cases) {
    for (const int after : {1, 3}) {
      const std::string label = fmt::format("{} after window {}", c.what, after);
      testing::ScopedSettings settings;
      CommandsFixture f;
      ASSERT_TRUE(f.state);
      std::vector<std::int64_t> ids;
      for (int i = 0; i < 9; ++i) ids.push_back(add(f, "/p" + std::to_string(i)));
      Copy copy;
      Listed l = list(f, R"({"limit":2})");
      for (int n = 1;; ++n) {
        fold(copy, l);
        if (n == after) c.change(f, ids);
        if (!l.more) break;
        ASSERT_LT(n, 20) << label;
        l = list(f, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
      }
      for (int n = 0; n == 0 || l.more; ++n) {
        ASSERT_LT(n, 20) << label;
        l = list(f, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
        fold(copy, l);
      }
      Copy whole;
      fold(whole, list(f, R"({"limit":1000})"));
      EXPECT_EQ(copy, whole) << label;
      moved.reset();
    }
  }
}

// A listing's version asked of another library (switched to meanwhile)
// answers that library's photographs from the start, never the first
// one's; the first library's listing goes on from its version.
TEST(PhotoChanges, AListingsVersionAskedOfAnotherLibraryStartsOver) {
  testing::ScopedSettings settings;
  CommandsFixture first;
  CommandsFixture second;
  ASSERT_TRUE(first.state && second.state);
  for (int i = 0; i < 6; ++i) add(first, "/first" + std::to_string(i));
  const std::int64_t own = add(second, "/second");
  const Listed window = list(first, R"({"limit":2})");
  ASSERT_TRUE(window.more);
  const Listed other = list(second, R"({"limit":2,"since":)" + testing::as_json(window.version) + "}");
  EXPECT_TRUE(other.reset);
  EXPECT_EQ(other.ids(), std::vector<std::int64_t>{own});
  // The first library's listing goes on as before.
  Copy copy;
  fold(copy, window);
  for (Listed l = window; l.more;) {
    l = list(first, R"({"limit":2,"since":)" + testing::as_json(l.version) + "}");
    EXPECT_FALSE(l.reset);
    fold(copy, l);
  }
  EXPECT_EQ(copy.size(), 6u);
}

// Labels and the version: a label made moves no row, so a version held
// before it still answers only what changed (at half a million photographs
// a new label read the whole list again); a label deleted starts over, its
// photographs without it.
TEST(PhotoChanges, ANewLabelKeepsTheVersionADeletedOneStartsOver) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const std::int64_t a = add(f, "/a"), b = add(f, "/b");
  const auto labelled = [&](const std::string& labels) {
    const Reply r = f.call("set_app_settings", R"({"settings":{"labels":)" + labels + "}}");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return lx_core::settings::AppSettings::load().labels;
  };
  const auto red = labelled(R"([{"id":0,"name":"red"}])").at(0).id;
  ASSERT_TRUE(f.state->catalog()->set_photo_label(a, red, true));
  const Listed first = list(f, R"({"limit":100})");
  ASSERT_EQ(first.rows.size(), 2u);

  const auto both = labelled(R"([{"id":)" + std::to_string(red) + R"(,"name":"red"},{"id":0,"name":"blue"}])");
  ASSERT_EQ(both.size(), 2u);
  const Listed added = list(f, since(first));
  EXPECT_FALSE(added.reset);
  EXPECT_TRUE(added.ids().empty());
  EXPECT_EQ(added.version, first.version);
  // Renamed, too: the rows carry ids, not names.
  labelled(R"([{"id":)" + std::to_string(red) + R"(,"name":"crimson"},{"id":)" + std::to_string(both[1].id) + R"(,"name":"blue"}])");
  EXPECT_FALSE(list(f, since(first)).reset);

  labelled(R"([{"id":)" + std::to_string(both[1].id) + R"(,"name":"blue"}])");
  const Listed deleted = list(f, since(added));
  EXPECT_TRUE(deleted.reset);
  ASSERT_EQ(deleted.ids(), (std::vector<std::int64_t>{a, b}));
  for (const PhotoDto& row : deleted.rows) EXPECT_TRUE(row.labels.empty()) << row.id;
}

// A version that no longer applies starts the list over, whole: a moved
// score basis (which may change every score), another catalogue's numbers,
// a text of another shape. A limit of 0 is refused.
TEST(PhotoChanges, AVersionThatNoLongerAppliesStartsOver) {
  testing::ScopedSettings settings;
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const std::int64_t a = add(f, "/a"), b = add(f, "/b");
  const Listed first = list(f, R"({"limit":100})");

  lx_core::settings::AppSettings moved = lx_core::settings::AppSettings::load();
  moved.perfect_score -= 1.0f;
  testing::ScopedSettings thresholds(moved);
  const Listed rescored = list(f, since(first));
  EXPECT_TRUE(rescored.reset);
  EXPECT_EQ(rescored.ids(), (std::vector<std::int64_t>{a, b}));
  EXPECT_NE(rescored.version, first.version);

  const std::string v = rescored.version;
  for (const std::string& stale : {"0000000000000000" + v.substr(v.find('.')), std::string("nonsense"),
                                   v.substr(0, v.rfind('.')) + ".999999"}) {
    const Listed again = list(f, R"({"since":)" + testing::as_json(stale) + "}");
    EXPECT_TRUE(again.reset) << stale;
    EXPECT_EQ(again.total, std::optional<std::uint64_t>{2}) << stale;
    EXPECT_EQ(again.ids(), (std::vector<std::int64_t>{a, b})) << stale;
  }
  EXPECT_EQ(f.text("list_photos", R"({"limit":0})"),
            "<failure: invalid args `limit` for command `list_photos`: at least 1 change per reply>");
}

}  // namespace
}  // namespace quillmere_lib::commands
