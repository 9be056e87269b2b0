#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "lx_core/sqlite.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_ml/segment.hpp"
#include "culling_fixture.hpp"
#include "photo_fixture.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/photo_edit.hpp"

namespace quillmere_lib::protocol {
namespace {

using lx_core::model::Edit;
using lx_core::model::EditParams;
using lx_core::model::EditSource;
using testing::decoded;
using testing::header;
using testing::Ingested;
using testing::size_of;
using testing::Size;

void store(Ingested& lib, const EditParams& params) {
  ASSERT_TRUE(lib.state->catalog()->set_edit(Edit{lib.id, params, EditSource::User, std::nullopt}));
}

double mean_level(const lx_image::RgbImage& f) {
  double sum = 0;
  for (std::uint8_t v : f.data) sum += v;
  return f.data.empty() ? 0 : sum / static_cast<double>(f.data.size());
}

// Pixels painted the highlight mark's red.
std::size_t marked_red(const lx_image::RgbImage& f) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < f.data.size(); i += 3)
    if (f.data[i] > 230 && f.data[i + 1] < 80 && f.data[i + 2] < 80) ++n;
  return n;
}

TEST(RenderRoutes, AnswerUncachedJpegsOfTheAskedSize) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  struct Case {
    std::string_view route, query;
    Size size;
  };
  const Case cases[] = {
      {"preview", "", {960, 640}},          {"preview", "px=300&v=2", {300, 200}},
      {"work", "", {960, 640}},             {"render", "px=0&viewer=show", {960, 640}},
      {"render", "px=480&v=7", {480, 320}}, {"render", "px=2000", {960, 640}},  // never enlarged
  };
  for (const Case& c : cases) {
    const shell::SchemeResponse r = lib.get(c.route, c.query);
    ASSERT_EQ(r.status, 200) << c.route << "?" << c.query << ": " << r.body;
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(size_of(r.body), c.size) << c.route << "?" << c.query;
  }
  const shell::SchemeResponse bad = lib.get("render", "px=big");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "'big' is not a size in pixels");
}

TEST(RenderRoutes, BothOriginalsKeepTheGeometryAndWorkDropsOnlyTheCrop) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  EditParams e;
  e.ev = 1.5f;
  e.rotate90 = 1;  // 960 x 640 turns to 640 x 960
  e.crop = lx_core::model::Crop{0.5f, 0.0f, 0.5f, 1.0f, 0.0f};  // the right half of the turned frame
  store(lib, e);

  const auto preview = lib.get("preview");
  const auto base = lib.get("preview", "base=1");
  const auto work = lib.get("work");
  ASSERT_EQ(preview.status, 200) << preview.body;
  ASSERT_EQ(base.status, 200) << base.body;
  ASSERT_EQ(work.status, 200) << work.body;
  EXPECT_EQ(size_of(preview.body), (Size{320, 960}));
  EXPECT_EQ(size_of(base.body), (Size{320, 960}));  // lines up with the edited picture
  EXPECT_EQ(size_of(work.body), (Size{640, 960}));  // turned, not cut

  // The original leaves the tones alone: the proxy turned and cut the same way.
  const lx_image::RgbImage original = decoded(base.body);
  lx_image::RgbImage expected = lx_image::engine::geometry_only(testing::decoded(testing::slurp(lib.proxy())), e);
  EXPECT_NEAR(mean_level(original), mean_level(expected), 1.5);
  EXPECT_GT(mean_level(decoded(preview.body)), mean_level(original) + 20);
  // Work's right half is the preview.
  const lx_image::RgbImage w = decoded(work.body), p = decoded(preview.body);
  EXPECT_NEAR(w.at(320 + 100, 500)[0], p.at(100, 500)[0], 6);
  EXPECT_NEAR(w.at(320 + 100, 500)[1], p.at(100, 500)[1], 6);

  // The camera's original is the proxy itself, turned and cut as the edit
  // is: pixel for pixel, up to the JPEG's own rounding.
  const auto camera = lib.get("preview", "base=camera&v=3");
  ASSERT_EQ(camera.status, 200) << camera.body;
  EXPECT_EQ(header(camera, "Cache-Control"), "no-store");
  ASSERT_EQ(size_of(camera.body), (Size{320, 960}));
  const lx_image::RgbImage c = decoded(camera.body);
  for (const auto& [x, y] : {std::pair{10u, 10u}, {160u, 480u}, {300u, 900u}, {50u, 700u}})
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.at(x, y)[k], expected.at(x, y)[k], 4) << x << "," << y;

  // Without turns or a crop it is the whole proxy.
  store(lib, EditParams{});
  EXPECT_EQ(size_of(lib.get("preview", "base=camera").body), (Size{960, 640}));
}

