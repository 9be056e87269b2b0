// Mask layers with their depth bands and dials, painted masks, retouch
// spots, and the leaf dials' defaults and garment tests.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"

namespace lx_core::model {
namespace {

// Reads the same JSON by two routes, straight from the text and through a parsed value tree, and
// requires equal records, so each use below tests both readers. On failure it records the error
// and returns a default T, so the caller's own checks still run instead of dereferencing an empty
// result.
template <class T>
T read(const std::string& text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r) << text << "\n  " << (r ? "" : r.error().to_string());
  auto v = json::parse(text);
  // The value route is compared only if both parses worked; a failure of the direct route has
  // already been reported above.
  if (r && v) {
    auto rv = json::from_value<T>(*v);
    EXPECT_TRUE(rv && *rv == *r) << text;
  }
  return r ? *r : T{};
}

// Each row is a depth value as it may stand in a layer, next to the near and far it must give.
TEST(DepthSelect, EveryAcceptedFormGivesItsBand) {
  struct Case {
    std::string depth;
    // Empty where the layer must end up with no band at all, as for a depth of null.
    std::optional<DepthSelect> band;
  };
  // With both near and far given, part and shift are ignored. If either is missing and a part is
  // named, the part decides alone: the border is 50 + shift / 2, held to 0..100, foreground
  // running from 0 to it and background from it to 100. So background with shift 40 gives 70..100,
  // and foreground with shift -150 gives 50 - 75 = -25, held to 0. The near of 30 beside a
  // foreground part is dropped. With no part, a missing near reads 0 and a missing far 100. A
  // reversed 80..20 stays reversed.
  const Case cases[] = {
      {R"({"near":10,"far":90,"part":"background","shift":40})", DepthSelect{10, 90}},
      {"{}", DepthSelect{0, 100}},
      {R"({"near":20})", DepthSelect{20, 100}},
      {R"({"far":70})", DepthSelect{0, 70}},
      {R"({"near":null,"far":60,"part":null})", DepthSelect{0, 60}},
      {R"({"part":"foreground"})", DepthSelect{0, 50}},
      {R"({"part":"background","shift":40})", DepthSelect{70, 100}},
      {R"({"part":"foreground","shift":-150})", DepthSelect{0, 0}},
      {R"({"part":"background","shift":300})", DepthSelect{100, 100}},
      {R"({"near":30,"part":"foreground","shift":20})", DepthSelect{0, 60}},
      {R"({"far":40,"part":"background"})", DepthSelect{50, 100}},
      {R"({"near":80,"far":20})", DepthSelect{80, 20}},
      {R"({"near":5,"far":6,"other":[1]})", DepthSelect{5, 6}},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    // The band is tested inside a whole layer, because null must leave the optional member empty
    // and a bare DepthSelect could not show that.
    const std::string text =
        R"({"id":1,"name":"","class_ids":[],"depth":)" + c.depth + R"(,"enabled":true,"invert":false,"opacity":1,"params":{}})";
    const MaskLayer layer = read<MaskLayer>(text);
    EXPECT_EQ(layer.depth, c.band) << c.depth;
  }
}

TEST(MaskLayer, WritesAllKeysAndLeavesOutAnAbsentBand) {
  // The input has neither mask_ids nor depth and carries an unknown note; the first reads as an
  // empty list, the second as no band, and note is gone when the layer is written.
  const MaskLayer plain = read<MaskLayer>(
      R"({"id":4,"name":"Sky","class_ids":[3,65535],"enabled":false,"invert":true,"opacity":1.5,"params":{},"note":"x"})");
  EXPECT_TRUE(plain.mask_ids.empty());
  EXPECT_FALSE(plain.depth);
  EXPECT_TRUE(plain.params.is_identity());
  // The whole text is compared, so key order and number form are fixed too: a zero float is
  // written 0.0, an unset wb_temp as null, and empty lists stay as []. Only the absent depth has
  // no key.
  EXPECT_EQ(*json::to_text(plain),
            R"({"id":4,"name":"Sky","class_ids":[3,65535],"mask_ids":[],"enabled":false,"invert":true,"opacity":1.5,)"
            R"("params":{"ev":0.0,"wb_temp":null,"wb_tint":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,)"
            R"("whites":0.0,"blacks":0.0,"midtones":0.0,"curve":[],"curve_r":[],"curve_g":[],"curve_b":[],)"
            R"("clarity":0.0,"details":{"shadows":{"detail":0.0,"contrast":0.0},"midtones":{"detail":0.0,)"
            R"("contrast":0.0},"highlights":{"detail":0.0,"contrast":0.0}},"sharpen":{"amount":0.0,"radius":1.0,)"
            R"("threshold":0.0,"masking":0.0},"dehaze":0.0,"colors":[],"denoise":0.0,"saturation":0.0,)"
            R"("vibrance":0.0,"disabled":[]}})");
  MaskLayer banded = plain;
  // A near below zero is kept as it is, and -0.2f must come out as -0.2, not as the longer digits
  // of its nearest double.
  banded.depth = DepthSelect{-0.2f, 40};
  const std::string text = *json::to_text(banded);
  // The band has its fixed place between mask_ids and enabled.
  EXPECT_NE(text.find(R"("mask_ids":[],"depth":{"near":-0.2,"far":40.0},"enabled")"), std::string::npos);
  EXPECT_EQ(read<MaskLayer>(text), banded);
}

// The comparison is exact, unlike the one-hundredth tolerance that the clothes and portrait dials
// get further down.
TEST(LayerParams, IdentityOnlyWhenEveryDialIsAtItsDefault) {
  struct Case {
    const char* params;
    bool identity;
  };
  // Unknown keys such as exposure and empty nested objects leave a layer neutral, and -0.0 equals
  // 0. A wb_temp of 0 is a set value, not an unset one, so it counts as a change. The sharpen
  // radius rests at 1, which makes 0 a change as well. Lists count as soon as they hold an entry,
  // even an unknown disabled name or a switched-off color band.
  const Case cases[] = {
      {"{}", true},
      {R"({"exposure":3,"wb_temp":null,"details":{},"sharpen":{}})", true},
      {R"({"ev":-0.0})", true},
      {R"({"ev":0.5})", false},
      {R"({"wb_temp":6500})", false},
      {R"({"wb_temp":0})", false},
      {R"({"sharpen":{"radius":2}})", false},
      {R"({"sharpen":{"radius":0}})", false},
      {R"({"details":{"highlights":{"contrast":1}}})", false},
      {R"({"disabled":["nonsense"]})", false},
      {R"({"curve_b":[[0.5,0.5]]})", false},
      {R"({"colors":[{"enabled":false}]})", false},
      {R"({"denoise":1e-30})", false},
  };
  for (const Case& c : cases) {
    const LayerParams p = read<LayerParams>(c.params);
    EXPECT_EQ(p.is_identity(), c.identity) << c.params;
  }
  // JSON has no NaN, so the member is set directly. NaN equals nothing, its default included, and
  // must not pass for neutral.
  LayerParams nan;
  nan.vibrance = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan.is_identity());
}

