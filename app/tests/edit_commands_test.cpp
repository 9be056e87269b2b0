/*
 * Sends the edit commands to a real Dispatcher as JSON text and checks both the reply and what is
 * left in the catalog. The EditCommands tests run over Editing, whose catalog is also used
 * directly, to plant a record before a command and to read it back afterwards without trusting
 * another command's reply. The LookOnto tests need no library: look and own edit go in as
 * arguments and the combined edit comes back as the reply. Expected texts are built with the same
 * serializer as the arguments, so a comparison covers the whole parameter set.
 */
#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "culling_fixture.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::model::Edit;
using lx_core::model::EditParams;
using lx_core::model::EditSource;

// A library of two photographs and the real dispatcher over it.
struct Editing : testing::StateFixture {
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  std::int64_t a = 0, b = 0;

  // The state must be handed to the dispatcher before a test sends its first command. The two
  // photographs are catalog rows only: no file is created at their paths, so these tests must not
  // depend on reading pixels.
  Editing() {
    dispatcher.manage(state);
    auto catalog = state->catalog();
    a = catalog->upsert_photo("card/a", std::nullopt, fs::path("/card/a.jpg")).value().id;
    b = catalog->upsert_photo("card/b", std::nullopt, fs::path("/card/b.jpg")).value().id;
  }
  // A failure comes back as text too, starting with "<failure: ", so one string comparison tells
  // success from error. A command with nothing to return answers "null".
  std::string text(std::string_view name, const std::string& args) {
    return testing::reply_text(dispatcher, name, args);
  }
  // An empty optional means that no edit is stored. A failing catalog read throws from value()
  // instead, so it cannot pass for a missing edit.
  std::optional<Edit> stored(std::int64_t id) { return state->catalog()->get_edit(id).value(); }
};

std::string params_text(const EditParams& p) { return p.serialize().value(); }

// 0.3f has no exact binary form, so tests that compare this edit after a trip through JSON also
// need floats to come back unchanged.
EditParams sample_params() {
  EditParams p;
  p.ev = 0.5f;
  p.contrast = 12.0f;
  p.rotate90 = 1;
  p.curve = {{0.25f, 0.3f}};
  return p;
}

TEST(EditCommands, ReadsWritesAndDeletesTheStoredEdit) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  // Nothing stored, and an id naming no photograph: null, not an error.
  EXPECT_EQ(lib.text("get_edit", fmt::format(R"({{"photoId":{}}})", lib.a)), "null");
  // This text does not pass through fmt::format, so its braces are single; in the formatted ones
  // each literal brace is doubled.
  EXPECT_EQ(lib.text("get_edit", R"({"photoId":987654})"), "null");

  const EditParams p = sample_params();
  EXPECT_EQ(lib.text("set_edit", fmt::format(R"({{"photoId":{},"params":{}}})", lib.a, params_text(p))), "null");
  // The request spells the key photoId, the record photo_id. The request named no source, so
  // "user" is what the command itself put there, and the unset key photograph is written out as
  // null.
  EXPECT_EQ(lib.text("get_edit", fmt::format(R"({{"photoId":{}}})", lib.a)),
            fmt::format(R"({{"photo_id":{},"params":{},"source":"user","source_key_photo_id":null}})", lib.a,
                        params_text(p)));

  EXPECT_EQ(lib.text("delete_edit", fmt::format(R"({{"photoId":{}}})", lib.a)), "null");
  EXPECT_FALSE(lib.stored(lib.a));
  // Deleting again, with nothing stored, succeeds.
  EXPECT_EQ(lib.text("delete_edit", fmt::format(R"({{"photoId":{}}})", lib.a)), "null");
}

TEST(EditCommands, AHandChangeTakesAPropagatedEditOver) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  // Planted through the catalog because the set_edit command stores its edit as the user's own and
  // could not produce a propagated one.
  ASSERT_TRUE(lib.state->catalog()->set_edit(Edit{lib.b, sample_params(), EditSource::Propagated, lib.a}));
  EditParams changed = sample_params();
  changed.ev = -1.0f;
  EXPECT_EQ(lib.text("set_edit", fmt::format(R"({{"photoId":{},"params":{}}})", lib.b, params_text(changed))), "null");
  // Comparing the whole record shows that the link to photograph a is dropped together with the
  // propagated source, not just that ev went from 0.5 to -1.
  EXPECT_EQ(lib.stored(lib.b), (Edit{lib.b, changed, EditSource::User, std::nullopt}));
}

