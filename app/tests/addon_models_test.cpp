// The loaded add-on models: the clothing map with its cache and its slot,
// the garments a photograph shows, and the export's upscaler.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/analysis.hpp"
#include "photo_fixture.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib {
namespace {

namespace fs = std::filesystem;
using lx_ml::testing::tiny_model;

lx_image::RgbImage rgb(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::array<std::uint8_t, 3> px{r, g, b};
  return lx_image::RgbImage::filled(w, h, px);
}

lx_image::Mask grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  const std::array<std::uint8_t, 1> px{v};
  return lx_image::Mask::filled(w, h, px);
}

// A data folder with the clothing add-on installed from the tiny parser
// (red is tops, blue is bags) and a cache whose preview of photo 7 is `frame`.
struct Clothing {
  testing::TempDir data;
  testing::TempDir cache;
  std::vector<lx_ml::addons::Addon> table = lx_ml::addons::all();
  const lx_ml::addons::Addon& addon = *lx_ml::addons::find(table, "clothing");

  explicit Clothing(const lx_image::RgbImage& frame) {
    fs::create_directories(lx_ml::addons::dir(data.path(), addon));
    fs::copy_file(tiny_model("clothing.onnx"), lx_ml::addons::dir(data.path(), addon) / addon.file);
    const fs::path proxy = lx_core::pipeline::proxy_path(cache.path(), 7);
    fs::create_directories(proxy.parent_path());
    auto png = lx_image::encode::png(frame, lx_core::settings::PngCompression::Fast);
    EXPECT_TRUE(png);
    testing::put_file(proxy, std::string(png->begin(), png->end()));
  }
  ~Clothing() { addons::forget_loaded(); }
  std::optional<lx_image::Mask> map() { return addons::clothing_map(data.path(), table, cache.path(), 7); }
};

lx_image::RgbImage red_top_blue_bottom() {
  lx_image::RgbImage frame = rgb(60, 40, 255, 0, 0);
  for (std::uint32_t y = 20; y < 40; ++y)
    for (std::uint32_t x = 0; x < 60; ++x) {
      frame.at(x, y)[0] = 0;
      frame.at(x, y)[2] = 255;
    }
  return frame;
}

TEST(ClothingMap, ParsesOnceKeepsTheMapAndReadsItBack) {
  Clothing c(red_top_blue_bottom());
  auto map = c.map();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->width, 224u);
  EXPECT_EQ(map->height, 149u);
  EXPECT_EQ(map->data.front(), 1);  // tops
  EXPECT_EQ(map->data.back(), 7);   // bags
  const fs::path kept = lx_core::pipeline::clothing_path(c.cache.path(), 7);
  ASSERT_TRUE(fs::exists(kept));

  // The kept file answers from now on, whatever the parser would say.
  auto png = lx_image::encode::png(grey(3, 2, 4), lx_core::settings::PngCompression::Fast);
  testing::put_file(kept, std::string(png->begin(), png->end()));
  auto again = c.map();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, std::vector<std::uint8_t>(6, 4));
}

TEST(ClothingMap, SwitchingOffDropsTheParserAndTheNextUseOpensTheFileAgain) {
  Clothing c(red_top_blue_bottom());
  ASSERT_TRUE(c.map());
  fs::remove(lx_core::pipeline::clothing_path(c.cache.path(), 7));

  ASSERT_TRUE(addons::set_enabled(c.data.path(), c.addon, false));
  EXPECT_FALSE(c.map());
  // The file is replaced by one that does not load while the add-on is
  // off: switched on, the parser is opened again and refuses it.
  const fs::path file = lx_ml::addons::dir(c.data.path(), c.addon) / c.addon.file;
  fs::remove(file);
  fs::copy_file(tiny_model("clothing_nine_kinds.onnx"), file);
  ASSERT_TRUE(addons::set_enabled(c.data.path(), c.addon, true));
  lx_core::log::ScopedCapture capture;
  EXPECT_FALSE(c.map());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "quillmere_lib::addons",
                                "the clothing add-on would not load (clothing outputs are"));
  // The failure is remembered until the add-ons change.
  capture->clear();
  EXPECT_FALSE(c.map());
  EXPECT_FALSE(capture->contains(lx_core::log::Level::Warn, "quillmere_lib::addons", "would not load"));
}