TEST(PaintedMask, MissingListsReadEmptyAndEveryKeyIsWrittenBack) {
  // Four of the five lists are missing here and the unknown extra holds an object, which has to be
  // skipped whole.
  const PaintedMask m = read<PaintedMask>(R"({"id":3,"name":"Mask 1","strokes":[],"extra":{"a":1}})");
  EXPECT_EQ(m, (PaintedMask{3, "Mask 1", {}, {}, {}, {}, {}}));
  EXPECT_EQ(*json::to_text(m), R"({"id":3,"name":"Mask 1","regions":[],"gradients":[],"luma":[],"lassos":[],"strokes":[]})");

  // The values sit at the edges: the largest 32-bit id and 16-bit class id, a seed outside 0..1, a
  // gradient whose ends coincide, a luma band with lo above hi, and a stroke without points.
  // Reading keeps them all unchanged, so code that uses these records must cope with them.
  const PaintedMask parts = read<PaintedMask>(
      R"({"id":4294967295,"name":"","regions":[{"seed":[1.2,0.5],"class_id":65535,"erase":true}],)"
      R"("gradients":[{"from":[0,1],"to":[0,1]}],"luma":[{"lo":0.8,"hi":0.2,"feather":0}],)"
      R"("lassos":[{"points":[[0,0],[1,1]],"feather":0.004}],"strokes":[{"points":[],"radius":0.05,"feather":0.5,"erase":false}]})");
  EXPECT_EQ(parts.regions[0], (Region{{1.2f, 0.5f}, 65535, true}));
  // The gradient, the luma band and the lasso came without an erase key, which reads as false and
  // is then written out.
  EXPECT_EQ(parts.gradients[0], (Gradient{{0, 1}, {0, 1}, false}));
  EXPECT_EQ(parts.luma[0], (LumaBand{0.8f, 0.2f, 0, false}));
  EXPECT_FALSE(parts.lassos[0].erase);
  EXPECT_EQ(*json::to_text(parts),
            R"({"id":4294967295,"name":"","regions":[{"seed":[1.2,0.5],"class_id":65535,"erase":true}],)"
            R"("gradients":[{"from":[0.0,1.0],"to":[0.0,1.0],"erase":false}],)"
            R"("luma":[{"lo":0.8,"hi":0.2,"feather":0.0,"erase":false}],)"
            R"("lassos":[{"points":[[0.0,0.0],[1.0,1.0]],"feather":0.004,"erase":false}],)"
            R"("strokes":[{"points":[],"radius":0.05,"feather":0.5,"erase":false}]})");
}