TEST(RenderRoutes, ACarriedWorkingEditIsShownAndIsThePictureOfThatEditOnceStored) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  EditParams stored;
  lx_core::model::PaintedMask mask;
  mask.id = 1;
  mask.strokes.push_back(lx_core::model::Stroke{{{0.1f, 0.2f}, {0.4f, 0.5f}}, 0.05f, 0.5f, false});
  stored.painted.push_back(mask);
  store(lib, stored);

  // The dial moved on the page; the painted masks stay out of the request.
  EditParams working = stored;
  working.ev = 1.5f;
  working.painted.clear();
  const auto live = lib.get("preview", "v=1&edit=" + query_escaped(working.serialize().value()));
  ASSERT_EQ(live.status, 200) << live.body;
  const auto before = lib.get("preview", "v=1");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_GT(mean_level(decoded(live.body)), mean_level(decoded(before.body)) + 20);

  // The save that follows stores those dials with the stored masks: its
  // picture is the one the working edit already made.
  auto& n = lib.state->images().counters;
  working.painted = stored.painted;
  store(lib, working);
  const auto develops = n.develops.load();
  EXPECT_EQ(lib.get("preview", "v=2").body, live.body);
  EXPECT_EQ(n.develops.load(), develops);

  const auto bad = lib.get("preview", "edit=" + query_escaped(R"({"ev":"bright"})"));
  EXPECT_EQ(bad.status, 404);
  EXPECT_TRUE(bad.body.starts_with("the working edit does not read: ")) << bad.body;
}

TEST(RenderRoutes, AHitDecodesAndDevelopsNothingAndIgnoresTheVersionKey) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  auto& n = lib.state->images().counters;
  ASSERT_EQ(lib.get("render", "px=0&v=1").status, 200);
  ASSERT_EQ(lib.get("preview", "v=1").status, 200);
  const auto loads = n.source_loads.load(), proxies = n.proxy_decodes.load(), develops = n.develops.load();
  EXPECT_EQ(loads, 1u);

  const auto again = lib.get("render", "px=0&v=2&retry=1");
  ASSERT_EQ(lib.get("preview", "v=9").status, 200);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(n.source_loads.load(), loads);
  EXPECT_EQ(n.proxy_decodes.load(), proxies);
  EXPECT_EQ(n.develops.load(), develops);

  // A changed edit develops again, from the source already decoded, and
  // the preview from the proxy already decoded (at either size) while the
  // camera look's strength stays.
  EditParams e = state::starting_edit(lx_core::settings::AppSettings::load());
  e.contrast = 30.0f;
  store(lib, e);
  ASSERT_EQ(lib.get("render", "px=0&v=3").status, 200);
  EXPECT_EQ(n.source_loads.load(), loads);
  EXPECT_EQ(n.develops.load(), develops + 1);
  ASSERT_EQ(lib.get("preview", "v=3").status, 200);
  ASSERT_EQ(size_of(lib.get("preview", "v=3&px=480").body), (Size{480, 320}));
  EXPECT_EQ(n.proxy_decodes.load(), proxies);
  EXPECT_EQ(n.develops.load(), develops + 3);
  // And undoing it is a hit again: keys follow the content.
  ASSERT_TRUE(lib.state->catalog()->delete_edit(lib.id));
  ASSERT_EQ(lib.get("render", "px=0&v=4").status, 200);
  EXPECT_EQ(n.develops.load(), develops + 3);
}

