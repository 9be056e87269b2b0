/*
 * Pins down the JSON form of an edit record: which texts read, which are refused and with what
 * message, and the exact text that is written. Most reading goes through read_all_roads, which
 * sends one text down three ways of reading and demands the same outcome from each. Small texts
 * are built by with, which puts the members under test behind a fixed set of required ones.
 * Generated records then go out and back in, and the last tests cover copying, the stored edit
 * that wraps the parameters, and the logging of stored text that fails to read.
 */
#include "lx_core/model/edit.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "model_fixtures.hpp"

namespace lx_core::model {
namespace {

// These six members are enough for a record to read as a neutral edit. They stand without braces
// so that more members can follow.
constexpr std::string_view kRequired = R"("ev":0,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"vibrance":0)";

// The extra members come after the required ones, so an extra "ev" is the second of its name and
// tests the check for duplicates. An empty extra adds no comma, which would make the text invalid
// JSON.
std::string with(std::string_view extra) {
  std::string s = "{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Reads on every road and checks that they agree, on the record or on the
// error's message.
std::expected<EditParams, json::JsonError> read_all_roads(const std::string& text) {
  // The first road reads straight from the text; the other two start from a parsed value, one
  // through from_json_value and one through read_json.
  auto from_text = EditParams::from_json(text);
  auto parsed = json::parse(text);
  // Text that is not JSON has no value to give to the other two roads, so the only thing left to
  // check is that the first one fails too.
  if (!parsed) {
    EXPECT_FALSE(from_text) << text;
    return from_text;
  }
  auto from_value = EditParams::from_json_value(*parsed);
  auto member = EditParams::read_json(*parsed);
  // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which a
  // function with a result does not allow.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  EXPECT_EQ(from_text.has_value(), member.has_value()) << text;
  // When the roads disagree neither branch runs: the checks above have already recorded the
  // failure, and taking the value of a failed read, or the error of a good one, would be
  // undefined.
  if (from_text && from_value && member) {
    EXPECT_EQ(*from_text, *from_value) << text;
    EXPECT_EQ(*from_text, *member) << text;
  } else if (!from_text && !from_value && !member) {
    EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    EXPECT_EQ(from_text.error().message, member.error().message) << text;
  }
  return from_text;
}

TEST(EditParams, NeutralEditWritesAllMembersInTableOrder) {
  auto e = read_all_roads(with(""));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(*e, EditParams{});
  // The whole text is compared, so adding, renaming or moving a member fails here. Not every
  // default is zero: the vignette has size 15 and feather 60, and the sharpening radius is 1.
  // Floats are written with a decimal point even though the input said 0, and an absent optional
  // is written as null, not left out.
  EXPECT_EQ(*e->serialize(),
            R"({"ev":0.0,"wb_temp":null,"wb_tint":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,)"
            R"("blacks":0.0,"midtones":0.0,"curve":[],"curve_r":[],"curve_g":[],"curve_b":[],"camera_look":0.0,)"
            R"("lens_auto":0.0,"camera_look_smooth":0.0,"denoise":0.0,"denoise_method":"wavelet","denoise_detail":0.0,)"
            R"("vignette":{"amount":0.0,"size":15.0,"feather":60.0},"lens":{"distortion":0.0,"ca_red":0.0,"ca_blue":0.0},)"
            R"("colors":[],"clarity":0.0,"details":{"shadows":{"detail":0.0,"contrast":0.0},)"
            R"("midtones":{"detail":0.0,"contrast":0.0},"highlights":{"detail":0.0,"contrast":0.0}},)"
            R"("portrait":{"skin_smooth":0.0,"skin_even":0.0,"skin_light":0.0,"feature_detail":0.0,"faces_smooth":0.0,)"
            R"("faces_even":0.0,"faces_light":0.0,"faces_detail":0.0,"faces_eyes":0.0,"faces_blemish":0.0,"clothes":{)"
            R"("tops":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("jackets":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("bottoms":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("dresses":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("scarves":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("shoes":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("bags":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("hats":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null},)"
            R"("robes":{"hue":0.0,"brightness":0.0,"creases":0.0,"touch_up":null}}},)"
            R"("animals":{"light":0.0,"detail":0.0,"texture":0.0,"mask_id":null},)"
            R"("elements":{"water":0.0,"earth":0.0,"air":0.0},"retouch":[],"remove_mode":"auto",)"
            R"("sharpen":{"amount":0.0,"radius":1.0,"threshold":0.0,"masking":0.0},"dehaze":0.0,)"
            R"("lens_blur":{"amount":0.0,"focus":0.0},"layers":[],"painted":[],"saturation":0.0,"vibrance":0.0,)"
            R"("rotate90":0,"flip_h":false,"flip_v":false,"crop":null,"disabled":[]})");
}

// The text is an owned string because most cases build it with with(); the error can be a view
// because it points at a literal.
struct Refusal {
  std::string text;
  std::string_view error;  // a part of the reader's message
};

// The numbers sit just outside their types: 256 is one above the largest u8, 4294967296 is 2^32
// and one above the largest u32, 70000 exceeds the 65535 of a u16, and 1e39 exceeds the largest
// float, about 3.4e38. An integer member also refuses 1.0 and 1e0, although their value is whole.
TEST(EditParams, ReaderRefusesEveryMalformedForm) {
  // This text has seven members, more than the six that are needed, so a reader that counted
  // members instead of checking each required one would let it pass.
  const std::string all_but_vibrance =
      R"({"ev":0,"wb_tint":0,"contrast":0,"curve":[],"saturation":0,"highlights":0,"crop":null})";
  // When several members are missing, the message names the first in table order, not in the order
  // of the text: with both wb_tint and contrast absent it says wb_tint. Null is refused for a
  // member that merely has a default, such as highlights, and is accepted only where the member is
  // optional. The names face_light and skin_light fill the same member, so giving both is a
  // duplicate in either order.
  const Refusal cases[] = {
      {"{}", "missing field `ev`"},
      {R"({"vibrance":0,"saturation":0,"curve":[],"contrast":0,"wb_tint":0})", "missing field `ev`"},
      {R"({"ev":0,"vibrance":0,"saturation":0,"curve":[]})", "missing field `wb_tint`"},
      {all_but_vibrance, "missing field `vibrance`"},
      {"[]", "invalid type: sequence, expected struct EditParams"},
      {"null", "invalid type: null"},
      {with(R"("ev":1)"), "duplicate field `ev`"},
      {with(R"("highlights":null)"), "invalid type: null, expected f32"},
      {with(R"("highlights":"1")"), "invalid type: string"},
      {with(R"("highlights":true)"), "invalid type: boolean"},
      {with(R"("highlights":1e39)"), "finite f32"},
      {with(R"("wb_temp":-1e300)"), "finite f32"},
      {with(R"("curve_r":null)"), "invalid type: null"},
      {with(R"("portrait":null)"), "invalid type: null, expected struct Portrait"},
      {with(R"("vignette":[])"), "expected struct Vignette"},
      {with(R"("rotate90":256)"), "u8"},
      {with(R"("rotate90":-1)"), "u8"},
      {with(R"("rotate90":1.5)"), "u8"},
      {with(R"("rotate90":1.0)"), "u8"},
      {with(R"("rotate90":1e0)"), "u8"},
      {with(R"("flip_h":0)"), "expected a boolean"},
      {with(R"("curve_g":[[0.5]])"), "invalid length 1"},
      {with(R"("curve_g":[[0.5,0.5,0.5]])"), "invalid length 3"},
      {with(R"("curve_g":[[0.5,null]])"), "invalid type: null"},
      {with(R"("disabled":[1])"), "expected a string"},
      {with(R"("denoise_method":null)"), "invalid type: null"},
      {with(R"("denoise_method":1)"), "invalid type: integer"},
      {with(R"("remove_mode":"Auto")"), "unknown variant `Auto`, expected one of `auto`, `patches`, `ai`"},
      {with(R"("remove_mode":"inpaint")"), "unknown variant `inpaint`"},
      {with(R"("crop":{"x":0,"y":0,"w":1,"h":1})"), "missing field `angle_deg`"},
      {with(R"("crop":{"y":0,"w":1,"h":1})"), "missing field `x`"},
      {with(R"("crop":{"x":0,"x":0,"y":0,"w":1,"h":1,"angle_deg":0})"), "duplicate field `x`"},
      {with(R"("crop":[0,0,1,1,0])"), "expected struct Crop"},
      {with(R"("colors":[{"target":"Hue"}])"), "unknown variant `Hue`, expected `hue` or `neutrals`"},
      {with(R"("colors":[{"enabled":1}])"), "expected a boolean"},
      {with(R"("colors":[{"opacity":null}])"), "invalid type: null"},
      {with(R"("colors":[{"hue":1,"hue":2}])"), "duplicate field `hue`"},
      {with(R"("colors":null)"), "invalid type: null"},
      {with(R"("colors":[3])"), "expected struct ColorRange"},
      {with(R"("details":{"midtones":null})"), "expected struct TonalBand"},
      {with(R"("sharpen":{"radius":"1"})"), "invalid type: string"},
      {with(R"("portrait":{"face_light":1,"skin_light":2})"), "duplicate field `skin_light`"},
      {with(R"("portrait":{"skin_light":2,"face_light":1})"), "duplicate field `skin_light`"},
      {with(R"("portrait":{"clothes":null})"), "expected struct Clothes"},
      {with(R"("portrait":{"clothes":{"hats":5}})"), "expected struct GarmentEdit"},
      {with(R"("portrait":{"clothes":{"tops":{"touch_up":3.0}}})"), "u32"},
      {with(R"("portrait":{"clothes":{"tops":{"touch_up":-1}}})"), "u32"},
      {with(R"("portrait":{"clothes":{"tops":{"touch_up":4294967296}}})"), "u32"},
      {with(R"("portrait":{"clothes":{"tops":{"touch_up":"3"}}})"), "u32"},
      {with(R"("animals":{"mask_id":true})"), "u32"},
      {with(R"("animals":"none")"), "expected struct Animals"},
      {with(R"("retouch":[{"id":1,"kind":"Heal","points":[],"radius":0.1,"feather":0,"opacity":1,"source":[0,0]}])"),
       "unknown variant `Heal`"},
      {with(R"("retouch":[{"id":1,"kind":"heal","points":[],"radius":0.1,"feather":0,"opacity":1}])"),
       "missing field `source`"},
      {with(R"("retouch":[{"points":[],"radius":0.1,"feather":0,"opacity":1,"source":[0,0]}])"),
       "missing field `id`"},
      {with(R"("retouch":[{"id":-1,"kind":"heal","points":[],"radius":0.1,"feather":0,"opacity":1,"source":[0,0]}])"),
       "u32"},
      {with(R"("retouch":[{"id":1.5,"kind":"heal","points":[],"radius":0.1,"feather":0,"opacity":1,"source":[0,0]}])"),
       "u32"},
      {with(R"("retouch":[{"id":1,"kind":"heal","points":[],"radius":0.1,"feather":0,"opacity":1,"source":[0,0],"off":null}])"),
       "invalid type: null"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"mask_ids":null,"enabled":true,"invert":false,"opacity":1,"params":{}}])"),
       "invalid type: null"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[70000],"enabled":true,"invert":false,"opacity":1,"params":{}}])"),
       "u16"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"enabled":true,"invert":false,"opacity":1}])"),
       "missing field `params`"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"enabled":true,"invert":false,"opacity":1,"params":null}])"),
       "expected struct LayerParams"},
      {with(R"("layers":[{"name":"a","enabled":true}])"), "missing field `id`"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"depth":{"shift":null},"enabled":true,"invert":false,"opacity":1,"params":{}}])"),
       "invalid type: null"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"depth":{"part":"middle"},"enabled":true,"invert":false,"opacity":1,"params":{}}])"),
       "unknown variant `middle`, expected `foreground` or `background`"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"enabled":true,"invert":false,"opacity":1,"params":{"ev":null}}])"),
       "invalid type: null"},
      {with(R"("layers":[{"id":1,"name":"a","class_ids":[],"enabled":true,"invert":false,"opacity":1,"params":{"sharpen":null}}])"),
       "expected struct Sharpen"},
      {with(R"("layers":[{"id":1,"id":1,"name":"a","class_ids":[],"enabled":true,"invert":false,"opacity":1,"params":{}}])"),
       "duplicate field `id`"},
      {with(R"("painted":[{"id":1,"name":"m","strokes":[{"points":[],"radius":0.1,"feather":0.5}]}])"),
       "missing field `erase`"},
      {with(R"("painted":[{"id":1,"name":"m","regions":[{"seed":[0.5,0.5],"class_id":4}],"strokes":[]}])"),
       "missing field `erase`"},
      {with(R"("painted":[{"id":1,"name":"m","regions":[{"seed":[0.5,0.5],"class_id":-1,"erase":false}],"strokes":[]}])"),
       "u16"},
      {with(R"("painted":[{"id":1,"name":"m","regions":null,"strokes":[]}])"), "invalid type: null"},
      {with(R"("painted":[{"id":4294967296,"name":"m","strokes":[]}])"), "u32"},
      {with(R"("painted":[{"id":1,"name":"m"}])"), "missing field `strokes`"},
      {with(R"("painted":[{"id":1,"name":"m","lassos":[{"points":[[0,0,0]],"feather":0}],"strokes":[]}])"),
       "invalid length 3"},
      {with(R"("painted":[{"id":1,"name":"m","luma":[{"lo":0,"hi":1}],"strokes":[]}])"), "missing field `feather`"},
      {with(R"("painted":[{"id":1,"name":"m","gradients":[{"from":[0,0],"to":[1,1],"erase":null}],"strokes":[]}])"),
       "invalid type: null"},
  };
  for (const Refusal& c : cases) {
    auto e = read_all_roads(c.text);
    // This has to stop the test, since asking a successful result for its error is undefined.
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().message.find(c.error), std::string::npos) << c.text << "\n  gave: " << e.error().message;
  }
}