TEST(ClothingMap, NoneWithoutTheAddOnOrAReadablePreview) {
  Clothing c(red_top_blue_bottom());
  const auto table_without = std::vector<lx_ml::addons::Addon>{};
  EXPECT_FALSE(addons::clothing_map(c.data.path(), table_without, c.cache.path(), 7));
  EXPECT_FALSE(addons::clothing_map(c.data.path(), c.table, c.cache.path(), 8));  // no preview
}

TEST(ClothingFound, KindsByShareWithTheirOklabColours) {
  // Map: left half tops, right quarter bags; preview mid grey on the left,
  // pure red on the right.
  lx_image::Mask map = grey(4, 2, 0);
  for (std::uint32_t y = 0; y < 2; ++y) {
    map.data[y * 4 + 0] = 1;
    map.data[y * 4 + 1] = 1;
    map.data[y * 4 + 3] = 7;
  }
  lx_image::RgbImage preview = rgb(16, 8, 128, 128, 128);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 8; x < 16; ++x) {
      preview.at(x, y)[0] = 255;
      preview.at(x, y)[1] = 0;
      preview.at(x, y)[2] = 0;
    }
  const auto found = commands::clothing_found(map, preview);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, lx_core::model::Garment::Tops);
  EXPECT_FLOAT_EQ(found[0].share, 0.5f);
  ASSERT_TRUE(found[0].colour);
  EXPECT_NEAR((*found[0].colour)[0], 0.5999, 1e-3);  // sRGB 128 grey
  EXPECT_NEAR((*found[0].colour)[1], 0.0, 1e-3);
  EXPECT_NEAR((*found[0].colour)[2], 0.0, 1e-3);
  EXPECT_EQ(found[1].kind, lx_core::model::Garment::Bags);
  ASSERT_TRUE(found[1].colour);
  EXPECT_NEAR((*found[1].colour)[0], 0.6279, 1e-3);  // sRGB red
  EXPECT_NEAR((*found[1].colour)[1], 0.2249, 1e-3);
  EXPECT_NEAR((*found[1].colour)[2], 0.1258, 1e-3);
  // Without a preview every colour is null.
  const auto blind = commands::clothing_found(map, lx_image::RgbImage());
  ASSERT_EQ(blind.size(), 2u);
  EXPECT_FALSE(blind[0].colour);
  EXPECT_EQ(lx_core::json::to_text(blind[1]).value_or(""), R"({"kind":"bags","share":0.25,"colour":null})");
}

TEST(AddonUpscaler, OpensTheGraphAndKeepsAConstantFrameConstant) {
  auto opened = addons::open_upscaler(tiny_model("upscale_nearest_x2.onnx"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const lx_image::upscale::Upscale& up = **opened;
  auto out = up.upscale(rgb(30, 20, 9, 99, 199), [](float) { return true; }, 2.0f);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->data, rgb(60, 40, 9, 99, 199).data);
  EXPECT_EQ(up.upscale(rgb(30, 20, 1, 2, 3), [](float) { return false; }, 2.0f).error(), "cancelled");
  EXPECT_EQ(up.upscale(rgb(30, 20, 1, 2, 3), {}, 3.0f).error(), "a 2x model cannot enlarge 3x");

  const fs::path broken = tiny_model("upscale_wrong_count.onnx");
  auto refused = addons::open_upscaler(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            lx_core::paths::display(broken) + ": upscaler gave 1536 values for a 16x16 tile");
}

TEST(AddonUpscaler, SwitchingAnAddOnEmptiesTheUpscalerSlot) {
  testing::TempDir data;
  auto opened = addons::open_upscaler(tiny_model("upscale_nearest_x2.onnx"));
  ASSERT_TRUE(opened);
  {
    addons::UpscalerSlot& slot = addons::upscaler_slot();
    std::lock_guard lock(slot.mutex);
    slot.id = "upscaler-fast";
    slot.loaded = *opened;
  }
  const auto table = lx_ml::addons::all();
  ASSERT_TRUE(addons::set_enabled(data.path(), *lx_ml::addons::find(table, "upscaler"), false));
  addons::UpscalerSlot& slot = addons::upscaler_slot();
  std::lock_guard lock(slot.mutex);
  EXPECT_FALSE(slot.id);
  EXPECT_FALSE(slot.loaded);
}

}  // namespace
}  // namespace quillmere_lib

