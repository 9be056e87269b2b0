// The settings, memory-plan and device commands over the real dispatcher.
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/store.hpp"
#include "lx_image/device.hpp"
#include "lx_image/gpu.hpp"
#include "quillmere_lib/cache_gc.hpp"
#include "quillmere_lib/commands/system.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::settings::AppSettings;
using lx_core::settings::PhotoLabel;
using testing::CommandsFixture;

// A photo of the library with the given pixel size; its id.
std::int64_t add_photo(lx_core::catalog::Catalog& catalog, std::string key, std::uint32_t w, std::uint32_t h,
                       const fs::path& jpeg = "/nowhere/x.jpg") {
  // The pixel size is stored through the proxy outcome, so the photo is inserted first and
  // measured second. With the default path the photo has no file behind it.
  auto up = catalog.upsert_photo(key, std::nullopt, jpeg);
  EXPECT_TRUE(up);
  lx_core::traits::ProxyOutcome outcome;
  outcome.width = w;
  outcome.height = h;
  EXPECT_TRUE(catalog.update_proxy(up->id, outcome));
  return up->id;
}

// The settings reply: the record's reply body, then where the cloud key is
// kept ("protected" for every key the test credential store takes).
std::string settings_text(const AppSettings& s, std::string_view key_home = "protected") {
  auto body = AppSettings::reply_body(s);
  EXPECT_TRUE(body);
  if (!body || body->empty()) return "";
  // Cuts the closing brace off the body and adds the extra field before a new one: {"a":1} becomes
  // {"a":1,"cloud_key_home":"protected"}.
  return body->substr(0, body->size() - 1) + ",\"cloud_key_home\":\"" + std::string(key_home) + "\"}";
}

TEST(MemoryPlanCommand, ShowsWhatABudgetWouldGiveAndChangesNothing) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  const testing::ScopedSettings scoped;
  const state::MemoryPlan before = f.state->memory_plan();
  struct Case {
    std::string_view args;
    std::string_view want;
  };
  // An empty library develops at 200 MB a photograph.
  const Case empty[] = {
      {R"({"budgetMb":0})", R"({"parallel":1,"reserve_mb":0,"cache_mb":64,"largest_mp":0.0})"},
      {R"({"budgetMb":4096})", R"({"parallel":2,"reserve_mb":400,"cache_mb":3696,"largest_mp":0.0})"},
      {R"({})", "<failure: invalid args `budgetMb` for command `memory_plan`: command memory_plan missing required key "
                "budgetMb>"},
      {R"({"budgetMb":-1})", "<failure: invalid args `budgetMb` for command `memory_plan`: invalid value: integer "
                             "`-1`, expected u64>"},
      {R"({"budgetMb":1.5})", "<failure: invalid args `budgetMb` for command `memory_plan`: invalid type: floating "
                              "point `1.5`, expected u64>"},
  };
  // With 4096 MB the two parallel slots reserve 2 x 200 = 400 MB and the cache gets the other
  // 3696. A zero budget still gives one slot and a 64 MB cache.
  for (const Case& c : empty) EXPECT_EQ(f.text("memory_plan", c.args), c.want) << c.args;

  // A 24-megapixel photograph costs 864 MB; 8 threads and 4 GiB allow two.
  add_photo(*f.state->catalog(), "a", 6000, 4000);
  // 6000 x 4000 is 24.0 megapixels; two slots reserve 2 x 864 = 1728 MB, which leaves 4096 - 1728
  // = 2368 for the cache.
  EXPECT_EQ(f.text("memory_plan", R"({"budgetMb":4096})"),
            R"({"parallel":2,"reserve_mb":1728,"cache_mb":2368,"largest_mp":24.0})");
  // Neither the budgets asked about nor the added photo may alter the plan in force.
  EXPECT_EQ(f.state->memory_plan(), before);
}

TEST(ViewerPlanCommand, ReachesFurtherWithMoreMemory) {
  // Each row is budget, ahead, behind. The rows sit on both sides of each limit, which belongs to
  // the lower step: 2048 still reaches 3 ahead, and 2049 reaches 5.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {0, 3, 1},    {2048, 3, 1},  {2049, 5, 1},  {6144, 5, 1},
      {6145, 8, 2}, {16384, 8, 2}, {16385, 10, 2}, {UINT64_MAX, 10, 2},
  };
  for (auto [budget, ahead, behind] : cases)
    EXPECT_EQ(viewer_reach(budget), std::make_pair(ahead, behind)) << budget;

  CommandsFixture f;
  ASSERT_TRUE(f.state);
  AppSettings s;
  s.memory_budget_mb = 16385;
  const testing::ScopedSettings scoped(s);
  f.state->apply_settings(s);
  // The reply's parallel count must match the plan in force, so it is read from the state and not
  // written out.
  const std::uint32_t slots = f.state->memory_plan().slots;
  EXPECT_EQ(f.text("viewer_plan"), fmt::format(R"({{"ahead":10,"behind":2,"parallel":{}}})", slots));
}