TEST(Spot, MissingOffReadsFalseAndIsWritten) {
  // Here kind stands before id and an unknown tag is present; the writer puts id first and drops
  // the tag.
  const Spot s = read<Spot>(
      R"({"kind":"clone","id":9,"points":[[0.5,0.25]],"radius":0.02,"feather":0.5,"opacity":1,"source":[0.1,-0.1],"tag":[]})");
  EXPECT_EQ(s, (Spot{9, RetouchKind::Clone, {{0.5f, 0.25f}}, 0.02f, 0.5f, 1.0f, {0.1f, -0.1f}, false}));
  const std::string text = *json::to_text(s);
  EXPECT_EQ(text,
            R"({"id":9,"kind":"clone","points":[[0.5,0.25]],"radius":0.02,"feather":0.5,"opacity":1.0,)"
            R"("source":[0.1,-0.1],"off":false})");
  // Writing what was just read must give the same text again, so saving a spot twice changes
  // nothing.
  EXPECT_EQ(*json::to_text(read<Spot>(text)), text);
}

TEST(ColorRange, EmptyBandTakesEveryDefault) {
  // Not every default is zero: range rests at 30, tone at 50, and tone_range and opacity at 100. A
  // band with all members zeroed is therefore not a default one.
  EXPECT_EQ(read<ColorRange>("{}"), (ColorRange{ColorTarget::Hue, 0, 30, 0, 0, 0, 50, 0, 100, true, 100}));
  EXPECT_EQ(*json::to_text(ColorRange{}),
            R"({"target":"hue","hue":0.0,"range":30.0,"hue_shift":0.0,"saturation":0.0,"brightness":0.0,)"
            R"("tone":50.0,"falloff":0.0,"tone_range":100.0,"enabled":true,"opacity":100.0})");
  // The reader neither wraps 420 to 60 nor clamps it to 360.
  EXPECT_EQ(read<ColorRange>(R"({"hue":420})").hue, 420.0f);
}

TEST(Clothes, GarmentAtRestOnlyStrictlyBelowOneHundredth) {
  struct Case {
    const char* clothes;
    std::vector<Garment> active;
  };
  // A dial is at rest while its absolute value is below 0.01: 0.0099 rests, while 0.01 and -0.01
  // are active. The result follows the order of the garment kinds, not of the JSON, so jackets
  // written before tops still come second. A touch_up reference alone activates nothing.
  const Case cases[] = {
      {"{}", {}},
      {R"({"tops":{"hue":0.0099}})", {}},
      {R"({"tops":{"hue":0.01}})", {Garment::Tops}},
      {R"({"robes":{"brightness":-0.01}})", {Garment::Robes}},
      {R"({"shoes":{"creases":-0.02}})", {Garment::Shoes}},
      {R"({"hats":{"creases":30}})", {Garment::Hats}},
      {R"({"jackets":{"brightness":20},"tops":{"hue":5}})", {Garment::Tops, Garment::Jackets}},
      {R"({"bags":{"touch_up":3}})", {}},
  };
  for (const Case& c : cases) {
    const Clothes clothes = read<Clothes>(c.clothes);
    EXPECT_EQ(clothes.active(), c.active) << c.clothes;
    // The two answers must agree: clothes are neutral exactly when no garment is active.
    EXPECT_EQ(clothes.is_identity(), c.active.empty()) << c.clothes;
  }
  // NaN counts as active. A test for "at least 0.01" would miss it, since every ordered comparison
  // with NaN is false.
  Clothes nan;
  nan.dresses.creases = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan.is_identity());
  EXPECT_EQ(nan.active(), std::vector<Garment>{Garment::Dresses});
}

