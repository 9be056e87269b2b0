#include <gtest/gtest.h>

#include <algorithm>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/sqlite.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline::testing {
namespace {

using jobs::JobEvent;
using jobs::JobPhase;
using log::Level;

// The key starts with a slash, which add_photos drops to form the file name: "/a" becomes
// "/card/a.jpg". The defaults describe a photo that can be analysed.
struct PhotoSetup {
  const char* key;
  bool preview = true;
  bool fails = false;
};

// Stores the photos through the catalogue; writes the previews asked
// for; makes the analyser fail for the photos asked for. Ids in order.
std::vector<std::int64_t> add_photos(Library& lib, const std::vector<PhotoSetup>& setups) {
  std::vector<std::int64_t> ids;
  for (const auto& s : setups) {
    // The photo has to be stored first, because both the preview path and the list of failing
    // photos go by the id the catalogue hands out.
    auto up = lib.catalog->upsert_photo(s.key, std::nullopt, fs::path("/card") / (std::string(s.key + 1) + ".jpg"));
    EXPECT_TRUE(up.has_value());
    ids.push_back(up->id);
    // The preview is written straight to where the pipeline looks for it, so no preview has to be
    // built. The file under "/card" is not created.
    if (s.preview) write_jpeg(proxy_path(lib.cache(), up->id));
    if (s.fails) lib.analyzer->failing.insert(up->id);
  }
  return ids;
}

// Entries from other log targets are left out. The text may be just the start or middle of a
// message, which lets a row leave out paths that differ from run to run.
std::size_t count_containing(const log::Capture& cap, Level level, std::string_view text) {
  const auto entries = cap.entries();
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.level == level && e.target == "lx_core::pipeline" && e.message.find(text) != std::string::npos;
  }));
}

TEST(PipelineAnalysis, RunsCountLogAndSumUpAsTheirPhotosAllow) {
  struct Case {
    const char* name;
    std::vector<PhotoSetup> photos;
    bool serial;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;  // each logged exactly once
    std::optional<std::string> last_message;
    std::optional<std::string> error;
    std::size_t analysed;
  };
  // The rows cover three outcomes. If at least one photo is analysed the run succeeds, and its
  // last message sums up those left out. If there are photos but none can be analysed the run
  // fails with an error that gives the reason. An empty library succeeds without any event.
  const Case cases[] = {
      {"no photos",
       {},
       false,
       {"analyzing 0 photographs, previews from ", "analysed 0 of 0: 0 with no preview, 0 failed"},
       {},
       std::nullopt,
       std::nullopt,
       0},
      {"all analysed, one at a time",
       {{"/a"}, {"/b"}},
       true,
       {"analyzing 2 photographs", "analysed 2 of 2: 0 with no preview, 0 failed"},
       {},
       "analyzing",
       std::nullopt,
       2},
      {"one of each kind",
       {{"/a"}, {"/b", false}, {"/c", true, true}},
       false,
       {"analysed 1 of 3: 1 with no preview, 1 failed"},
       {"no preview to measure for /b at ", "analysis failed for /c: model refused",
        "2 of 3 photographs were not analyzed"},
       "2 of 3 could not be analyzed - 1 without a preview, 1 the measuring failed on",
       std::nullopt,
       1},
      {"only missing previews",
       {{"/a"}, {"/b", false}, {"/c", false}},
       true,
       {"analysed 1 of 3: 2 with no preview, 0 failed"},
       {"no preview to measure for /b at ", "2 of 3 photographs were not analyzed"},
       "2 of 3 could not be analyzed - no preview could be built for them",
       std::nullopt,
       1},
      {"no preview at all",
       {{"/a", false}, {"/b", false}},
       false,
       {"analysed 0 of 2: 2 with no preview, 0 failed"},
       {"no preview to measure for ", "2 of 2 photographs were not analyzed"},  // the first photo only
       std::nullopt,
       "None of the 2 photographs could be analyzed: no preview could be built for them.",
       0},
      {"every analysis failed",
       {{"/a", true, true}, {"/b", true, true}},
       true,
       {"analysed 0 of 2: 0 with no preview, 2 failed"},
       {"analysis failed for /a: model refused", "analysis failed for /b: model refused",
        "2 of 2 photographs were not analyzed"},
       std::nullopt,
       "None of the 2 photographs could be analyzed: the measuring failed on them. First failure - a: model refused",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Library lib;
    // The row in which every analysis fails quotes the first failure by name. Running one at a
    // time keeps that "a", whatever the threads do.
    lib.analyzer->serial = c.serial;
    add_photos(lib, c.photos);
    Recorder rec("analyzing");
    auto r = lib.pipeline->analyze_missing(rec.ctx());
    EXPECT_EQ(rec.ctx().stage(), "analysing");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    for (const auto& i : c.infos) EXPECT_EQ(count_containing(*cap, Level::Info, i), 1u) << i;
    for (const auto& w : c.warnings) EXPECT_EQ(count_containing(*cap, Level::Warn, w), 1u) << w;
    // The loop above finds the warnings that are expected; this total, taken over all log targets,
    // shows that there are no others.
    const auto warnings = cap->entries();
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const auto& e) { return e.level == Level::Warn; }),
              static_cast<std::ptrdiff_t>(c.warnings.size()));

    const auto events = rec.events();
    if (c.last_message) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().message, *c.last_message);
      // Done reaches the full number even when photos were skipped or failed: with one of each
      // kind it ends at 3 of 3 although one was analysed.
      EXPECT_EQ(events.back().done, c.photos.size());
      EXPECT_EQ(events.back().total, c.photos.size());
    } else if (!c.error) {
      EXPECT_TRUE(events.empty());
    }
    std::size_t analysed = 0;
    // Bit 4 of ingest_state marks a photo as analysed. Counting it in the catalogue checks what
    // was stored, not what the log claims.
    for (const auto& p : lib.photos()) analysed += (p.ingest_state & 4u) ? 1 : 0;
    EXPECT_EQ(analysed, c.analysed);
  }
}