TEST(SettingsCommands, AnswerTheSettingsWithTheCloudKeyMasked) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  AppSettings s;
  s.anthropic_api_key = "sk-very-secret";
  s.export_quality = 80;
  const testing::ScopedSettings scoped(s);
  const std::string got = f.text("get_app_settings");
  EXPECT_EQ(got.find("sk-very-secret"), std::string::npos);
  // The key as the placeholder; where it is kept depends on the credential
  // store this process's settings were first given.
  EXPECT_EQ(got, settings_text(s, lx_core::settings::key_home_name(lx_core::settings::process_store()->key_home())));
  EXPECT_NE(got.find(std::string(lx_core::settings::kStoredKeyPlaceholder)), std::string::npos);
  EXPECT_EQ(f.text("get_default_app_settings"), settings_text(AppSettings{}));
}

// The labels of the saved settings and which label ids photographs carry.
struct LabelWorld : CommandsFixture {
  // Optional so that the constructor can fill in the settings first; it then lasts as long as the
  // world does.
  std::optional<testing::ScopedSettings> scoped_settings;
  std::int64_t a = 0, b = 0;

  LabelWorld() {
    AppSettings s;
    s.labels = {{1, "Keep"}, {2, "Rename me"}, {3, "Drop"}};
    // The counter holds the highest id given out so far, so the next new label is due 4.
    s.label_seq = 3;
    scoped_settings.emplace(s);
    auto& catalog = *state->catalog();
    a = add_photo(catalog, "a", 10, 10);
    b = add_photo(catalog, "b", 10, 10);
    // Two photos with three labels each make the six assignments that the refused and failed saves
    // must leave in place.
    for (std::uint32_t id : {1u, 2u, 3u}) {
      EXPECT_TRUE(catalog.set_photo_label(a, id, true));
      EXPECT_TRUE(catalog.set_photo_label(b, id, true));
    }
    fill_render_caches();
  }
  // A rendered picture in each render cache.
  void fill_render_caches() {
    // The budgets come first so that there is room for the entries; the last argument of put is
    // the entry's size in bytes, 4 for "full" and 7 for "preview".
    state::ImageCaches& images = state->images();
    images.full_render.set_budget(1 << 20);
    images.preview.set_budget(1 << 20);
    images.full_render.put(1, std::make_shared<const std::string>("full"), 4);
    images.preview.put(1, std::make_shared<const std::string>("preview"), 7);
  }
  // True if either cache holds something, so a false answer proves that both are empty.
  bool renders_cached() {
    return state->images().full_render.bytes() > 0 || state->images().preview.bytes() > 0;
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> assigned() {
    auto all = state->catalog()->all_photo_labels();
    EXPECT_TRUE(all);
    return all ? *all : decltype(assigned()){};
  }
};

TEST(SetAppSettings, RemovedLabelsLeaveEveryPhotoRenamedOnesStayAndNewOnesGetAnId) {
  LabelWorld w;
  ASSERT_TRUE(w.state);
  AppSettings sent = AppSettings::load();
  // The page's copy is older: its counter has not seen label 3.
  sent.label_seq = 2;
  sent.memory_budget_mb = 16384;
  sent.develop_device = "cpu";
  // Label 1 is unchanged, label 2 is renamed with its outer spaces trimmed, id 0 asks for a new
  // id, and a blank name is dropped. Label 3 is removed by being left out.
  sent.labels = {{1, "Keep"}, {2, "  Renamed "}, {0, "New"}, {0, "   "}};
  auto args = json::to_text(sent);
  ASSERT_TRUE(args);
  const Reply r = w.call("set_app_settings", R"({"settings":)" + *args + "}");
  ASSERT_TRUE(r) << r.error();

  AppSettings want = sent;
  // The new label never takes the id of the one being removed.
  want.labels = {{1, "Keep"}, {2, "Renamed"}, {4, "New"}};
  // The saved counter, 3, wins over the page's 2, and the new label takes 4. Counting on from 2
  // would have given it id 3, which both photos still carry for the label being dropped.
  want.label_seq = 4;
  EXPECT_EQ(json_text(std::get<json::Value>(*r)), settings_text(want));
  // The reply and the stored settings are checked apart, since either could be right without the
  // other.
  EXPECT_EQ(AppSettings::load(), want);
  EXPECT_EQ(w.assigned(), (std::vector<std::pair<std::int64_t, std::uint32_t>>{{w.a, 1}, {w.a, 2}, {w.b, 1}, {w.b, 2}}));
  EXPECT_FALSE(w.renders_cached());
  EXPECT_EQ(w.state->memory_plan(), state::plan_memory(16384, 100 / 1e6, 8));  // two 10x10 photos
  // The mode is a process-wide number: 1 stands for "cpu", and the device tests below show 0 as
  // "auto" and 2 as "gpu".
  EXPECT_EQ(lx_image::device::MODE.load(), 1);
  // Put back to "auto", because the mode outlives this test and a later one expects "auto" without
  // setting it.
  lx_image::device::MODE.store(0);
}

TEST(SetAppSettings, UnreadableSettingsChangeNothing) {
  LabelWorld w;
  ASSERT_TRUE(w.state);
  const AppSettings before = AppSettings::load();
  // The empty label list would strip every photo if any part of the request were applied, so the
  // six assignments checked below show that the bad number stopped all of it.
  EXPECT_EQ(w.text("set_app_settings", R"({"settings":{"memory_budget_mb":-5,"labels":[]}})"),
            "<failure: invalid args `settings` for command `set_app_settings`: invalid value: integer `-5`, expected "
            "u64>");
  EXPECT_EQ(w.text("set_app_settings", R"({})"),
            "<failure: invalid args `settings` for command `set_app_settings`: command set_app_settings missing "
            "required key settings>");
  EXPECT_EQ(AppSettings::load(), before);
  EXPECT_TRUE(w.renders_cached());
  EXPECT_EQ(w.assigned().size(), 6u);
}

TEST(SetAppSettings, AFailedSaveAnswersTheErrorAndClearsNoLabel) {
  LabelWorld w;
  ASSERT_TRUE(w.state);
  AppSettings sent = AppSettings::load();
  // An empty list asks for all three labels to be removed, which would clear all six assignments
  // had the save succeeded.
  sent.labels = {};
  auto args = json::to_text(sent);
  ASSERT_TRUE(args);
  // The probe answers with an error number for each write step: ENOSPC once the file is opened, as
  // on a full disk, and 0 to let the other steps pass.
  lx_core::files::testing::set_write_probe(
      [](lx_core::files::testing::WriteStep step) { return step == lx_core::files::testing::WriteStep::Opened ? ENOSPC : 0; });
  const std::string got = w.text("set_app_settings", R"({"settings":)" + *args + "}");
  // Taken away at once, so that later writes do not fail too.
  lx_core::files::testing::set_write_probe({});
  EXPECT_TRUE(got.starts_with("<failure: ")) << got;
  // The state and its caches took the settings before the save failed.
  EXPECT_FALSE(w.renders_cached());
  EXPECT_EQ(w.assigned().size(), 6u);
}

// A cache folder with the three previews of a photo whose file is there,
// the preview of one whose file is gone, and a label map.
struct CacheWorld : CommandsFixture {
  testing::TempDir card;
  std::int64_t here = 0, gone = 0;