TEST(RenderRoutes, ClippingMarksArePaintedOntoTheCleanRenderWithoutDevelopingAgain) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  EditParams e;
  e.ev = 2.5f;  // blows the bright end of the ramp
  store(lib, e);
  auto& n = lib.state->images().counters;
  const auto clean = lib.get("render", "px=0");
  ASSERT_EQ(clean.status, 200);
  const auto develops = n.develops.load();
  const auto clipped = lib.get("render", "px=0&clip=1");
  ASSERT_EQ(clipped.status, 200);
  EXPECT_EQ(n.develops.load(), develops);
  EXPECT_EQ(marked_red(decoded(clean.body)), 0u);
  EXPECT_GT(marked_red(decoded(clipped.body)), 1000u);
  // The preview marks its own frame.
  EXPECT_EQ(marked_red(decoded(lib.get("preview").body)), 0u);
  EXPECT_GT(marked_red(decoded(lib.get("preview", "clip=1").body)), 1000u);
}

TEST(RenderRoutes, CachesEmptyOnNewSettingsAndOnALibrarySwitch) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  auto& images = lib.state->images();
  ASSERT_EQ(lib.get("render", "px=0").status, 200);
  ASSERT_EQ(lib.get("preview").status, 200);
  EXPECT_EQ(images.full_render.size(), 1u);
  EXPECT_EQ(images.preview.size(), 1u);

  // New settings: the pictures go, the decoded source stays.
  const auto loads = images.counters.source_loads.load(), develops = images.counters.develops.load();
  testing::ScopedSettings held(lx_core::settings::AppSettings::load());
  commands::Dispatcher dispatcher =
      commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  dispatcher.manage(lib.state);
  const std::string settings = lx_core::json::to_text(lx_core::settings::AppSettings::load()).value();
  const auto saved = testing::call_command(dispatcher, "set_app_settings", R"({"settings":)" + settings + "}");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(images.full_render.size(), 0u);
  EXPECT_EQ(images.preview.size(), 0u);
  ASSERT_EQ(lib.get("render", "px=0").status, 200);
  EXPECT_EQ(images.counters.develops.load(), develops + 1);
  EXPECT_EQ(images.counters.source_loads.load(), loads);

  // Another library: nothing of this one is kept.
  images.record_look_outcome(lib.id, lx_image::camera_look::LookHow::Matched);
  ASSERT_TRUE(lib.state->add_library("Elsewhere", false));
  EXPECT_EQ(images.full_render.size(), 0u);
  EXPECT_EQ(images.preview.size(), 0u);
  EXPECT_EQ(images.source.size(), 0u);
  EXPECT_FALSE(images.look_outcome(lib.id));
}