TEST(PipelineAnalysis, PendingAnalysisDoesNothingWhenAllIsAnalysed) {
  Library lib;
  add_photos(lib, {{"/a"}});
  Recorder first("analyzing");
  auto n = lib.pipeline->analyze_pending(first.ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(lib.organised.load(), 1);
  // The pass goes on from analysing to organising, and that stage reports with 0 of 0, as it has
  // no count of photos.
  EXPECT_EQ(first.events().back(), (JobEvent{1, "analyzing", JobPhase::Progress, 0, 0, "organizing", "organising"}));

  Recorder second("analyzing");
  n = lib.pipeline->analyze_pending(second.ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // With nothing pending the pass returns before it sets a stage, and the library is not organised
  // again: the count below is still 1 from the first run.
  EXPECT_EQ(second.ctx().stage(), "");
  EXPECT_TRUE(second.events().empty());
  EXPECT_EQ(lib.organised.load(), 1);
}

TEST(PipelineAnalysis, ReanalysisKeepsOldValuesOfPhotosThatNowFail) {
  Library lib;
  const auto ids = add_photos(lib, {{"/a"}, {"/b"}});
  Recorder rec("reanalyze");
  ASSERT_TRUE(lib.pipeline->analyze_missing(rec.ctx()));
  // The second photo starts to fail only after it has been analysed once, so there are older
  // values that could be lost.
  lib.analyzer->failing.insert(ids[1]);
  ASSERT_TRUE(lib.pipeline->reanalyze_all(rec.ctx()));
  const auto photos = lib.photos();
  EXPECT_EQ(photos[0].ingest_state & 4u, 4u);
  EXPECT_EQ(photos[1].ingest_state & 4u, 0u);       // tried again by the next run
  EXPECT_TRUE(photos[1].embedding.has_value());  // the earlier analysis stays
  // Two photos in each of two runs make four calls; the call that failed is counted too.
  EXPECT_EQ(lib.analyzer->calls(), 4u);
  EXPECT_EQ(lib.organised.load(), 1);
}

// Ingests a card of two JPEGs, a.jpg and b.jpg.
void ingest_two(Library& lib, Recorder& rec) {
  // Both files are written before the ingest, which finds them by reading this folder.
  const fs::path root = lib.folder("card");
  write_jpeg(root / "a.jpg");
  write_jpeg(root / "b.jpg");
  ASSERT_TRUE(lib.pipeline->run_ingest_with(root, rec.ctx(), true));
}

TEST(PipelineAnalysis, RebuildingPreviewsRedoesEveryPreviewButNoAnalysis) {
  Library lib;
  Recorder rec("rebuild previews");
  ingest_two(lib, rec);
  // The count is taken after the ingest, which analyses the photos itself, so any later rise would
  // come from the rebuild.
  const auto analyses = lib.analyzer->calls();
  ASSERT_TRUE(lib.pipeline->rebuild_proxies(rec.ctx()));
  for (const auto& p : lib.photos()) {
    // One call comes from the ingest and one from the rebuild.
    EXPECT_EQ(lib.proxies->calls_for(p.id), 2);
    // 7 is all three stage bits, 1, 2 and 4: redoing the previews must leave the analysed bit set,
    // or the next run would analyse the photos again.
    EXPECT_EQ(p.ingest_state, 7u);
  }
  EXPECT_EQ(lib.analyzer->calls(), analyses);
  EXPECT_EQ(lib.organised.load(), 2);
  EXPECT_EQ(rec.ctx().stage(), "organising");
}

// A photo whose previews now fail keeps none of its old ones: the catalogue
// calls it without a preview, and no reader may still find the old files.
TEST(PipelineAnalysis, RebuildingPreviewsThatNowFailRemovesTheOldOnes) {
  Library lib;
  Recorder rec("rebuild previews");
  ingest_two(lib, rec);
  const auto before = lib.photos();
  ASSERT_EQ(before.size(), 2u);
  // The ingest has already built this photo's previews, so there are old files to remove. Setting
  // the failure earlier would leave nothing to test.
  lib.proxies->failing.insert(before[1].id);
  ASSERT_TRUE(lib.pipeline->rebuild_proxies(rec.ctx()));
  const auto after = lib.photos();
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool kept = i == 0;
    SCOPED_TRACE(after[i].pair_key);
    EXPECT_EQ((after[i].ingest_state & catalog::kStagePreview) != 0, kept);
    // All three preview files of a photo share one fate: they stay for the first photo and go for
    // the second.
    for (const auto& file : {proxy_path(lib.cache(), after[i].id), mid_path(lib.cache(), after[i].id),
                             thumb_path(lib.cache(), after[i].id)})
      EXPECT_EQ(fs::exists(file), kept) << file;
  }
}

// ---------------------------------------------------------------- eyes

model::FaceRect face(float blink, float open) {
  // The box and the score are fixed, so two faces made here differ only in their eyes.
  model::FaceRect f{0.1f, 0.1f, 0.2f, 0.2f, 0.9f, model::EyeState{blink, open}};
  return f;
}

// Stores an analysis (with these faces, eye version 0) for each photo;
// "null" faces are then cleared by SQL (a face list never stored).
void analyse(Library& lib, std::int64_t id, std::optional<std::vector<model::FaceRect>> faces) {
  traits::Analysis a;
  a.embedding = {1.0f};
  a.faces = faces.value_or(std::vector<model::FaceRect>{});
  ASSERT_TRUE(lib.catalog->update_analysis(id, a));
  if (!faces) {
    // An analysis holds a plain list, so the catalogue can store an empty one but not a missing
    // one. The column is therefore cleared through a second connection to the same database file.
    auto db = sqlite::Connection::open(lib.dir.path() / "library" / "catalog.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(fmt::format("UPDATE photos SET faces_json = NULL WHERE id = {}", id)));
  }
}

// Gives the photos whose eyes have not yet been read at this version. The tests use it to see
// which photos a pass has stamped and which it has left for later.
std::vector<std::int64_t> due(Library& lib, std::uint32_t version) {
  auto d = lib.catalog->photos_needing_eyes(version);
  EXPECT_TRUE(d);
  std::vector<std::int64_t> ids;
  for (const auto& n : *d) ids.push_back(n.id);
  return ids;
}

TEST(PipelineEyes, AnAnalyserThatReadsNoEyesDoesNothing) {
  Library lib;
  const auto ids = add_photos(lib, {{"/a"}});
  analyse(lib, ids[0], std::vector{face(0.9f, 0.1f)});
  // Version 0 stands for an analyser that reads no eyes. The pass ends without an event, and the
  // photo is still due for version 1 because nothing was stamped.
  lib.analyzer->version = 0;
  Recorder rec("eyes");
  auto n = lib.pipeline->measure_eyes(rec.ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(due(lib, 1), (std::vector<std::int64_t>{ids[0]}));
}

TEST(PipelineEyes, WithoutAFaceDetectorEmptyListsAreStampedUntilTheFirstOtherPhoto) {
  Library lib;
  const auto ids = add_photos(lib, {{"/a"}, {"/b"}, {"/c"}, {"/d"}});
  analyse(lib, ids[0], std::vector<model::FaceRect>{});
  analyse(lib, ids[1], std::vector<model::FaceRect>{});
  analyse(lib, ids[2], std::vector{face(0.9f, 0.1f)});
  analyse(lib, ids[3], std::vector<model::FaceRect>{});
  // Without a detector an empty face list needs no reading, so a and b are stamped. The pass ends
  // at c, which has a face, and d stays due although its list is empty too.
  lib.analyzer->detector = false;
  Recorder rec("eyes");
  auto n = lib.pipeline->measure_eyes(rec.ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  // The second and last event says 2 of 4, which shows that the pass stopped before c. The stamped
  // photos do not count as read, so the result above is 0.
  EXPECT_EQ(events[1], (JobEvent{1, "eyes", JobPhase::Progress, 2, 4, "checking eyes", ""}));
  EXPECT_EQ(due(lib, 1), (std::vector<std::int64_t>{ids[2], ids[3]}));
  EXPECT_EQ(lib.organised.load(), 0);
}

TEST(PipelineEyes, ReadsFacesStoresThemAndOrganisesOnlyForClosedEyes) {
  struct Case {
    const char* name;
    model::FaceRect read;  // what the analyser now reads on photo a
    int organised;
  };
  // Eyes count as closed when blink is at least 0.45 and open is at most 0.22, both limits
  // included. The other two rows each miss one limit by 0.01, and a single miss is enough to leave
  // the library as it is.
  const Case cases[] = {
      {"closed at the limits", face(0.45f, 0.22f), 1},
      {"blink just below", face(0.44f, 0.22f), 0},
      {"open just above", face(0.45f, 0.23f), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Library lib;
    // a: faces stored; b: no face list stored, no preview; c: its reading
    // fails; d: no face list stored, preview there.
    const auto ids = add_photos(lib, {{"/a"}, {"/b", false}, {"/c"}, {"/d"}});
    analyse(lib, ids[0], std::vector{face(0.0f, 0.5f)});
    analyse(lib, ids[1], std::nullopt);
    analyse(lib, ids[2], std::vector{face(0.0f, 0.5f)});
    analyse(lib, ids[3], std::nullopt);
    // The stored face has open eyes, so a closed one can only come from the new reading.
    lib.analyzer->faces_of[ids[0]] = {c.read};
    lib.analyzer->failing.insert(ids[2]);
    Recorder rec("eyes");
    auto n = lib.pipeline->measure_eyes(rec.ctx());
    ASSERT_TRUE(n);
    // A photo without a stored face list is still read if its preview exists, as d shows; b has
    // neither and is passed over.
    EXPECT_EQ(*n, 2u);  // a and d
    EXPECT_TRUE(cap->contains(Level::Warn, "lx_core::pipeline",
                              fmt::format("reading the eyes of photo {} failed: cannot decode", ids[2])));
    EXPECT_EQ(due(lib, 1), (std::vector<std::int64_t>{ids[1], ids[2]}));  // left untouched, still due
    auto a = lib.catalog->get_photo(ids[0]);
    ASSERT_TRUE(a && *a);
    // The new reading replaces the stored face as a whole.
    EXPECT_EQ((*a)->faces, std::vector{c.read});
    EXPECT_EQ(lib.organised.load(), c.organised);
    const auto events = rec.events();
    // Progress on the photos carries an empty stage, which separates it from the event that
    // organising adds at the end. The skipped photo and the failed one report as well, so done
    // runs from 1 to 4 without a gap.
    const auto checks = of_stage(events, "");
    ASSERT_EQ(checks.size(), 4u);  // every photo reports, in order
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(checks[j].done, j + 1);
      EXPECT_EQ(checks[j].total, 4u);
    }
    // Four events if nothing was organised, five if it was.
    EXPECT_EQ(events.size(), 4u + static_cast<std::size_t>(c.organised));
  }
}

TEST(PipelineEyes, ACancelledPassStopsBeforeTheNextPhoto) {
  Library lib;
  const auto ids = add_photos(lib, {{"/a"}});
  analyse(lib, ids[0], std::vector<model::FaceRect>{});
  Recorder rec("eyes");
  // The token is cancelled before the pass starts, so the pass must look at it before it touches
  // the first photo. It returns a cancelled error instead of a count of 0, and the photo stays due
  // for the next pass.
  rec.token().cancel();
  auto n = lib.pipeline->measure_eyes(rec.ctx());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is_cancelled());
  EXPECT_EQ(due(lib, 1), (std::vector<std::int64_t>{ids[0]}));
}

}  // namespace
}  // namespace lx_core::pipeline::testing