  CacheWorld() {
    // Only this file is written; the path given to the second photo lies in the same folder but
    // nothing is there.
    testing::put_file(card.path() / "here.jpg", "jpeg");
    auto& catalog = *state->catalog();
    here = add_photo(catalog, "here", 10, 10, card.path() / "here.jpg");
    gone = add_photo(catalog, "gone", 10, 10, card.path() / "gone.jpg");
    const fs::path cache = state->cache_dir();
    using namespace lx_core::pipeline;
    // The sizes all differ, so a total shows which files were counted: 1000 + 3000 + 9000 + 500 +
    // 7000 = 20500.
    testing::put_file(thumb_path(cache, here), std::string(1000, 't'));
    testing::put_file(mid_path(cache, here), std::string(3000, 'm'));
    testing::put_file(proxy_path(cache, here), std::string(9000, 'p'));
    testing::put_file(labels_path(cache, here), std::string(500, 'l'));
    testing::put_file(proxy_path(cache, gone), std::string(7000, 'g'));
    // Written in the order proxy, thumb, mid: oldest first.
    const auto now = fs::file_time_type::clock::now();
    // Times are set by hand because files written in quick succession could share one, which would
    // leave the order of deletion open.
    fs::last_write_time(proxy_path(cache, here), now - std::chrono::hours(3));
    fs::last_write_time(thumb_path(cache, here), now - std::chrono::hours(2));
    fs::last_write_time(mid_path(cache, here), now - std::chrono::hours(1));
    // The oldest preview of all belongs to the missing photo. Going by age alone, pruning would
    // delete it first, though it could not be made again.
    fs::last_write_time(proxy_path(cache, gone), now - std::chrono::hours(9));
  }
};

TEST(CacheUsage, CountsWhatPruningMayDeleteApart) {
  CacheWorld w;
  ASSERT_TRUE(w.state);
  // The evictable part is the three previews of the reachable photo, 9000 + 1000 + 3000 = 13000.
  // The label map and the missing photo's preview count in the total only.
  EXPECT_EQ(w.text("cache_usage"), R"({"total":20500,"evictable":13000})");
}

TEST(CacheUsage, IsZeroBeforeTheCacheFolderExists) {
  CommandsFixture f;
  ASSERT_TRUE(f.state);
  ASSERT_FALSE(fs::exists(f.state->cache_dir()));
  EXPECT_EQ(f.text("cache_usage"), R"({"total":0,"evictable":0})");
}

TEST(CachePruning, DeletesTheOldestPreviewsOfReachablePhotosUntilTheCacheFits) {
  using namespace lx_core::pipeline;
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> left;  // of proxy/here, thumb/here, mid/here
    std::uint64_t after;
  };
  // At 20499 the cache is one byte over, so the 9000-byte proxy goes and 11500 remain. At 11000
  // that is still too much, so the 1000-byte thumb follows and 10500 fits. At 1 all three go, and
  // pruning still succeeds with 7500 left, above the limit.
  const Case cases[] = {
      {0, {"proxy", "thumb", "mid"}, 20500},       // no limit
      {20500, {"proxy", "thumb", "mid"}, 20500},   // fits already
      {20499, {"thumb", "mid"}, 11500},            // the oldest goes first
      {11000, {"mid"}, 10500},
      {1, {}, 7500},  // the unreachable photo's preview and the label map stay
  };
  for (const Case& c : cases) {
    // Pruning deletes files, so each case needs a folder of its own.
    CacheWorld w;
    ASSERT_TRUE(w.state);
    const fs::path cache = w.state->cache_dir();
    auto pruned = cache_gc::prune(cache, *w.state->catalog(), c.limit);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->before, 20500u);
    EXPECT_EQ(pruned->after, c.after) << c.limit;
    // The reported size is compared with a fresh count of the folder, so a wrong sum in the result
    // cannot hide.
    EXPECT_EQ(cache_gc::dir_bytes(cache), c.after) << c.limit;
    // Filled in the same order as the lists in the cases, because the vectors are compared element
    // by element.
    std::vector<std::string> left;
    if (fs::exists(proxy_path(cache, w.here))) left.push_back("proxy");
    if (fs::exists(thumb_path(cache, w.here))) left.push_back("thumb");
    if (fs::exists(mid_path(cache, w.here))) left.push_back("mid");
    EXPECT_EQ(left, c.left) << c.limit;
    EXPECT_TRUE(fs::exists(proxy_path(cache, w.gone)));
    EXPECT_TRUE(fs::exists(labels_path(cache, w.here)));
  }
}