TEST(RenderRoutes, AWaitingViewerRenderIsSupersededByANewerOne) {
  Ingested lib(1);  // one pool thread, held busy below
  ASSERT_TRUE(lib.state);
  std::latch release(1), holding(1);
  lib.state->blocking_pool()->spawn([&] {
    holding.count_down();
    release.wait();
  });
  holding.wait();

  struct Answer {
    std::promise<shell::SchemeResponse> promise;
    std::future<shell::SchemeResponse> future = promise.get_future();
  };
  auto ask = [&](std::string query, Answer& a) {
    const std::string id = std::to_string(lib.id);
    handle_async(lib.state, {"photo://render/" + id + "?" + query, "/" + id, "render", query},
                 [&a](shell::SchemeResponse r) { a.promise.set_value(std::move(r)); });
  };
  Answer first, ahead_old, second, ahead_new, plain;
  ask("px=0&viewer=show&v=1", first);
  ask("px=300&viewer=ahead", ahead_old);
  ask("px=0&viewer=show&v=2", second);
  ask("px=400&viewer=ahead", ahead_new);
  ask("px=200", plain);  // not a viewer render: never superseded
  release.count_down();

  const auto r1 = first.future.get(), r2 = ahead_old.future.get(), r3 = second.future.get(),
             r4 = ahead_new.future.get(), r5 = plain.future.get();
  EXPECT_EQ(r1.status, 404);
  EXPECT_EQ(r1.body, "superseded by a newer viewer render");
  EXPECT_EQ(header(r1, "Cache-Control"), "no-store");
  EXPECT_EQ(r2.body, "superseded by a newer viewer render");
  EXPECT_EQ(r3.status, 200) << r3.body;
  EXPECT_EQ(r4.status, 200) << r4.body;
  EXPECT_EQ(r5.status, 200) << r5.body;
  EXPECT_EQ(lib.state->images().counters.source_loads.load(), 1u);
}

TEST(RenderRoutes, AFaultyOrMissingSourceIsAPlainFailure) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  auto photo = lib.state->catalog()->get_photo(lib.id).value().value();
  std::filesystem::remove(*photo.jpeg_path);
  const auto r = lib.get("render", "px=0&viewer=show");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_FALSE(r.body.empty());
  // The preview still works from the proxy.
  EXPECT_EQ(lib.get("preview").status, 200);
}

// The mean level of the columns [x0, x1) of a frame.
double columns_level(const lx_image::RgbImage& f, std::uint32_t x0, std::uint32_t x1) {
  double sum = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum += f.at(x, y)[c];
  return sum / (3.0 * f.height * (x1 - x0));
}

TEST(RenderRoutes, ALayerActsWhereTheLabelMapPutsItsClasses) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  auto put_map = [&](std::uint16_t left, std::uint16_t right) {
    lx_ml::segment::LabelMap m;
    m.width = 48;
    m.height = 32;
    for (std::uint32_t i = 0; i < m.width * m.height; ++i) m.labels.push_back(i % m.width < 24 ? left : right);
    testing::put_file(lx_core::pipeline::labels_path(lib.state->cache_dir(), lib.id), m.to_json().value());
  };
  constexpr std::uint16_t kSky = 2, kPerson = 12;
  put_map(kSky, kPerson);
  const std::array<std::string_view, 2> routes{"preview", "render"};
  std::array<lx_image::RgbImage, 2> plain;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto r = lib.get(routes[i], "px=960");
    ASSERT_EQ(r.status, 200) << routes[i] << ": " << r.body;
    plain[i] = decoded(r.body);
  }
  EditParams e;
  e.layers.emplace_back();
  e.layers.back().id = 1;
  e.layers.back().class_ids = {kSky};
  e.layers.back().params.ev = 2.0f;
  store(lib, e);

  for (std::size_t i = 0; i < 2; ++i) {
    const auto r = lib.get(routes[i], "px=960");
    ASSERT_EQ(r.status, 200) << routes[i] << ": " << r.body;
    const lx_image::RgbImage after = decoded(r.body);
    ASSERT_EQ(after.width, 960u) << routes[i];
    EXPECT_GT(columns_level(after, 0, 240), columns_level(plain[i], 0, 240) + 15) << routes[i] << ": the sky is lit";
    EXPECT_NEAR(columns_level(after, 720, 960), columns_level(plain[i], 720, 960), 2.0)
        << routes[i] << ": the rest is not";
  }

  // Segmenting again gives another map: the pictures follow it.
  put_map(kSky, kSky);
  const lx_image::RgbImage after = decoded(lib.get("preview", "px=960").body);
  EXPECT_GT(columns_level(after, 720, 960), columns_level(plain[0], 720, 960) + 15);
}