// Covers the lenient side of the reader: optionals given as null, unknown keys of different
// shapes, nested records given in part, and a second name for one member.
TEST(EditParams, AbsentOptionalsAcceptNullAndUnknownKeysAreDropped) {
  auto e = read_all_roads(std::string(R"({"ev":0,"wb_tint":0,"contrast":0,"saturation":0,"vibrance":0,)") +
      R"("wb_temp":null,"crop":null,"future":{"a":[1,{"b":null}]},"later":[1,2],"x":null,)"
      R"("vignette":{"amount":-30,"label":"v"},"details":{"midtones":{"detail":20}},"rotate90":4,)"
      R"("colors":[{"target":"neutrals","hue":30,"saturation":40,"label":"split"},{"hue":200}],)"
      R"("portrait":{"face_light":12,"clothes":{"tops":{"touch_up":null},"hats":{"creases":30}}},)"
      R"("animals":{"mask_id":4294967295},"curve":[[0.75,0.8],[0.25,0.2]]})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_FALSE(e->wb_temp);
  EXPECT_FALSE(e->crop);
  EXPECT_EQ(e->vignette, (Vignette{-30.0f, 15.0f, 60.0f}));
  // Giving only the midtones' detail leaves their contrast and the other two bands at their
  // defaults; a partial record is filled up, not refused.
  EXPECT_EQ(e->details, (Details{{0, 0}, {20, 0}, {0, 0}}));
  // The count of quarter turns is kept as stored: 4 does not become 0 on reading.
  EXPECT_EQ(e->rotate90, 4);
  ASSERT_EQ(e->colors.size(), 2u);
  // The text gives the target, a hue of 30 and a saturation of 40. The other values here are
  // defaults, so changing a default for colour ranges fails this line.
  EXPECT_EQ(e->colors[0], (ColorRange{ColorTarget::Neutrals, 30, 30, 0, 40, 0, 50, 0, 100, true, 100}));
  EXPECT_EQ(e->colors[1].hue, 200.0f);
  // The value came in as "face_light". It is written again as "skin_light", so a record changes to
  // that name once it is saved.
  EXPECT_EQ(e->portrait.skin_light, 12.0f);
  EXPECT_EQ(e->portrait.clothes.hats.creases, 30.0f);
  EXPECT_EQ(e->animals.mask_id, 4294967295u);
  // Curve points stay in the order stored.
  EXPECT_EQ(e->curve, (std::vector<Point>{{0.75f, 0.8f}, {0.25f, 0.2f}}));

  const std::string text = *e->serialize();
  // The key x is looked for with its quotes, because the bare letter also occurs in "texture". The
  // crop is null here, so its own x is not in the text.
  for (std::string_view gone : {"future", "later", "\"x\"", "label", "face_light"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find(R"("skin_light":12.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("curve":[[0.75,0.8],[0.25,0.2]])"), std::string::npos);
}

// An unknown denoise method is forgiven, unlike an unknown remove_mode, which fails the whole
// record. A null or a number in its place is still refused.
TEST(EditParams, UnknownDenoiseMethodFallsBackToWaveletWithOneWarning) {
  log::ScopedCapture cap;
  // This reads by one road on purpose: read_all_roads would read the text three times, and the
  // count of log entries below could no longer show one warning per read. The quote inside the
  // name checks that the name is logged in escaped form.
  auto e = EditParams::from_json(with(R"("denoise_method":"Wav\"elet")"));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->denoise_method, DenoiseMethod::Wavelet);
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model",
                            R"(denoise method "Wav\"elet" is not one this build knows; using the wavelet pass)"));
  EXPECT_EQ(cap->entries().size(), 1u);
  // The fallback is what gets written, so the unknown name does not survive reading and saving.
  EXPECT_NE(e->serialize()->find(R"("denoise_method":"wavelet")"), std::string::npos);

  auto yond = EditParams::from_json(with(R"("denoise_method":"yond")"));
  ASSERT_TRUE(yond);
  EXPECT_EQ(yond->denoise_method, DenoiseMethod::Yond);
  // The count is still 1, so a known method adds no warning.
  EXPECT_EQ(cap->entries().size(), 1u);
}

// JSON has no form for NaN or infinity, so writing has to fail as a whole. The bad number is tried
// in a plain member, deep inside a layer's colour range and in an optional, since an error at any
// of these depths must reach the caller.
TEST(EditParams, NumberThatIsNotFiniteIsNeverWritten) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float v : bad) {
    EditParams ev;
    ev.ev = v;
    EXPECT_FALSE(ev.serialize()) << v;
    EditParams deep;
    deep.layers.push_back(MaskLayer{});
    deep.layers[0].params.colors.push_back(ColorRange{});
    deep.layers[0].params.colors[0].tone = v;
    EXPECT_FALSE(deep.serialize()) << v;
    EditParams temp;
    temp.wb_temp = v;
    EXPECT_FALSE(temp.serialize()) << v;
  }
}

