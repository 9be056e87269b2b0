// The mask assembly of renders and exports: which masks an edit gets, and
// where they cover, from a synthetic label map, proxy, depth field,
// clothing map and faces. The refinement's own detail is not asserted here:
// only points well inside or well away from the regions' edges are read.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "lx_core/pipeline/cache.hpp"
#include "lx_image/encode.hpp"
#include "lx_ml/segment.hpp"
#include "quillmere_lib/state/masks.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

using lx_core::model::EditParams;
using lx_core::model::FaceRect;
using lx_image::Mask;
using lx_image::engine::MaskRef;
using lx_ml::segment::LabelMap;

constexpr std::int64_t kId = 5;
// The target size; the map is a tenth of it, the proxy a half.
constexpr std::uint32_t kW = 400, kH = 200;
constexpr std::uint16_t kSky = 2, kPerson = 12, kAnimal = 126;

// Sky on the left half, a person top right, an animal bottom right.
LabelMap scene_map(std::uint32_t version = 1) {
  LabelMap m;
  m.width = 40;
  m.height = 20;
  m.model_version = version;
  for (std::uint32_t y = 0; y < m.height; ++y)
    for (std::uint32_t x = 0; x < m.width; ++x) m.labels.push_back(x < 20 ? kSky : (y < 10 ? kPerson : kAnimal));
  return m;
}

// The same scene in colour, as the cached proxy.
lx_image::RgbImage scene_proxy() {
  lx_image::RgbImage p(200, 100);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      std::uint8_t* px = p.at(x, y);
      const std::array<std::uint8_t, 3> c = x < 100 ? std::array<std::uint8_t, 3>{90, 150, 230}
                                            : y < 50 ? std::array<std::uint8_t, 3>{220, 170, 140}
                                                     : std::array<std::uint8_t, 3>{120, 80, 40};
      std::copy(c.begin(), c.end(), px);
    }
  return p;
}

// Points of the target, each well inside one region.
struct At {
  std::uint32_t x, y;
};
constexpr At kSkyTop{100, 50}, kSkyBottom{100, 150}, kPersonAt{300, 50}, kAnimalAt{300, 150};

std::uint8_t value(const MaskRef& m, At p) { return m->data[std::size_t{p.y} * m->width + p.x]; }

// Covers `inside` and leaves `outside` out, at the target's size.
void expect_covers(const MaskRef& m, std::initializer_list<At> inside, std::initializer_list<At> outside,
                   const char* what) {
  ASSERT_TRUE(m) << what;
  ASSERT_EQ(m->width, kW) << what;
  ASSERT_EQ(m->height, kH) << what;
  for (At p : inside) EXPECT_GE(value(m, p), 200) << what << " at " << p.x << "," << p.y;
  for (At p : outside) EXPECT_LE(value(m, p), 55) << what << " at " << p.x << "," << p.y;
}

bool all_zero(const MaskRef& m) {
  return std::ranges::none_of(m->data, [](std::uint8_t v) { return v != 0; });
}

