/*
 * Runs rescan_folder and rescan_sources on a fixture library and checks what they store, what they
 * report and how often the organiser runs. The usual path is to write photos to disk, store the
 * source list as JSON text under the "sources" setting, rescan with a Recorder's context, then
 * read back pair keys, events and the fixture's counters. The setting is compared as exact text,
 * because a rescan must not add, drop or rewrite a source. Failures are checked both ways: by the
 * error returned and by what is in the catalog afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "lx_core/log.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline {
namespace {

namespace fs = std::filesystem;
using jobs::JobEvent;
using jobs::JobPhase;
using testing::Library;
using testing::Recorder;

// Gives a JSON array of path strings in the order passed. Tests keep the returned text, so that
// they can compare the setting with it unchanged after the rescan.
std::string sources_json(std::initializer_list<fs::path> folders) {
  std::vector<std::string> texts;
  for (const auto& f : folders) texts.push_back(f.string());
  return *json::to_text(texts);
}

std::vector<std::string> keys(const Library& lib) {
  std::vector<std::string> out;
  for (const auto& p : lib.photos()) out.push_back(p.pair_key);
  return out;
}

// Collapses each run of equal stages to one entry, so exif, exif, previews gives exif, previews. A
// stage that came back later would be listed twice, which lets the comparisons catch stages
// running out of order.
std::vector<std::string_view> stage_trail(const std::vector<JobEvent>& events) {
  std::vector<std::string_view> out;
  for (const auto& e : events) {
    if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
  }
  return out;
}

TEST(RescanFolder, RecognisesStoredPhotosOfASubFolderAndAddsOnlyNewFiles) {
  Library lib;
  const fs::path photos = lib.folder("photos"), y2024 = lib.folder("photos/2024"), trip = lib.folder("photos/2024/trip");
  testing::write_jpeg(trip / "IMG_1.JPG");
  // Both photos and photos/2024 contain trip, trip itself is not listed, and archive is never
  // created, so the rescan meets overlapping and absent sources.
  const std::string sources = sources_json({photos, y2024, lib.dir.path() / "archive"});
  ASSERT_TRUE(lib.catalog->set_setting("sources", sources));
  // Stored by an ingest of the source two folders up.
  Recorder ingest;
  ASSERT_OK(lib.pipeline->ingest_stages(photos, ingest.ctx(), false));
  ASSERT_EQ(keys(lib), (std::vector<std::string>{(trip / "img_1").string()}));
  // The ingest has already made previews, so only the difference counts: the check below allows
  // one more call, although two files are added.
  const auto previews_first = lib.proxies->calls();
  testing::write_raw(trip / "IMG_1.CR3");  // fills the stored photo's RAW half
  testing::write_jpeg(trip / "IMG_2.JPG");
  Recorder rec("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_folder(trip, rec.ctx()));
  // Photos are counted, not files: IMG_1.CR3 joins the stored img_1 and only img_2 is new.
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(keys(lib), (std::vector<std::string>{(trip / "img_1").string(), (trip / "img_2").string()}));
  EXPECT_EQ(lib.photos()[0].raw_path, (trip / "IMG_1.CR3").string());
  EXPECT_EQ(lib.setting("sources"), sources);
  const auto events = rec.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (JobEvent{1, "refreshing", JobPhase::Progress, 0, 0, "scanning " + trip.string(), "scanning"}));
  EXPECT_EQ(stage_trail(events),
            (std::vector<std::string_view>{"scanning", "exif", "previews", "analysing", "organising"}));
  EXPECT_EQ(lib.organised.load(), 1);

  // Nothing new: 0, and still the stages (they pick up any photo whose bit
  // is clear) and the organiser.
  EXPECT_EQ(lib.proxies->calls(), previews_first + 1);
  // With the preview stage cleared, the two stored photos both need a preview again, hence the + 2
  // below while added is 0. The exif and analysing stages have nothing left to do and so are
  // missing from the trail.
  ASSERT_OK(lib.catalog->clear_stage(catalog::kStagePreview));
  const auto previews_before = lib.proxies->calls();
  Recorder again("refreshing");
  ASSERT_OK_AND_ASSIGN(added, lib.pipeline->rescan_folder(trip, again.ctx()));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(lib.proxies->calls(), previews_before + 2);
  EXPECT_EQ(stage_trail(again.events()), (std::vector<std::string_view>{"scanning", "previews", "organising"}));
  EXPECT_EQ(lib.organised.load(), 2);
}

TEST(RescanFolder, AFolderUnderNoSourceStaysNoSource) {
  Library lib;
  const fs::path loose = lib.folder("loose");
  testing::write_jpeg(loose / "sub" / "A.jpg");
  ASSERT_TRUE(lib.catalog->set_setting("sources", "[]"));
  // This is why the trail below has no "analysing" between previews and organising.
  lib.analyse_setting = false;
  Recorder rec("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_folder(loose, rec.ctx()));
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(keys(lib), (std::vector<std::string>{(loose / "sub" / "a").string()}));
  EXPECT_EQ(lib.setting("sources"), "[]");
  EXPECT_EQ(stage_trail(rec.events()), (std::vector<std::string_view>{"scanning", "exif", "previews", "organising"}));
}

TEST(RescanFolder, RefusalsAndWalkErrorsStoreNothing) {
  Library lib;
  const fs::path shoot = lib.folder("shoot");
  testing::write_jpeg(shoot / "A.jpg");
  const fs::path file = shoot / "A.jpg";
  // Makes the walk fail below shoot while A.jpg sits readable at its top; what was found before
  // the failure must not be stored.
  testing::TooDeep deep(shoot);
  struct Case {
    fs::path folder;
    bool cancel;
    std::string starts;
  };
  const Case cases[] = {
      {file, false, file.string() + " is not a folder"},
      {shoot / "gone", false, (shoot / "gone").string() + " is not a folder"},
      {shoot, false, "scan " + shoot.string() + ": IO error for operation on "},
      {shoot, true, "job cancelled"},
  };
  for (const Case& c : cases) {
    Recorder rec("refreshing");
    // Cancelled before the call, on the same folder whose walk fails: the cancellation has to be
    // reported, not the IO error.
    if (c.cancel) rec.token().cancel();
    auto r = lib.pipeline->rescan_folder(c.folder, rec.ctx());
    ASSERT_FALSE(r.has_value()) << c.starts;
    EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << r.error().to_string();
    // The cases share one library, so this also shows that no earlier case left a photo behind.
    EXPECT_TRUE(lib.photos().empty());
  }
  // The table compares only the start of the message; the system's reason comes further on and is
  // looked for here.
  auto deep_error = lib.pipeline->rescan_folder(shoot, Recorder().ctx());
  EXPECT_NE(deep_error.error().to_string().find("File name too long"), std::string::npos);
}

TEST(RescanSources, SkipsUnreachableSourcesWithAWarningAndCountsNewPhotos) {
  Library lib;
  // The detached folder is only a path and is never created; it stands between two good sources to
  // show that the rescan goes on past it.
  const fs::path a = lib.folder("a"), c = lib.folder("c"), detached = lib.dir.path() / "detached";
  testing::write_jpeg(a / "one.jpg");
  testing::write_jpeg(c / "two.jpg");
  testing::write_jpeg(c / "three.jpg");
  const std::string sources = sources_json({a, detached, c});
  ASSERT_TRUE(lib.catalog->set_setting("sources", sources));
  log::ScopedCapture cap;
  Recorder rec("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_sources(rec.ctx()));
  EXPECT_EQ(added, 3u);
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::pipeline",
                            "source " + detached.string() + " is not reachable; skipping it"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> per_source;
  for (const auto& e : rec.events()) {
    // Picks the events that count sources, of which there are three here, so the 3 must follow the
    // list's length. The done value is the source's position: a reports 0, c reports 2, and the
    // skipped source uses up position 1 without an event.
    if (e.message && e.total == 3) per_source.emplace_back(e.done, e.total);
  }
  EXPECT_EQ(per_source, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {2, 3}}));
  EXPECT_EQ(lib.setting("sources"), sources);
  EXPECT_EQ(lib.organised.load(), 1);
}

TEST(RescanSources, ASourceWhoseWalkFailsIsReportedAndTheNextIsStillRescanned) {
  Library lib;
  const fs::path a = lib.folder("a"), b = lib.folder("b"), c = lib.folder("c");
  testing::write_jpeg(a / "one.jpg");
  testing::write_jpeg(b / "two.jpg");
  testing::write_jpeg(c / "three.jpg");
  testing::TooDeep deep(b);  // the walk of b fails below its root
  const std::string sources = sources_json({a, b, c});
  ASSERT_TRUE(lib.catalog->set_setting("sources", sources));
  log::ScopedCapture cap;
  Recorder rec("refreshing");
  // One failed source makes the whole call an error, even though the photos of the other two are
  // stored.
  auto r = lib.pipeline->rescan_sources(rec.ctx());
  ASSERT_FALSE(r.has_value());
  const std::string why = r.error().to_string();
  EXPECT_TRUE(why.starts_with("could not rescan " + b.string() + ": scan " + b.string() + ": IO error")) << why;
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::pipeline",
                            "source " + b.string() + " could not be rescanned: scan "))
      << "no warning names the failing source";
  // The third source was rescanned after the second failed, and the
  // organiser ran once; the source list is unchanged.
  EXPECT_EQ(keys(lib), (std::vector<std::string>{(a / "one").string(), (c / "three").string()}));
  EXPECT_EQ(lib.setting("sources"), sources);
  EXPECT_EQ(lib.organised.load(), 1);
}

TEST(RescanSources, WithNoSourcesOnlyTheOrganiserRuns) {
  Library lib;
  ASSERT_TRUE(lib.catalog->set_setting("sources", "[]"));
  Recorder rec("refreshing");
  ASSERT_OK_AND_ASSIGN(auto added, lib.pipeline->rescan_sources(rec.ctx()));
  EXPECT_EQ(added, 0u);
  // Comparing the whole list, not just the trail, proves that no scanning or other stage event is
  // sent when there is nothing to scan.
  EXPECT_EQ(rec.events(), (std::vector<JobEvent>{{1, "refreshing", JobPhase::Progress, 0, 0, "organizing", "organising"}}));
  EXPECT_EQ(lib.organised.load(), 1);
}

}  // namespace
}  // namespace lx_core::pipeline
