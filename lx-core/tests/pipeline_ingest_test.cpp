/*
 * Runs the pipeline end to end over small folders in a temporary library and checks what it leaves
 * behind: catalogue rows and their stage bits, preview files, the "sources" setting, the organiser
 * count and the event stream. Many tests call the pipeline directly with a Recorder as job context
 * and read its events afterwards. The cancellation and fault tests go through a real JobQueue
 * instead, because they check how a job ends. An ingest walks the folder, joins it to the sources,
 * stores the rows, then works through EXIF, previews, optional analysis and organising.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "exif_fixtures.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline::testing {
namespace {

using jobs::JobEvent;
using jobs::JobPhase;
using log::Level;

// The stages named, in order, collapsing repeats.
std::vector<std::string_view> stage_trail(const std::vector<JobEvent>& events) {
  // The result holds views and copies no text. A stage that came back after another one would be
  // listed twice, so interleaved stages would show.
  std::vector<std::string_view> out;
  for (const auto& e : events) {
    if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
  }
  return out;
}

// Pool threads may deliver their counts out of order, so the counts are sorted before comparing.
// Repeated values stay in, which means {1, 2, 3, 4} proves that no count was sent twice or
// skipped.
std::vector<std::uint64_t> sorted_done(const std::vector<JobEvent>& events) {
  std::vector<std::uint64_t> d;
  for (const auto& e : events) d.push_back(e.done);
  std::sort(d.begin(), d.end());
  return d;
}

// A card: RAW+JPEG pairs (case differing between the halves), a lone RAW, a
// lone JPEG, a pair in a sub-folder and a file of no class.
struct Card {
  fs::path root;
  explicit Card(const Library& lib) : root(lib.folder("card")) {
    // Six photo files make four photographs: IMG_1 and DSC_4 are pairs, IMG_2 has only a RAW half
    // and IMG_3 only a JPEG half.
    write_raw(root / "IMG_1.CR2");
    write_jpeg(root / "img_1.JPG");
    // A RAW file whose TIFF structure names the camera and the ISO.
    exif::testing::TiffBuilder tiff;
    tiff.ifd0.push_back(tiff.ascii_z(272, "NIKON Z 6"));
    tiff.exif.push_back(tiff.shorts(34855, {800}));
    // Kept in a named variable because the span passed to write_file only views these bytes.
    const auto bytes = tiff.build();
    write_file(root / "IMG_2.NEF", std::as_bytes(std::span(bytes)));
    write_jpeg(root / "IMG_3.jpg");
    write_raw(root / "day2" / "DSC_4.ARW");
    write_jpeg(root / "day2" / "DSC_4.jpg");
    std::ofstream(root / "notes.txt") << "not a photo";
  }
};

TEST(PipelineIngest, AFolderOfPairsEndsWithRowsBitsSourcesAndPreviews) {
  Library lib;
  Card card(lib);
  Recorder rec;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(card.root, rec.ctx(), true));

  const auto photos = lib.photos();
  struct Row {
    std::string key;
    std::optional<fs::path> raw;
    std::optional<fs::path> jpeg;
  };
  // A pair key is the folder as spelled plus the file's stem in lower case, without extension.
  // IMG_1.CR2 and img_1.JPG therefore both give <root>/img_1 and share a row.
  const std::string r = card.root.native();
  const Row want[] = {
      {r + "/img_1", card.root / "IMG_1.CR2", card.root / "img_1.JPG"},
      {r + "/img_2", card.root / "IMG_2.NEF", std::nullopt},
      {r + "/img_3", std::nullopt, card.root / "IMG_3.jpg"},
      {r + "/day2/dsc_4", card.root / "day2" / "DSC_4.ARW", card.root / "day2" / "DSC_4.jpg"},
  };
  // Checked before the search below: together with finding each wanted key, the equal size rules
  // out extra rows.
  ASSERT_EQ(photos.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    // Looked up by key, since the order in which the walk meets the files is not part of what is
    // tested.
    auto it = std::find_if(photos.begin(), photos.end(), [&](const auto& p) { return p.pair_key == w.key; });
    ASSERT_NE(it, photos.end());
    EXPECT_EQ(it->raw_path ? std::optional(fs::path(*it->raw_path)) : std::nullopt, w.raw);
    EXPECT_EQ(it->jpeg_path ? std::optional(fs::path(*it->jpeg_path)) : std::nullopt, w.jpeg);
    // The bits add up as 1 for EXIF, 2 for previews and 4 for analysis.
    EXPECT_EQ(it->ingest_state, 7u);  // EXIF, previews and analysis all stored
    if (it->pair_key == r + "/img_2") {
      EXPECT_EQ(it->exif.camera, "NIKON Z 6");
      EXPECT_EQ(it->exif.iso, 800u);
    }
    // This width is the one reported by the fake preview maker, so it shows that the outcome's
    // values reach the row.
    EXPECT_EQ(it->width, 8u);
    ASSERT_TRUE(it->stats.has_value());
    ASSERT_TRUE(it->embedding.has_value());
    for (const auto& f : {proxy_path(lib.cache(), it->id), mid_path(lib.cache(), it->id), thumb_path(lib.cache(), it->id)})
      EXPECT_TRUE(is_jpeg_file(f)) << f;
  }
  EXPECT_EQ(lib.setting("sources"), fmt::format(R"(["{}"])", paths::display(card.root)));
  EXPECT_EQ(lib.organised.load(), 1);

  const auto events = rec.events();
  EXPECT_EQ(stage_trail(events), (std::vector<std::string_view>{"scanning", "exif", "previews", "analysing", "organising"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (JobEvent{1, "ingest", JobPhase::Progress, 0, 0,
                                      fmt::format("scanning {}", paths::display(card.root)), "scanning"}));
  EXPECT_EQ(events.back(), (JobEvent{1, "ingest", JobPhase::Progress, 0, 0, "organizing", "organising"}));
  struct StageCase {
    std::string_view stage;
    const char* message;
  };
  for (const StageCase& s : {StageCase{"exif", "reading EXIF"}, StageCase{"previews", "building previews"},
                             StageCase{"analysing", "analyzing"}}) {
    SCOPED_TRACE(s.stage);
    const auto stage = of_stage(events, s.stage);
    // One event for each of the four photographs, the count rising by one each time.
    EXPECT_EQ(sorted_done(stage), (std::vector<std::uint64_t>{1, 2, 3, 4}));  // from pool threads, any order
    for (const auto& e : stage) {
      EXPECT_EQ(e.total, 4u);
      EXPECT_EQ(e.message, s.message);
    }
  }

  // A second ingest adds nothing and builds no preview again.
  const auto calls = lib.proxies->calls();
  Recorder again;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(card.root, again.ctx(), true));
  // Compares whole rows, so a second run that changed an id, a path or a stage bit would fail
  // here.
  EXPECT_EQ(lib.photos(), photos);
  EXPECT_EQ(lib.proxies->calls(), calls);
  const auto second = again.events();
  // Only "scanning …" and "organizing": every per-photo stage found nothing to do.
  EXPECT_EQ(stage_trail(second), (std::vector<std::string_view>{"scanning", "organising"}));
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(lib.setting("sources"), fmt::format(R"(["{}"])", paths::display(card.root)));
  EXPECT_EQ(lib.organised.load(), 2);
}

// Two cards from two cameras (or one counter that wrapped) hold the same
// file names: each file stays a photograph of its own, whether the cards
// are ingested apart, together through their parent, or again.
TEST(PipelineIngest, TwoCardsWithTheSameNamesStayApartAndNoFolderAddsThemTwice) {
  Library lib;
  const fs::path cards = lib.folder("cards");
  // The first card has two lone JPEGs. The second repeats the name IMG_0042 as a RAW+JPEG pair
  // whose halves differ in case, so joining by name alone would mix the cards.
  write_jpeg(cards / "card1" / "IMG_0042.JPG");
  write_jpeg(cards / "card1" / "IMG_0043.JPG");
  write_raw(cards / "card2" / "IMG_0042.CR2");
  write_jpeg(cards / "card2" / "img_0042.jpg");
  auto files = [&] {
    std::multiset<std::string> out;  // every photograph's name, RAW | JPEG under the cards' folder
    auto under_cards = [&](const std::optional<std::string>& p) {
      // Cuts the cards folder off the front, so <cards>/card1/IMG_0042.JPG becomes
      // /card1/IMG_0042.JPG; a missing half is written as "-".
      return p ? p->substr(cards.native().size()) : std::string("-");
    };
    for (const auto& p : lib.photos()) {
      out.insert(std::to_string(p.id) + " " + p.name() + ": " + under_cards(p.raw_path) + " | " +
                 under_cards(p.jpeg_path));
    }
    return out;
  };
  // The ids are part of the text, so a row that was deleted and stored anew would differ even with
  // the same files. Card 1 is ingested first and takes ids 1 and 2.
  const std::multiset<std::string> want = {
      "1 IMG_0042: - | /card1/IMG_0042.JPG",
      "2 IMG_0043: - | /card1/IMG_0043.JPG",
      "3 IMG_0042: /card2/IMG_0042.CR2 | /card2/img_0042.jpg",
  };
  for (const fs::path& folder : {cards / "card1", cards / "card2"}) {
    Recorder rec;
    ASSERT_TRUE(lib.pipeline->run_ingest_with(folder, rec.ctx(), false));
  }
  EXPECT_EQ(files(), want);

  // The parent reaches both cards by another route, and the trailing slash on card1 must not
  // produce a different key for the same file.
  for (const fs::path& folder : {cards, cards / "card1/", cards / "card2"}) {
    Recorder rec;
    ASSERT_TRUE(lib.pipeline->run_ingest_with(folder, rec.ctx(), false));
    EXPECT_EQ(files(), want) << folder;
  }
  Recorder rescan("refreshing");
  auto added = lib.pipeline->rescan_folder(cards / "card2", rescan.ctx());
  ASSERT_TRUE(added);
  // The rescan returns the number of photographs it added, and here all of them are known.
  EXPECT_EQ(*added, 0u);
  Recorder all("refreshing");
  added = lib.pipeline->rescan_sources(all.ctx());
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(files(), want);
}

TEST(PipelineIngest, WithoutAnalysisTheAnalysisBitStaysClear) {
  Library lib;
  Card card(lib);
  Recorder rec;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(card.root, rec.ctx(), false));
  // 3 is EXIF (1) plus previews (2), with the analysis bit (4) unset.
  for (const auto& p : lib.photos()) EXPECT_EQ(p.ingest_state, 3u) << p.pair_key;
  EXPECT_EQ(lib.analyzer->calls(), 0u);
  EXPECT_EQ(stage_trail(rec.events()), (std::vector<std::string_view>{"scanning", "exif", "previews", "organising"}));
}

TEST(PipelineIngest, AnEmptyFolderNamesEveryStageAndStillOrganises) {
  Library lib;
  Recorder rec;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(lib.folder("empty"), rec.ctx(), false));
  EXPECT_TRUE(lib.photos().empty());
  EXPECT_EQ(lib.organised.load(), 1);
  const auto events = rec.events();
  // With no photographs the per-photo stages send no event, leaving one for the scan and one for
  // the organiser.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, "scanning");
  EXPECT_EQ(events[1].message, "organizing");
}

TEST(PipelineIngest, AFolderWhoseWalkFailsLeavesTheSourcesAsTheyWere) {
  Library lib;
  const std::string kept = fmt::format(R"(["{}"])", paths::display(lib.folder("kept")));
  const fs::path broken = lib.folder("broken");
  testing::write_jpeg(broken / "A.jpg");
  // Declared after lib and so destroyed before it: the nested folders are taken down while the
  // temporary folder still exists.
  testing::TooDeep deep(broken);  // fails below its root, after A.jpg is seen
  struct Case {
    fs::path folder;
    std::optional<std::string> stored;  // the sources before; nullopt: none yet
  };
  // The cases share one library and a stored setting is not removed again, so a case expecting no
  // sources cannot follow one that sets them.
  const Case cases[] = {  // the cases with no sources yet first
      {lib.dir.path() / "gone", std::nullopt},
      {broken, std::nullopt},
      {lib.dir.path() / "gone", kept},
      {broken, kept},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(lib.catalog->set_setting("sources", *c.stored));
    }
    Recorder rec;
    auto r = lib.pipeline->run_ingest_with(c.folder, rec.ctx(), false);
    ASSERT_FALSE(r);
    // The error starts with the folder that was asked for, even when the walk failed somewhere
    // below it.
    EXPECT_TRUE(r.error().to_string().starts_with("scan " + c.folder.string() + ": ")) << r.error().to_string();
    EXPECT_EQ(lib.setting("sources"), c.stored) << c.folder;
    // A.jpg lies in the broken folder, yet it gets no row: a walk that fails part-way stores
    // nothing.
    EXPECT_TRUE(lib.photos().empty());
    EXPECT_EQ(lib.organised.load(), 0);
  }
}

TEST(PipelineIngest, AFailedPreviewWarnsKeepsItsBitClearAndIsTriedAgain) {
  // Set up before the ingest so that the warning logged during the run is captured.
  log::ScopedCapture cap;
  Library lib;
  const fs::path root = lib.folder("card");
  write_jpeg(root / "good.jpg");
  write_raw(root / "broken.CR2");
  Recorder rec;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(root, rec.ctx(), false));
  const std::string key = (root / "broken").native();
  EXPECT_TRUE(cap->contains(Level::Warn, "lx_core::pipeline", "proxy failed for " + key + ": decoder refused"));
  const auto photos = lib.photos();
  ASSERT_EQ(photos.size(), 2u);
  // Either file may have been stored first, so the broken one is picked by its key.
  const auto& broken = photos[0].pair_key == key ? photos[0] : photos[1];
  // EXIF is done (1), while the preview bit (2) stays clear; that clear bit is what brings the
  // photo back on the next ingest.
  EXPECT_EQ(broken.ingest_state, 1u);
  EXPECT_FALSE(fs::exists(proxy_path(lib.cache(), broken.id)));
  // The failed photo still counts: done reaches total.
  EXPECT_EQ(sorted_done(of_stage(rec.events(), "previews")), (std::vector<std::uint64_t>{1, 2}));

  Recorder again;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(root, again.ctx(), false));
  // One attempt in each run. The good photo already has its preview bit, so the second run has a
  // single preview event.
  EXPECT_EQ(lib.proxies->calls_for(broken.id), 2);
  EXPECT_EQ(of_stage(again.events(), "previews").size(), 1u);
}

// Cancelling while previews are being built: the job ends "cancelled", no
// new preview starts, and every stored row keeps what it had.
TEST(PipelineIngest, CancellingDuringPreviewsEndsCancelledWithRowsIntact) {
  Library lib;
  const fs::path root = lib.folder("card");
  // Far more photographs than are expected to be in progress at once, so that a cancelled run
  // leaves work undone.
  constexpr int kPhotos = 40;
  for (int i = 0; i < kPhotos; ++i) write_jpeg(root / fmt::format("P{:02}.jpg", i));

  auto pool = std::make_shared<jobs::BlockingPool>();
  jobs::JobQueue queue(pool);
  auto rx = queue.subscribe();
  std::atomic<std::uint64_t> job{0};
  lib.proxies->on_call = [&](std::uint64_t call) {
    // The fake numbers its calls with an atomic counter, so exactly one call sees 2 and cancels.
    // The hook runs at the start of that call, which still goes on to write its previews.
    if (call == 2) queue.cancel(job.load());
  };
  // Holds the job's body back until spawn_blocking has returned and the id is stored. Without it
  // the hook could read job while it is still 0 and cancel the wrong id.
  std::atomic<bool> may_start{false};
  job = queue.spawn_blocking("ingest", [&](jobs::JobCtx& ctx) {
    while (!may_start.load()) std::this_thread::yield();  // the id is known before the body runs
    return lib.pipeline->run_ingest_with(root, ctx, false);
  });
  may_start = true;
  std::vector<JobEvent> events;
  for (;;) {
    auto e = rx.recv();
    ASSERT_TRUE(e.has_value());
    events.push_back(*e);
    // Started and Progress are the phases that can be followed by more; anything else ends the
    // job.
    if (e->phase != JobPhase::Started && e->phase != JobPhase::Progress) break;
  }
  EXPECT_EQ(jobs::payload_json(events.front()),
            R"({"job_id":1,"job_kind":"ingest","phase":"started","done":0,"total":0,"message":null,"stage":""})");
  // The closing event keeps the stage that was running, but carries no counts and no message.
  EXPECT_EQ(events.back(), (JobEvent{1, "ingest", JobPhase::Cancelled, 0, 0, std::nullopt, "previews"}));

  // Calls already past their cancellation test finish; no other starts.
  const auto calls = lib.proxies->calls();
  // Two calls have begun when the cancel is sent, and each worker may already be past its test:
  // with 8 threads the limit is 10. hardware_concurrency may return 0 when it is unknown, hence
  // the minimum of 1.
  EXPECT_LE(calls, 2u + std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LT(calls, static_cast<std::uint64_t>(kPhotos));
  const auto photos = lib.photos();
  // Rows are stored before the previews begin, so all 40 are there despite the cancel.
  ASSERT_EQ(photos.size(), static_cast<std::size_t>(kPhotos));
  std::uint64_t with_preview = 0;
  for (const auto& p : photos) {
    EXPECT_TRUE(p.ingest_state & 1u) << p.pair_key;  // the EXIF stage had finished
    if (p.ingest_state & 2u) {
      ++with_preview;
      EXPECT_TRUE(is_jpeg_file(proxy_path(lib.cache(), p.id)));
    }
  }
  // Each call that started also had its bit stored, so finished work is not lost to the cancel.
  EXPECT_EQ(with_preview, calls);
  EXPECT_EQ(lib.organised.load(), 0);

  // The next ingest finishes what was left.
  lib.proxies->on_call = nullptr;
  Recorder again;
  ASSERT_TRUE(lib.pipeline->run_ingest_with(root, again.ctx(), false));
  for (const auto& p : lib.photos()) EXPECT_EQ(p.ingest_state, 3u);
  // The total over both runs equals the number of photographs: each preview was built once, and
  // the second run made just the remaining ones.
  EXPECT_EQ(lib.proxies->calls(), static_cast<std::uint64_t>(kPhotos));
}

// A fault inside one photo's work on the data-parallel pool ends only that
// job, as an error naming its stage; the next job runs.
TEST(PipelineIngest, AFaultInsideAPreviewEndsOnlyThatJob) {
  log::ScopedCapture cap;
  Library lib;
  const fs::path root = lib.folder("card");
  for (int i = 0; i < 5; ++i) write_jpeg(root / fmt::format("P{}.jpg", i));
  lib.proxies->on_call = [](std::uint64_t call) {
    // Thrown from inside the preview maker rather than returned as an error. A returned error is a
    // warning for one photo, as tested above, whereas an exception ends the job.
    if (call == 3) throw std::runtime_error("decoder crashed");
  };
  auto pool = std::make_shared<jobs::BlockingPool>();
  jobs::JobQueue queue(pool);
  auto rx = queue.subscribe();
  const auto id = queue.spawn_blocking("ingest", [&](jobs::JobCtx& ctx) { return lib.pipeline->run_ingest_with(root, ctx, false); });
  std::optional<JobEvent> last;
  while (!last || last->phase == JobPhase::Started || last->phase == JobPhase::Progress) last = *rx.recv();
  EXPECT_EQ(last->phase, JobPhase::Error);
  EXPECT_EQ(last->stage, "previews");
  EXPECT_EQ(*last->message, jobs::panic_message("ingest", "previews", "decoder crashed"));
  EXPECT_TRUE(cap->contains(Level::Error, "lx_core::jobs",
                            fmt::format("job {} (ingest) panicked during previews: decoder crashed", id)));
  // The rows were stored in an earlier step and outlive the fault.
  EXPECT_EQ(lib.photos().size(), 5u);

  lib.proxies->on_call = nullptr;
  // Uses the same queue and pool, which shows that the fault did not take them down.
  queue.spawn_blocking("ingest", [&](jobs::JobCtx& ctx) { return lib.pipeline->run_ingest_with(root, ctx, false); });
  // The body must run before the test, because last still holds the first job's Error event and
  // would end the loop at once.
  do last = *rx.recv(); while (last->phase == JobPhase::Started || last->phase == JobPhase::Progress);
  EXPECT_EQ(last->phase, JobPhase::Done);
  for (const auto& p : lib.photos()) EXPECT_EQ(p.ingest_state, 3u);
}

TEST(PipelineIngest, CancellingWhileStoringKeepsThePhotosStoredSoFar) {
  Library lib;
  const fs::path root = lib.folder("card");
  for (int i = 0; i < 3; ++i) write_jpeg(root / fmt::format("P{}.jpg", i));
  Recorder rec;
  // Cancelled before the ingest begins. The walk still completes and the folder joins the sources,
  // but the job stops before its first row is stored.
  rec.token().cancel();
  auto r = lib.pipeline->run_ingest_with(root, rec.ctx(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(lib.photos().empty());
  EXPECT_TRUE(lib.setting("sources").has_value());  // joined once walked
}

// ---------------------------------------------------------------- sources

TEST(PipelineSources, FolderIngestsKeepTheOutermostFolders) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "{X}" stands for the test's folder
    std::vector<std::string> ingested;
    std::string want;
  };
  // The order follows path components, not plain text: "a/b" comes before "a-b" because the
  // component "a" sorts before "a-b", whereas as text '-' sorts before '/'. For the same reason
  // "a-b" does not count as lying inside "a". A stored value that cannot be read as a list of
  // texts is replaced by the new folder alone.
  const Case cases[] = {
      {"first folder", std::nullopt, {"a"}, R"(["{X}/a"])"},
      {"outer replaces inner", R"(["{X}/a/b"])", {"a"}, R"(["{X}/a"])"},
      {"inner leaves outer", std::nullopt, {"a", "a/b/c"}, R"(["{X}/a"])"},
      {"same folder twice", std::nullopt, {"a", "a"}, R"(["{X}/a"])"},
      {"siblings ordered by path", std::nullopt, {"b", "a-b", "a/b"}, R"(["{X}/a/b","{X}/a-b","{X}/b"])"},
      {"not an array of texts", R"({"a":1})", {"c"}, R"(["{X}/c"])"},
      {"not JSON", "[broken", {"c"}, R"(["{X}/c"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library for each case, so no list carries over from the one before.
    Library lib;
    const std::string x = paths::display(lib.dir.path());
    auto expand = [&](std::string s) {
      // Replaces until no "{X}" is left, which ends only because the folder's own path does not
      // contain that text.
      for (std::size_t at; (at = s.find("{X}")) != std::string::npos;) s.replace(at, 3, x);
      return s;
    };
    if (c.stored) {
      ASSERT_TRUE(lib.catalog->set_setting("sources", expand(*c.stored)));
    }
    for (const auto& f : c.ingested) {
      Recorder rec;
      // The folders hold no photographs; walking one is enough to make it a source.
      ASSERT_TRUE(lib.pipeline->run_ingest_with(lib.folder(f), rec.ctx(), false));
    }
    EXPECT_EQ(lib.setting("sources"), expand(c.want));
  }
}

TEST(PipelineSources, StoredListsComeBackAsTheyAreAndMissingOnesFromThePhotos) {
  Library lib;
  // These paths need not exist on disk, since the test only stores rows and reads the sources.
  for (const char* file : {"/shoot/day1/a.CR2", "/shoot/day1/raw/b.jpg", "/shoot/day1/raw/c.CR2", "/elsewhere/d.CR2"}) {
    ASSERT_TRUE(lib.catalog->upsert_photo(ingest::pair_key(file), fs::path(file), std::nullopt));
  }
  // Without a list, the outermost folders that hold photographs.
  auto derived = lib.pipeline->sources();
  ASSERT_TRUE(derived);
  // /shoot/day1/raw holds photographs too, but lies inside /shoot/day1 and is covered by it.
  EXPECT_EQ(*derived, (std::vector<fs::path>{"/elsewhere", "/shoot/day1"}));

  struct Case {
    const char* stored;
    std::vector<fs::path> want;
  };
  // A readable array of texts is returned as stored, even when empty. Broken JSON or an array
  // holding a number counts as no list, and the folders are derived from the rows again.
  const Case cases[] = {
      {R"(["/b","/a"])", {"/b", "/a"}},  // another writer's order is kept
      {"[]", {}},                        // a quick-edit library has no sources
      {"{", {"/elsewhere", "/shoot/day1"}},  // unreadable: derived again
      {R"([1])", {"/elsewhere", "/shoot/day1"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lib.catalog->set_setting("sources", c.stored));
    auto got = lib.pipeline->sources();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.stored;
  }
}

// ---------------------------------------------------------------- loose and derived files

TEST(PipelineLooseFiles, AreKeyedByTheirOwnFoldersWithoutBecomingSources) {
  Library lib;
  const fs::path a = lib.folder("a");
  write_jpeg(a / "b" / "x.jpg");
  write_jpeg(a / "c" / "y.jpg");
  const fs::path files[] = {a / "b" / "x.jpg", a / "c" / "y.jpg"};
  Recorder rec;
  ASSERT_TRUE(lib.pipeline->ingest_files(files, rec.ctx()));
  std::vector<std::string> keys;
  for (const auto& p : lib.photos()) {
    keys.push_back(p.pair_key);
    // All three stages ran: 1 + 2 + 4. ingest_files takes no analysis argument and asks the
    // auto_analyze hook instead.
    EXPECT_EQ(p.ingest_state, 7u);  // the settings ask for analysis (the fixture's default)
  }
  std::sort(keys.begin(), keys.end());
  // Each key uses the file's own folder, not the common parent a.
  EXPECT_EQ(keys, (std::vector<std::string>{(a / "b" / "x").native(), (a / "c" / "y").native()}));
  // An empty list is stored rather than none, because without a list sources() would derive a/b
  // and a/c from these photographs.
  EXPECT_EQ(lib.setting("sources"), "[]");
  EXPECT_EQ(lib.organised.load(), 1);
  const auto events = rec.events();
  // There is no "scanning" stage, as the files are named directly and no folder is walked.
  EXPECT_EQ(stage_trail(events), (std::vector<std::string_view>{"exif", "previews", "analysing", "organising"}));

  // A later opening leaves the stored list alone.
  ASSERT_TRUE(lib.catalog->set_setting("sources", R"(["/kept"])"));
  write_jpeg(a / "z.jpg");
  const fs::path more[] = {a / "z.jpg"};
  // The hook reads this field when it is called, so the change reaches the pipeline already built.
  lib.analyse_setting = false;
  Recorder later;
  ASSERT_TRUE(lib.pipeline->ingest_files(more, later.ctx()));
  EXPECT_EQ(lib.setting("sources"), R"(["/kept"])");
  EXPECT_EQ(stage_trail(later.events()), (std::vector<std::string_view>{"exif", "previews", "organising"}));
}

TEST(PipelineDerived, MergedFilesArePhotographsOfTheirOwnFolder) {
  Library lib;
  const fs::path root = lib.folder("photos");
  // JPEG bytes under a .tif name are enough here, since the fake preview maker does not open the
  // file.
  write_file(root / "trip" / "merged" / "IMG_1-HDR.tif", tiny_jpeg());
  Recorder rec;
  auto id = lib.pipeline->add_derived(root / "trip" / "merged" / "IMG_1-HDR.tif", rec.ctx());
  ASSERT_TRUE(id) << id.error().to_string();
  auto stored = lib.catalog->get_photo(*id);
  ASSERT_TRUE(stored && *stored);
  // The key has the stem in lower case, while name() below keeps the spelling of the file.
  EXPECT_EQ((*stored)->pair_key, (root / "trip" / "merged" / "img_1-hdr").native());
  EXPECT_EQ((*stored)->name(), "IMG_1-HDR");
  EXPECT_EQ(lib.organised.load(), 1);

  struct Case {
    const char* name;
    fs::path file;
    const char* error;
  };
  // notes.txt has an extension of no photo class. The bare "merged.tif" has an empty parent path,
  // so there is no folder to key it by, and it gets a message of its own.
  const Case cases[] = {
      {"no class", root / "trip" / "notes.txt", "the merged file was not taken in"},
      {"no folder", "merged.tif", "the merged file has no folder"},
  };
  for (const auto& c : cases) {
    Recorder r2;
    auto got = lib.pipeline->add_derived(c.file, r2.ctx());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lx_core::pipeline::testing