TEST(EditCommands, SetEditReadsParamsLeniently) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  // Only six keys are required; the rest default and unknown keys are skipped.
  EXPECT_EQ(lib.text("set_edit", fmt::format(R"({{"photoId":{},"params":{{"ev":1,"wb_tint":0,"contrast":0,)"
                                             R"("curve":[],"saturation":0,"vibrance":3,"later_dial":7}}}})",
                                             lib.a)),
            "null");
  // Starts from the defaults, so the zeros and the empty curve that were sent must equal them and
  // later_dial must leave no trace. The JSON integers 1 and 3 have to read as floats.
  EditParams want;
  want.ev = 1.0f;
  want.vibrance = 3.0f;
  EXPECT_EQ(lib.stored(lib.a)->params, want);
}

TEST(EditCommands, RestoreEditPutsARecordBackExactly) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  const std::string p = params_text(sample_params());
  struct Case {
    std::string what;
    std::string edit;  // the "edit" argument's text, or "" for none
    std::optional<Edit> want;
  };
  // The second case names photograph a inside the record while the command says b, and leaves out
  // source_key_photo_id, which must then read as none. The array form gives the values in the
  // order photo id, params, source, key photo.
  const Case cases[] = {
      {"a propagated record keeps its source and key photo",
       fmt::format(R"({{"photo_id":{},"params":{},"source":"propagated","source_key_photo_id":{}}})", lib.b, p,
                   lib.a),
       Edit{lib.b, sample_params(), EditSource::Propagated, lib.a}},
      {"a record of another photograph is stored under photoId",
       fmt::format(R"({{"photo_id":{},"params":{},"source":"user"}})", lib.a, p),
       Edit{lib.b, sample_params(), EditSource::User, std::nullopt}},
      {"the four values as an array", fmt::format(R"([{},{},"propagated",{}])", lib.b, p, lib.a),
       Edit{lib.b, sample_params(), EditSource::Propagated, lib.a}},
      {"null deletes", "null", std::nullopt},
      {"absent deletes", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a stored default edit. Without this the last case would find the
    // record already deleted by the one before it and would pass without deleting anything.
    ASSERT_TRUE(lib.state->catalog()->set_edit(Edit{lib.b, EditParams{}, EditSource::User, std::nullopt}));
    // An empty text leaves the "edit" key out altogether, which is a different request from the
    // explicit null of the case before.
    const std::string args = c.edit.empty() ? fmt::format(R"({{"photoId":{}}})", lib.b)
                                            : fmt::format(R"({{"photoId":{},"edit":{}}})", lib.b, c.edit);
    EXPECT_EQ(lib.text("restore_edit", args), "null") << c.what;
    EXPECT_EQ(lib.stored(lib.b), c.want) << c.what;
  }
}

TEST(EditCommands, UnreadableArgumentsWriteNothing) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  const Edit kept{lib.a, sample_params(), EditSource::User, std::nullopt};
  ASSERT_TRUE(lib.state->catalog()->set_edit(kept));
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;
  };
  // Apart from the third, each case has a single fault. The third also sends params without its
  // required keys, yet the error must name photoId. The "hand" case carries complete params so
  // that only the source can be refused.
  const Case cases[] = {
      {"set_edit", fmt::format(R"({{"photoId":{},"params":{{"wb_tint":0}}}})", lib.a),
       "invalid args `params` for command `set_edit`: missing field `ev`"},
      {"set_edit", fmt::format(R"({{"photoId":{}}})", lib.a),
       "invalid args `params` for command `set_edit`: command set_edit missing required key params"},
      {"set_edit", R"({"photoId":"one","params":{}})",
       "invalid args `photoId` for command `set_edit`: invalid type: string \"one\", expected i64"},
      {"restore_edit", fmt::format(R"({{"photoId":{},"edit":{{"photo_id":1,"source":"user"}}}})", lib.a),
       "invalid args `edit` for command `restore_edit`: missing field `params`"},
      {"restore_edit", fmt::format(R"({{"photoId":{},"edit":{{"photo_id":1,"params":{},"source":"hand"}}}})", lib.a,
                                   params_text(EditParams{})),
       "invalid args `edit` for command `restore_edit`: unknown variant `hand`, expected `user` or `propagated`"},
      {"get_edit", "{}", "invalid args `photoId` for command `get_edit`: command get_edit missing required key photoId"},
  };
  for (const Case& c : cases) {
    const std::string got = lib.text(c.name, c.args);
    // Only the start is compared, which leaves open whatever follows the message in the reply.
    EXPECT_TRUE(got.starts_with("<failure: " + c.want)) << c.name << " " << c.args << "\n" << got;
  }
  // One check after the loop is enough: no case carries the sample values, so a write to this
  // photograph by an earlier case would still show here.
  EXPECT_EQ(lib.stored(lib.a), kept);
}