TEST(EditParams, SeededRecordsWriteReadWriteByteForByte) {
  // The seed is a constant, and the generator lives outside the loop so that it moves on from one
  // record to the next.
  testing::RecordGen gen(20240611);
  for (int i = 0; i < 300; ++i) {
    const EditParams e = gen.edit();
    auto text = e.serialize();
    ASSERT_TRUE(text) << text.error().to_string();
    auto back = read_all_roads(*text);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << *text;
    // Equality after reading needs floats written with enough digits to come back as the same
    // float.
    EXPECT_EQ(*back, e) << *text;
    // Comparing the text as well catches what == cannot see: 0.0 and -0.0 are equal as floats but
    // are written differently.
    EXPECT_EQ(*back->serialize(), *text);
    // The value road agrees byte for byte too.
    auto value = json::to_value(e);
    ASSERT_TRUE(value);
    // This goes from record to value, back to a record and then to text, so a member that the
    // value road drops or rounds shows up as a difference.
    EXPECT_EQ(*json::to_text(*EditParams::from_json_value(*value)), *text);
  }
}

// Each change touches a vector at a different depth of the clone; storage shared at one of these
// places would show in the original. The test needs busy_edit to fill the layers, painted masks,
// strokes and retouch spots that are indexed here, and to give the same record on each call.
TEST(EditParams, CopyIsDeep) {
  EditParams a = testing::busy_edit();
  EditParams b = a.clone();
  b.curve.push_back({0.9f, 0.9f});
  b.layers[0].params.curve.push_back({0.1f, 0.2f});
  b.painted[0].strokes[0].points.push_back({0.3f, 0.3f});
  b.retouch[0].points.clear();
  b.disabled.push_back("exposure");
  EXPECT_EQ(a, testing::busy_edit());
}