TEST(CachePruning, SavingSettingsPrunesInTheBackground) {
  CacheWorld w;
  ASSERT_TRUE(w.state);
  const testing::ScopedSettings scoped;
  AppSettings sent;
  sent.disk_cache_mb = 0;  // no limit: nothing goes
  auto args = json::to_text(sent);
  ASSERT_TRUE(args);
  ASSERT_TRUE(w.call("set_app_settings", R"({"settings":)" + *args + "}"));
  // The command may answer before pruning has finished, so the folder is measured only after this
  // wait.
  cache_gc::wait_for_pruning();
  EXPECT_EQ(cache_gc::dir_bytes(w.state->cache_dir()), 20500u);
  // A limit below the cache's size (1 MiB would hold it all) is reached by
  // pruning, which here deletes every preview that can be made again.
  sent.disk_cache_mb = 1;
  // The filler alone is 1 MiB, so the folder is over the limit by the other 20500 bytes. Deleting
  // the 13000 evictable ones cannot bring it under.
  testing::put_file(w.state->cache_dir() / "filler", std::string(1024 * 1024, 'f'));
  args = json::to_text(sent);
  ASSERT_TRUE(w.call("set_app_settings", R"({"settings":)" + *args + "}"));
  cache_gc::wait_for_pruning();
  // The filler is not a preview and stays, along with the 7000-byte preview and the 500-byte label
  // map.
  EXPECT_EQ(cache_gc::dir_bytes(w.state->cache_dir()), 1024u * 1024u + 7500u);
}