// set_edit keeps the edit it stored, and a route keeps the edit it read:
// what the routes answer with a kept edit is what they answer reading the
// stored text afresh, and a kept edit is taken only while the stored text
// is its text.
TEST(RenderRoutes, AKeptEditGivesThePicturesOfTheStoredTextAndOnlyWhileItIsStored) {
  Ingested lib;
  ASSERT_TRUE(lib.state);
  auto& images = lib.state->images();
  auto catalog = lib.state->catalog();
  commands::Dispatcher dispatcher =
      commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  dispatcher.manage(lib.state);

  EditParams e;
  e.ev = 0.8f;
  e.rotate90 = 1;
  e.crop = lx_core::model::Crop{0.1f, 0.2f, 0.6f, 0.7f, 0.0f};
  lx_core::model::PaintedMask mask;
  mask.id = 1;
  mask.strokes.push_back(lx_core::model::Stroke{{{0.1f, 0.2f}, {0.4f, 0.5f}}, 0.05f, 0.5f, false});
  e.painted.push_back(mask);
  const auto stored = testing::call_command(
      dispatcher, "set_edit", fmt::format(R"({{"photoId":{},"params":{}}})", lib.id, e.serialize().value()));
  ASSERT_TRUE(stored) << stored.error();
  const std::string text = catalog->edit_json(lib.id).value().value();
  const auto kept = images.kept_edit(lib.id, text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->params, e);
  EXPECT_EQ(kept->text_hash, state::edit_text_hash(text));

  const std::pair<std::string_view, std::string_view> asks[] = {
      {"preview", "px=300"}, {"preview", "base=1"}, {"work", ""}, {"render", "px=480"}, {"render", "px=0&clip=1"}};
  std::vector<std::string> warm;
  for (const auto& [route, query] : asks) {
    const auto r = lib.get(route, query);
    ASSERT_EQ(r.status, 200) << route << "?" << query << ": " << r.body;
    warm.push_back(r.body);
  }
  images.forget_library();  // nothing kept, nothing rendered
  EXPECT_FALSE(images.kept_edit(lib.id, text));
  const auto develops = images.counters.develops.load();
  for (std::size_t i = 0; i < std::size(asks); ++i)
    EXPECT_EQ(lib.get(asks[i].first, asks[i].second).body, warm[i]) << asks[i].first << "?" << asks[i].second;
  EXPECT_GE(images.counters.develops.load(), develops + std::size(asks) - 1);  // made again, not served
  ASSERT_TRUE(images.kept_edit(lib.id, text));  // kept by the first read

  // Another writer stores another edit: the kept one is no longer taken, and
  // the pictures follow the stored edit.
  EditParams other = e;
  other.ev = -1.0f;
  store(lib, other);
  auto keyed = state::keyed_edit(*catalog, images, lib.id);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed->params, other);
  EXPECT_NE(keyed->text_hash, kept->text_hash);
  EXPECT_NE(lib.get("render", "px=480").body, warm[3]);

  // As the catalogue reads it: no edit, or a text that no longer reads, is
  // the starting edit, keyed alike either way.
  std::vector<std::uint64_t> starting;
  for (const bool unreadable : {false, true}) {
    if (unreadable) {
      auto db = lx_core::sqlite::Connection::open(lib.state->cache_dir().parent_path() / "catalog.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute(fmt::format(R"(INSERT INTO edits (photo_id, params_json, source, updated_at) )"
                                          R"(VALUES ({}, '{{"ev":', 0, 0))",
                                          lib.id)));
      ASSERT_TRUE(catalog->edit_json(lib.id).value());
    } else {
      ASSERT_TRUE(catalog->delete_edit(lib.id));
    }
    const auto read = state::keyed_edit(*catalog, images, lib.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->params, state::current_edit(*catalog, lib.id).value()) << unreadable;
    starting.push_back(read->text_hash);
  }
  EXPECT_EQ(starting[0], starting[1]);
}

}  // namespace
}  // namespace quillmere_lib::protocol