// A record is at rest while every number of it, and of the records it
// holds, is; switches and mask references play no part. The engine's gates
// skip the portrait and animal steps by it.
TEST(Dials, ARecordIsAtRestOnlyWhileEveryNumberInItIs) {
  struct Case {
    const char* portrait;
    bool rest;
  };
  // The limit is again 0.01 in either direction, and the check reaches down through clothes into a
  // single garment: a hue of -3 on the hats is enough to wake the whole portrait.
  const Case cases[] = {
      {"{}", true},
      {R"({"skin_light":-0.0099,"faces_eyes":0.009})", true},
      {R"({"faces_blemish":0.01})", false},
      {R"({"clothes":{"hats":{"hue":-3}}})", false},
      {R"({"clothes":{"bags":{"touch_up":3}}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(all_at_rest(read<Portrait>(c.portrait)), c.rest) << c.portrait;
  // The mask_id of 4 is no dial, and 0.001 lies below the limit.
  EXPECT_TRUE(all_at_rest(read<Animals>(R"({"mask_id":4,"light":0.001})")));
  EXPECT_FALSE(all_at_rest(read<Animals>(R"({"texture":0.5})")));
  Animals nan;
  nan.detail = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(all_at_rest(nan));
}

// A clamp reads its bounds from the member's row, of the record that
// declares it or inherits it; a row without a slider gives none.
TEST(Dials, ASliderIsReadFromTheRowOfItsMember) {
  // As a static_assert this also requires the lookup to work at compile time.
  static_assert(slider_of<EditParams>(&EditParams::ev).min == -3.0f);
  EXPECT_EQ(slider_of<EditParams>(&EditParams::shadows).max, 100.0f);  // shared with the layers
  EXPECT_EQ(slider_of<EditParams>(&EditParams::camera_look).min, 0.0f);
  EXPECT_EQ(slider_of<Sharpen>(&Sharpen::radius).step, 0.1f);
  EXPECT_FALSE(slider_of<LayerParams>(&LayerParams::shadows).has());  // a layer's sum is held to the edit's
  EXPECT_FALSE(slider_of<EditParams>(&EditParams::rotate90).has());
}

TEST(Garment, NumbersNamesAndKeysAgree) {
  // Garment numbers run from 1 to 9; 0 and 10 are the nearest values outside and must give
  // nothing.
  EXPECT_FALSE(garment_from_number(0));
  EXPECT_FALSE(garment_from_number(10));
  // Listed in number order, so number n belongs to keys[n - 1].
  const char* const keys[] = {"tops", "jackets", "bottoms", "dresses", "scarves", "shoes", "bags", "hats", "robes"};
  for (unsigned n = 1; n <= 9; ++n) {
    const auto g = garment_from_number(n);
    // Has to stop the test here, as the lines below dereference g.
    ASSERT_TRUE(g);
    EXPECT_EQ(garment_number(*g), n);
    EXPECT_EQ(json::enum_name(*g), keys[n - 1]);
    // The n-th key of Clothes holds the n-th kind.
    Clothes c;
    // Setting hue through of() must show up under the key of the same kind. The search text
    // expects hue as the garment's first key, so moving that member would break it.
    c.of(*g).hue = 90;
    const std::string text = *json::to_text(c);
    EXPECT_NE(text.find(std::string("\"") + keys[n - 1] + R"(":{"hue":90.0)"), std::string::npos) << text;
  }
  EXPECT_EQ(display_name(Garment::Hats), "Hats");
  EXPECT_EQ(page_label(Garment::Hats), "Hats & belts");
}

}  // namespace
}  // namespace lx_core::model