TEST(SystemCapacity, ReadsMemTotalAndTheFreeSpaceOfTheNearestFolder) {
  // Kilobytes become whole megabytes, rounded down: 16318248 / 1024 is 15935.8, giving 15935, and
  // 1023 kB gives 0. The first MemTotal line counts, wherever it stands and with or without a line
  // break after it. A longer name, a missing number or a word in its place gives no value.
  const std::pair<std::string_view, std::optional<std::uint64_t>> meminfo[] = {
      {"MemTotal:       16318248 kB\nMemFree: 1 kB\n", 15935},
      {"MemFree: 1 kB\nMemTotal: 1048576 kB\nMemTotal: 1 kB\n", 1024},
      {"MemTotal: 1023 kB", 0},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"MemTotals: 1048576 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : meminfo) EXPECT_EQ(memory_mb_from_meminfo(text), want) << text;

  CommandsFixture f;
  ASSERT_TRUE(f.state);
  // The cache folder is made by the first preview; until then the library's
  // own folder answers for its disk.
  ASSERT_FALSE(fs::exists(f.state->cache_dir()));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(f.dir.path().c_str(), &st), 0);
  // Neither the two last folders nor the cache folder exists, so the answer has to come from the
  // nearest parent that does.
  const auto free_here = free_bytes_near(f.state->cache_dir() / "not" / "yet");
  ASSERT_TRUE(free_here);
  // Other writers share the disk: equal within a few megabytes.
  const double expected = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  EXPECT_NEAR(static_cast<double>(*free_here), expected, 64.0 * 1024 * 1024);
  // An empty path has no folder to fall back on, so there is no answer.
  EXPECT_EQ(free_bytes_near(""), std::nullopt);

  Reply r = f.call("system_capacity");
  ASSERT_TRUE(r);
  const json::Value& v = std::get<json::Value>(*r);
  // Stops here if the field is missing, since the next line follows the pointer.
  ASSERT_NE(v.find("memory_mb"), nullptr);
  EXPECT_NE(v.find("memory_mb")->if_number(), nullptr);  // /proc/meminfo exists here
  EXPECT_NE(v.find("cache_disk_free")->if_number(), nullptr);
}

TEST(DevelopDeviceStatus, SaysNothingWasDevelopedYetAndFollowsTheMode) {
  // A machine without an engine, whatever device this one has.
  const lx_image::gpu::testing::EngineOverride none(nullptr);
  CommandsFixture f;
  // The last-used mark is process-wide: 0 reads as null, 1 as false and 2 as true in
  // last_used_gpu. Each test sets it before asking and puts it back to 0.
  lx_image::device::LAST.store(0);
  lx_image::device::MODE.store(2);
  EXPECT_EQ(f.text("develop_device_status"),
            R"({"mode":"gpu","compiled":true,"adapter":null,"backend":null,"last_used_gpu":null})");
  lx_image::device::LAST.store(1);
  lx_image::device::MODE.store(0);
  EXPECT_EQ(f.text("develop_device_status"),
            R"({"mode":"auto","compiled":true,"adapter":null,"backend":null,"last_used_gpu":false})");
  lx_image::device::LAST.store(0);
}

TEST(DevelopDeviceStatus, NamesTheEnginesAdapterAndBackend) {
  // The status command needs just the engine's two names, so develop is a stub that answers with
  // an error.
  struct NamedEngine final : lx_image::gpu::GpuDevelop {
    std::expected<lx_image::RgbImage, std::string> develop(const lx_image::RgbImage&, const lx_core::model::EditParams&,
                                                           const lx_image::engine::AsShotWb&) const override {
      return std::unexpected(std::string("not used"));
    }
  } engine;
  // The quotes inside the name check that it is escaped in the JSON reply.
  engine.adapter = "Radeon \"Test\" GPU";
  engine.backend = "Vulkan";
  // Declared after the engine, so it is destroyed first and never holds a pointer to an engine
  // that is gone.
  const lx_image::gpu::testing::EngineOverride use(&engine);
  CommandsFixture f;
  lx_image::device::LAST.store(2);
  EXPECT_EQ(f.text("develop_device_status"),
            R"({"mode":"auto","compiled":true,"adapter":"Radeon \"Test\" GPU","backend":"Vulkan","last_used_gpu":true})");
  lx_image::device::LAST.store(0);
}

}  // namespace
}  // namespace quillmere_lib::commands