class MasksFor : public ::testing::Test {
 protected:
  void put_map(const LabelMap& m) {
    testing::put_file(lx_core::pipeline::labels_path(dir.path(), kId), m.to_json().value());
  }
  void put_proxy() {
    auto bytes = lx_image::encode::encode_jpeg(scene_proxy(), 95, true, true);
    ASSERT_TRUE(bytes);
    testing::put_file(lx_core::pipeline::proxy_path(dir.path(), kId),
                      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  void SetUp() override {
    put_map(scene_map());
    put_proxy();
    // Far at the top, near at the bottom.
    models.depth_field = [this](const std::filesystem::path&, std::int64_t id, const lx_image::RgbImage& frame) {
      ++depth_reads;
      EXPECT_EQ(id, kId);
      EXPECT_EQ(frame.width, 200u);  // estimated from the proxy
      lx_image::depth::Field f{20, 10, std::vector<float>(200)};
      for (std::size_t i = 0; i < f.values.size(); ++i) f.values[i] = i / 20 < 5 ? 0.1f : 0.9f;
      return std::optional(f);
    };
    // Tops on the person, bottoms on the animal.
    models.clothing_map = [this](const std::filesystem::path&, std::int64_t) {
      ++clothing_reads;
      Mask m(40, 20);
      for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 20; x < 40; ++x) m.data[y * 40 + x] = y < 10 ? 1 : 3;
      return std::optional(m);
    };
  }

  lx_image::exports::Masks masks(const EditParams& edit, const std::vector<FaceRect>& faces = {}) {
    return masks_for(dir.path(), kId, edit, kW, kH, faces, models);
  }

  testing::TempDir dir;
  SelectionModels models;
  int depth_reads = 0;
  int clothing_reads = 0;
};

const FaceRect kFaceOnPerson{0.6f, 0.05f, 0.2f, 0.4f, 0.9f, std::nullopt};

TEST_F(MasksFor, MakesOnlyTheMasksTheEditSwitchesOn) {
  struct Case {
    const char* name;
    void (*set)(EditParams&);
    bool with_face;
    // Which masks exist: layers, regions, garments, skin, face, eyes, animal,
    // water, earth, air, depth map.
    std::array<bool, 11> present;
  };
  const Case cases[] = {
      {"nothing set", [](EditParams&) {}, true, {}},
      {"air", [](EditParams& e) { e.elements.air = 10; }, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"water taken down", [](EditParams& e) { e.elements.water = -5; }, true, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"skin with a face", [](EditParams& e) { e.portrait.skin_smooth = 20; }, true, {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0}},
      {"skin without a face", [](EditParams& e) { e.portrait.skin_smooth = 20; }, false,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"a portrait dial below a hundredth", [](EditParams& e) { e.portrait.faces_eyes = 0.005f; }, true, {}},
      {"a garment", [](EditParams& e) { e.portrait.clothes.tops.hue = 30; }, true, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"animal light", [](EditParams& e) { e.animals.light = 10; }, true, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"animal light on a painted mask",
       [](EditParams& e) {
         e.animals.light = 10;
         e.animals.mask_id = 3;
       },
       true, {}},
      {"lens blur", [](EditParams& e) { e.lens_blur.amount = 40; }, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"a sky layer",
       [](EditParams& e) {
         e.layers.emplace_back();
         e.layers.back().class_ids = {kSky};
       },
       true, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a region pick",
       [](EditParams& e) {
         e.painted.emplace_back();
         e.painted.back().regions.push_back({{0.25f, 0.5f}, kSky, false});
       },
       true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EditParams edit;
    c.set(edit);
    const auto m = masks(edit, c.with_face ? std::vector{kFaceOnPerson} : std::vector<FaceRect>{});
    const std::array<bool, 11> got{!m.layer_masks.empty(),      !m.painted_region_masks.empty(),
                                   !m.garment_masks.empty(),    bool(m.portrait_masks[0]),
                                   bool(m.portrait_masks[1]),   bool(m.portrait_masks[2]),
                                   bool(m.animal_mask),         bool(m.element_masks[0]),
                                   bool(m.element_masks[1]),    bool(m.element_masks[2]),
                                   bool(m.depth_map)};
    EXPECT_EQ(got, c.present) << c.name;
  }
}

TEST_F(MasksFor, ClassMasksCoverTheirClassesAtTheTargetSize) {
  EditParams edit;
  edit.portrait.skin_smooth = 20;
  edit.animals.detail = 30;
  edit.elements = {10, 10, 10};
  const auto m = masks(edit);
  expect_covers(m.element_masks[2], {kSkyTop, kSkyBottom}, {kPersonAt, kAnimalAt}, "air");
  expect_covers(m.portrait_masks[0], {kPersonAt, kAnimalAt}, {kSkyTop, kSkyBottom}, "subject");
  expect_covers(m.animal_mask, {kAnimalAt}, {kSkyTop, kPersonAt}, "animal");
  // Neither water nor earth is in the picture: their masks cover nothing.
  expect_covers(m.element_masks[0], {}, {}, "water");
  EXPECT_TRUE(all_zero(m.element_masks[0]));
  EXPECT_TRUE(all_zero(m.element_masks[1]));
}

TEST_F(MasksFor, FacesGiveAFaceAndAnEyeMask) {
  EditParams edit;
  edit.portrait.faces_eyes = 40;
  const auto m = masks(edit, {kFaceOnPerson, FaceRect{0.1f, 0.1f, 0.0f, 0.0f, 0.9f, std::nullopt}});
  // The face box spans x 240..320, y 10..90; the eyes lie 40 % down it.
  const At centre{280, 50}, eyes{280, 42}, chin{280, 88}, beside{200, 50};
  expect_covers(m.portrait_masks[1], {centre, eyes}, {beside, kSkyTop, kAnimalAt}, "face");
  expect_covers(m.portrait_masks[2], {eyes}, {chin, beside, kSkyTop, kAnimalAt}, "eyes");
}

TEST_F(MasksFor, LayersGetTheirClassesAndDepthBandsByIndex) {
  EditParams edit;
  auto add = [&](std::vector<std::uint16_t> classes, std::optional<lx_core::model::DepthSelect> depth,
                 bool enabled = true) {
    edit.layers.emplace_back();
    edit.layers.back().class_ids = std::move(classes);
    edit.layers.back().depth = depth;
    edit.layers.back().enabled = enabled;
    edit.layers.back().mask_ids = {9};
  };
  add({kSky}, std::nullopt);
  add({}, std::nullopt);                                                // painted masks only
  add({}, lx_core::model::DepthSelect{0, 50});                          // the nearer half
  add({kSky}, lx_core::model::DepthSelect{0, 50});                      // both: near sky
  add({kPerson, kAnimal}, lx_core::model::DepthSelect{50, 100}, false);  // switched off
  const auto m = masks(edit);
  ASSERT_EQ(m.layer_masks.size(), 5u);
  expect_covers(m.layer_masks[0], {kSkyTop, kSkyBottom}, {kPersonAt, kAnimalAt}, "sky layer");
  EXPECT_FALSE(m.layer_masks[1]);
  expect_covers(m.layer_masks[2], {kSkyBottom, kAnimalAt}, {kSkyTop, kPersonAt}, "near layer");
  expect_covers(m.layer_masks[3], {kSkyBottom}, {kSkyTop, kPersonAt, kAnimalAt}, "near sky layer");
  EXPECT_FALSE(m.layer_masks[4]);
  EXPECT_EQ(depth_reads, 1) << "the depth field is read once per assembly";
}

TEST_F(MasksFor, LensBlurGetsTheDepthMapAndTheSubjectsDepth) {
  EditParams edit;
  edit.lens_blur.amount = 60;
  const auto without_face = masks(edit);
  expect_covers(without_face.depth_map, {kSkyBottom, kAnimalAt}, {kSkyTop, kPersonAt}, "depth map");
  // The middle of the frame is half near, half far: its 90th percentile is near.
  EXPECT_GT(without_face.depth_focus, 0.5f);
  // A face in the far top half puts the subject there.
  EXPECT_LT(masks(edit, {kFaceOnPerson}).depth_focus, 0.5f);
}

TEST_F(MasksFor, GarmentsOfTheKindsBeingEditedLedByColour) {
  EditParams edit;
  edit.portrait.clothes.tops.hue = 30;
  edit.portrait.clothes.hats.brightness = 10;  // none found: an empty mask a touch-up can still paint into
  const auto m = masks(edit);
  ASSERT_EQ(m.garment_masks.size(), 2u);
  EXPECT_EQ(m.garment_masks[0].first, 1);
  expect_covers(m.garment_masks[0].second, {kPersonAt}, {kAnimalAt, kSkyTop}, "tops");
  EXPECT_EQ(m.garment_masks[1].first, 8);
  expect_covers(m.garment_masks[1].second, {}, {}, "hats");
  EXPECT_TRUE(all_zero(m.garment_masks[1].second));
  EXPECT_EQ(clothing_reads, 1);
}

TEST_F(MasksFor, RegionPicksOfPaintedMasksByTheirId) {
  EditParams edit;
  edit.painted.emplace_back();
  edit.painted.back().id = 7;
  edit.painted.back().regions.push_back({{0.25f, 0.5f}, kSky, false});
  edit.painted.emplace_back();
  edit.painted.back().id = 8;  // strokes only: not the map's business
  const auto m = masks(edit);
  ASSERT_EQ(m.painted_region_masks.size(), 1u);
  EXPECT_EQ(m.painted_region_masks[0].first, 7u);
  expect_covers(m.painted_region_masks[0].second, {kSkyTop, kSkyBottom}, {kPersonAt, kAnimalAt}, "pick");
}

TEST_F(MasksFor, WithoutItsSourcesAMaskIsLeftOut) {
  EditParams edit;
  edit.elements.air = 10;
  edit.portrait.faces_light = 10;
  edit.lens_blur.amount = 50;
  edit.portrait.clothes.tops.hue = 30;

  // A map of another model version is not read; faces still count.
  put_map(scene_map(2));
  auto m = masks(edit, {kFaceOnPerson});
  EXPECT_FALSE(m.element_masks[2]);
  EXPECT_FALSE(m.portrait_masks[0]);
  EXPECT_TRUE(m.portrait_masks[1]);

  // No proxy: model masks are only resized, and no depth is estimated.
  put_map(scene_map());
  std::filesystem::remove(lx_core::pipeline::proxy_path(dir.path(), kId));
  depth_reads = 0;
  m = masks(edit);
  expect_covers(m.element_masks[2], {kSkyTop, kSkyBottom}, {kPersonAt, kAnimalAt}, "air unrefined");
  EXPECT_FALSE(m.depth_map);
  EXPECT_EQ(m.depth_focus, 0.5f);
  EXPECT_EQ(depth_reads, 0);

  // No add-ons.
  put_proxy();
  models = {};
  m = masks(edit);
  EXPECT_TRUE(m.garment_masks.empty());
  EXPECT_FALSE(m.depth_map);
  EXPECT_EQ(m.depth_focus, 0.5f);
  EXPECT_TRUE(m.element_masks[2]);
}

}  // namespace
}  // namespace quillmere_lib::state