TEST(EditCommands, StartingEditFollowsTheDefaultCameraLook) {
  Editing lib;
  ASSERT_TRUE(lib.state);
  EditParams want;
  want.camera_look = 100.0f;
  EXPECT_EQ(lib.text("starting_edit", "{}"), params_text(want));
  {
    lx_core::settings::AppSettings s;
    s.default_camera_look = 0.0f;
    testing::ScopedSettings settings(s);
    want.camera_look = 0.0f;
    EXPECT_EQ(lib.text("starting_edit", "{}"), params_text(want));
    // A camera look of 0 is the plain default, so only the setting makes a starting edit differ
    // from an empty one.
    EXPECT_EQ(params_text(want), params_text(EditParams{}));
  }
}

// ---- look_onto ---------------------------------------------------------

// An edit with geometry and hand work of its own, marked by `tag`.
EditParams handworked(float tag, bool geometry) {
  // The tag shows which edit a value came from: 7 gives a temperature of 5007, a curve point at
  // 0.57, a spot at x 0.7 and layers with ev 7 and -7, while 3 gives 5003, 0.53, 0.3, 3 and -3.
  EditParams e;
  e.ev = tag;
  e.wb_temp = 5000.0f + tag;
  e.curve = {{0.5f, 0.5f + tag / 100.0f}};
  e.denoise = tag;
  e.colors.push_back({.hue = tag});
  if (geometry) {
    e.crop = lx_core::model::Crop{0.1f, 0.1f, 0.5f, 0.5f, 3.0f};
    e.rotate90 = 1;
    e.flip_h = true;
  }
  lx_core::model::Spot spot;
  spot.id = 1;
  spot.points = {{tag / 10.0f, 0.5f}};
  spot.radius = 0.02f;
  e.retouch.push_back(spot);
  e.remove_mode = lx_core::model::RemoveMode::Patches;
  lx_core::model::PaintedMask m;
  // Mask and layer ids are the same whatever the tag, so two such edits clash when they are
  // combined.
  m.id = 1;
  m.name = "mask " + std::to_string(static_cast<int>(tag));
  e.painted.push_back(m);
  lx_core::model::MaskLayer painted_layer;
  painted_layer.id = 1;
  painted_layer.mask_ids = {1};
  painted_layer.params.ev = tag;
  e.layers.push_back(painted_layer);
  lx_core::model::MaskLayer class_layer;
  class_layer.id = 2;
  class_layer.class_ids = {2};
  class_layer.params.ev = -tag;
  e.layers.push_back(class_layer);
  e.portrait.clothes.tops.touch_up = static_cast<std::uint32_t>(tag);
  e.animals.mask_id = static_cast<std::uint32_t>(tag);
  return e;
}