namespace quillmere_lib {
namespace {

TEST(DepthField, EstimatedOnceKeptAsSixteenBitsAndReadBack) {
  testing::TempDir data, cache;
  const std::vector<lx_ml::addons::Addon> table = lx_ml::addons::all();
  const lx_ml::addons::Addon& addon = *lx_ml::addons::find(table, "depth");
  const fs::path file = lx_ml::addons::dir(data.path(), addon) / addon.file;
  fs::create_directories(file.parent_path());
  fs::copy_file(tiny_model("depth.onnx"), file);
  // Dark left, bright right: the tiny model's channel mean is nearer on the right.
  lx_image::RgbImage frame = rgb(60, 40, 20, 20, 20);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 30; x < 60; ++x) std::fill_n(frame.at(x, y), 3, std::uint8_t{230});

  auto field = addons::depth_field(data.path(), table, cache.path(), 3, frame);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->width, 784u);
  EXPECT_EQ(field->height, 518u);
  // Far on the left, near on the right (the resampler's ringing at the
  // step holds the percentiles a little inside the plateaus).
  EXPECT_LT(field->values.front(), 0.1f);
  EXPECT_GT(field->values.back(), 0.9f);
  const fs::path kept = lx_core::pipeline::depth_path(cache.path(), 3);
  ASSERT_TRUE(fs::exists(kept));

  // Without the model the kept map answers, value for value.
  addons::forget_loaded();
  fs::remove(file);
  fs::copy_file(tiny_model("depth_no_output.onnx"), file);
  auto again = addons::depth_field(data.path(), table, cache.path(), 3, frame);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->values, field->values);

  // Switched off: none.
  ASSERT_TRUE(addons::set_enabled(data.path(), addon, false));
  EXPECT_FALSE(addons::depth_field(data.path(), table, cache.path(), 3, frame));
  ASSERT_TRUE(addons::set_enabled(data.path(), addon, true));
  // Another photograph with the refused model: none, said once.
  lx_core::log::ScopedCapture capture;
  EXPECT_FALSE(addons::depth_field(data.path(), table, cache.path(), 4, frame));
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "quillmere_lib::addons", "the depth add-on would not load ("));
  addons::forget_loaded();
}

}  // namespace
}  // namespace quillmere_lib

namespace quillmere_lib {
namespace {

TEST(DetectClothing, TheKindsWhileTheAddOnIsOnAndNullOnceItIsOff) {
  // A photograph whose upper half is red (tops) over blue (bags).
  lx_image::RgbImage photo = rgb(300, 200, 255, 0, 0);
  for (std::uint32_t y = 100; y < 200; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) {
      photo.at(x, y)[0] = 0;
      photo.at(x, y)[2] = 255;
    }
  testing::Ingested lib(8, testing::jpeg_of(photo), [](state::AppStateOptions& o) {
    const lx_ml::addons::Addon& addon = *lx_ml::addons::find(o.downloads.addons, "clothing");
    fs::create_directories(lx_ml::addons::dir(o.data_dir, addon));
    fs::copy_file(tiny_model("clothing.onnx"), lx_ml::addons::dir(o.data_dir, addon) / addon.file);
  });
  ASSERT_TRUE(lib.state);
  commands::Dispatcher dispatcher = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  dispatcher.manage(lib.state);
  const std::string args = fmt::format(R"({{"id":{}}})", lib.id);
  const std::string found = testing::reply_text(dispatcher, "detect_clothing", args);
  // About half each, both coloured (the seam shares its rows).
  EXPECT_TRUE(found.starts_with(R"([{"kind":")")) << found;
  EXPECT_NE(found.find(R"("kind":"tops","share":0.)"), std::string::npos) << found;
  EXPECT_NE(found.find(R"("kind":"bags","share":0.)"), std::string::npos) << found;
  EXPECT_EQ(found.find("null"), std::string::npos) << found;

  const lx_ml::addons::Addon& addon = *lx_ml::addons::find(lib.state->downloads().addons, "clothing");
  ASSERT_TRUE(addons::set_enabled(lib.state->data_dir(), addon, false));
  EXPECT_EQ(testing::reply_text(dispatcher, "detect_clothing", args), "null");
  addons::forget_loaded();
}

}  // namespace
}  // namespace quillmere_lib