TEST(Edit, StoredEditReadsAndWritesItsFourMembers) {
  Edit edit{42, testing::busy_edit(), EditSource::Propagated, 7};
  auto text = json::to_text(edit);
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(text->rfind(R"({"photo_id":42,"params":{"ev":2.0,)", 0), 0u);
  EXPECT_NE(text->find(R"(},"source":"propagated","source_key_photo_id":7})"), std::string::npos);
  auto back = json::from_text<Edit>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, edit);

  const std::string params = with("");
  // The source stands before the parameters here, so the members may come in another order than
  // they are written in. The missing source_key_photo_id reads as no value, and a negative photo
  // id is accepted.
  auto user = json::from_text<Edit>(R"({"photo_id":-3,"source":"user","params":)" + params + "}");
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(user->photo_id, -3);
  EXPECT_EQ(user->source, EditSource::User);
  EXPECT_FALSE(user->source_key_photo_id);

  // The source is matched with its case, so "User" is refused. An error inside the parameters
  // comes out as the same message that EditParams gives alone, as the case with empty params
  // shows.
  const Refusal cases[] = {
      {R"({"photo_id":1,"params":)" + params + R"(,"source":"User"})", "unknown variant `User`"},
      {R"({"photo_id":1,"params":)" + params + R"(,"source":0})", "invalid type: integer"},
      {R"({"photo_id":1,"params":)" + params + "}", "missing field `source`"},
      {R"({"params":)" + params + R"(,"source":"user"})", "missing field `photo_id`"},
      {R"({"photo_id":1,"params":{},"source":"user"})", "missing field `ev`"},
      {R"({"photo_id":1.0,"params":)" + params + R"(,"source":"user"})", "i64"},
  };
  for (const Refusal& c : cases) {
    auto e = json::from_text<Edit>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().message.find(c.error), std::string::npos) << c.text << "\n  gave: " << e.error().message;
  }
  EXPECT_EQ(edit_source_from_stored(1), EditSource::Propagated);
  EXPECT_EQ(edit_source_from_stored(0), EditSource::User);
  // A stored number that is not known, such as 7, falls back to User, while an unknown source in
  // JSON text is an error.
  EXPECT_EQ(edit_source_from_stored(7), EditSource::User);
}

TEST(EditParams, StoredTextThatFailsToReadIsLoggedWithThePhotoId) {
  log::ScopedCapture cap;
  // The text lacks more than one required member, and the log names the first of them, wb_tint.
  // The caller gets an empty result; the reason is found in the log alone.
  EXPECT_FALSE(read_stored<EditParams>(77, "params_json", R"({"ev":0})"));
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", "photo 77"));
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", "missing field `wb_tint`"));
  auto ok = read_stored<EditParams>(77, "params_json", with(""));
  EXPECT_TRUE(ok);
  // One entry in total means that the photo id and the reason stand in the same warning, and that
  // the successful read logged nothing.
  EXPECT_EQ(cap->entries().size(), 1u);
}

}  // namespace
}  // namespace lx_core::model