TEST(LookOnto, GeometryStaysTheOwnAndHandWorkFollowsEverything) {
  Dispatcher d = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));  // no state needed
  EditParams look = handworked(7.0f, true);
  look.layers[1].mask_ids = {1};  // a class layer that also uses a painted mask
  const EditParams own = handworked(3.0f, false);
  // Sends the fixed look with the given own edit, or an explicit null for none, and parses the
  // reply back. std::get throws if the reply is not JSON.
  auto lay = [&](const std::optional<EditParams>& own_edit, bool everything) {
    std::string args = fmt::format(R"({{"look":{},"own":{},"everything":{}}})", params_text(look),
                                   own_edit ? params_text(*own_edit) : "null", everything);
    auto r = testing::call_command(d, "look_onto", args);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return json::from_value<EditParams>(std::get<json::Value>(*r)).value();
  };

  // everything false, own given: geometry and hand work from own, the rest from the look.
  EditParams want = look;
  want.crop = own.crop;
  want.rotate90 = own.rotate90;
  want.flip_h = own.flip_h;
  want.flip_v = own.flip_v;
  // Works on a copy, since want is needed again below as the full result when everything is true.
  // This expectation leans on keeping_handwork_of, so the next block checks the fields against own
  // and look directly.
  EXPECT_EQ(lay(own, false), std::move(EditParams(want)).keeping_handwork_of(&own));
  {
    const EditParams got = lay(own, false);
    EXPECT_EQ(got.retouch, own.retouch);
    EXPECT_EQ(got.painted, own.painted);
    // The own painted-mask layer as it was, and the look's class layer with
    // its painted masks dropped and a new id after the carried one.
    ASSERT_EQ(got.layers.size(), 2u);
    // The order of the two layers is left open. If neither equals the own painted layer, carried
    // becomes the second one and the comparison below fails.
    const bool own_first = got.layers[0] == own.layers[0];
    const auto& carried = got.layers[own_first ? 0 : 1];
    const auto& class_layer = got.layers[own_first ? 1 : 0];
    EXPECT_EQ(carried, own.layers[0]);
    EXPECT_EQ(class_layer.class_ids, look.layers[1].class_ids);
    EXPECT_TRUE(class_layer.mask_ids.empty());
    EXPECT_EQ(class_layer.id, 2u);
    // The look's class layer has ev -7 and the own one -3, so this also shows that the own class
    // layer was not the one kept.
    EXPECT_EQ(class_layer.params, look.layers[1].params);
    EXPECT_EQ(got.ev, look.ev);
    EXPECT_EQ(got.wb_temp, look.wb_temp);
    EXPECT_EQ(got.curve, look.curve);
    EXPECT_EQ(got.colors, look.colors);
    EXPECT_EQ(got.denoise, look.denoise);
    // The look is cropped and the own edit is not: a missing crop counts as the own geometry and
    // must win.
    EXPECT_FALSE(got.crop);
  }
  // everything false, no own: geometry cleared and hand work at rest.
  {
    const EditParams got = lay(std::nullopt, false);
    EXPECT_FALSE(got.crop);
    EXPECT_EQ(got.rotate90, 0);
    EXPECT_FALSE(got.flip_h);
    EXPECT_TRUE(got.retouch.empty());
    EXPECT_TRUE(got.painted.empty());
    EXPECT_EQ(got.remove_mode, lx_core::model::RemoveMode::Auto);
    EXPECT_FALSE(got.portrait.clothes.tops.touch_up);
    EXPECT_FALSE(got.animals.mask_id);
    EXPECT_EQ(got.ev, look.ev);
  }
  // everything true, own given: the look whole, but the own geometry.
  EXPECT_EQ(lay(own, true), want);
  // everything true, no own: the look whole, uncropped and unturned.
  {
    // The look's spots, masks and both layers are expected here, including the painted mask added
    // to its class layer. flip_v needs no reset because the look never sets it.
    EditParams bare = look;
    bare.crop.reset();
    bare.rotate90 = 0;
    bare.flip_h = false;
    EXPECT_EQ(lay(std::nullopt, true), bare);
  }
}

TEST(LookOnto, NeedsLookAndEverything) {
  Dispatcher d = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  const std::string look = params_text(EditParams{});
  // Here the whole reply is compared, up to its closing bracket.
  EXPECT_EQ(testing::reply_text(d, "look_onto", R"({"everything":true})"),
            "<failure: invalid args `look` for command `look_onto`: command look_onto missing required key look>");
  EXPECT_EQ(testing::reply_text(d, "look_onto", fmt::format(R"({{"look":{}}})", look)),
            "<failure: invalid args `everything` for command `look_onto`: command look_onto missing required key "
            "everything>");
}

}  // namespace
}  // namespace quillmere_lib::commands
