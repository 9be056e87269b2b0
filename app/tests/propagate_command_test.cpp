/*
 * Runs the propagate_edits command through a Dispatcher, JSON in and reply text out, and then
 * reads the catalog to see which edits were written. Scene prepares one scene group whose members
 * differ in how the command must treat them. The style to lean on comes either from FakeStyle, set
 * up before the command is sent, or from the state's own style store filled with learned pairs.
 * Replies and refusals are mostly compared as whole text, so their wording, key order and the
 * order of photo ids are part of what is checked.
 */
#include "quillmere_lib/commands/propagate.hpp"

#include <atomic>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "lx_core/catalog/records.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/style_store.hpp"
#include "lx_image/learn.hpp"
#include "quillmere_lib/state/learned_style.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::model::Edit;
using lx_core::model::EditParams;
using lx_core::model::EditSource;

// A learned style that answers what a test wants, counting the members it
// was asked about.
class FakeStyle final : public state::LearnedStyle {
 public:
  lx_core::Result<state::StyleLean> result;
  // Counts calls of the bias function, not of lean(). It is mutable because lean() is const and
  // the function changes it through this.
  mutable std::atomic<int> asked{0};
  mutable std::set<std::int64_t> members;
  std::optional<lx_core::propagate::StyleDelta> delta;

  lx_core::Result<state::StyleLean> lean(const std::shared_ptr<lx_core::catalog::Catalog>&) const override {
    if (!result) return result;
    // Works on a copy and replaces its bias, so tests can leave that field empty in result. The
    // function keeps a pointer to this object, which must therefore outlive the lean; Scene holds
    // it for the whole test.
    state::StyleLean lean = *result;
    lean.bias = [this](const lx_core::model::Photo& p) {
      ++asked;
      members.insert(p.id);
      return delta;
    };
    return lean;
  }
};

// A scene of a key, a hand-edited member, a plain member and a rejected one.
struct Scene {
  // Declared before the state and the dispatcher, so it is destroyed after them and the directory
  // object outlives what uses its path.
  testing::TempDir dir;
  std::shared_ptr<FakeStyle> style = std::make_shared<FakeStyle>();
  std::shared_ptr<state::AppState> state;
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));
  std::int64_t key = 0, hand = 0, plain = 0, rejected = 0;
  EditParams hand_edit;

  // `fake_style` false: the state leans on its own style store.
  explicit Scene(bool fake_style = true) {
    state::AppStateOptions options;
    options.data_dir = dir.path();
    options.threads = 8;
    if (fake_style) options.learned_style = style;
    state = state::AppState::build(std::move(options)).value();
    dispatcher.manage(state);
    auto catalog = state->catalog();
    auto add = [&](const std::string& name, std::int64_t t) {
      const std::int64_t id = catalog->upsert_photo("card/" + name, std::nullopt, fs::path("/card/" + name + ".jpg"))
                                  .value()
                                  .id;
      lx_core::model::ExifMeta exif;
      exif.captured_at = t;
      exif.wb_temp_asshot = 5200.0f;
      // EXPECT rather than ASSERT here and below: a failing ASSERT does a plain return, which
      // neither a constructor nor a lambda returning an id allows.
      EXPECT_TRUE(catalog->update_exif(id, exif));
      lx_core::traits::ProxyOutcome proxy;
      // The four photos share these tones, and learned_pair() uses the same ones, so tones cannot
      // favour one learned pair over another; the keywords have to.
      proxy.stats = lx_core::model::PhotoStats{0.02f, 0.3f, 0.9f, {0.3f, 0.3f, 0.3f}};
      proxy.width = 60;
      proxy.height = 40;
      EXPECT_TRUE(catalog->update_proxy(id, proxy));
      return id;
    };
    key = add("key", 1);
    hand = add("hand", 2);
    plain = add("plain", 3);
    rejected = add("rejected", 4);
    EXPECT_TRUE(catalog->replace_organization(
        {lx_core::model::Group{0, lx_core::model::kGroupScene, key, std::nullopt, {key, hand, plain, rejected}}},
        {}));
    EXPECT_TRUE(catalog->set_grade(rejected, lx_core::model::Grade::Reject, std::nullopt));
    EditParams key_edit;
    key_edit.ev = 0.5f;
    key_edit.contrast = 20.0f;
    EXPECT_TRUE(catalog->set_edit({key, key_edit, EditSource::User, std::nullopt}));
    hand_edit.contrast = -30.0f;
    // Rotation, crop and one retouch spot belong to this photo alone, so the overwrite test can
    // tell whether they survive the key's look.
    hand_edit.rotate90 = 1;
    hand_edit.crop = lx_core::model::Crop{0.1f, 0.1f, 0.5f, 0.5f, 0.0f};
    hand_edit.retouch.resize(1);
    EXPECT_TRUE(catalog->set_edit({hand, hand_edit, EditSource::User, std::nullopt}));
  }
  std::string text(const std::string& args) { return testing::reply_text(dispatcher, "propagate_edits", args); }
  std::optional<Edit> edit(std::int64_t id) { return state->catalog()->get_edit(id).value(); }
};

TEST(PropagateEdits, SpreadsTheKeysEditAndAnswersWhatItDid) {
  // A flag that is absent, null or false must mean the same. Each turn builds a new Scene, because
  // the command leaves an edit on the plain member.
  for (std::string_view flags : {"", R"(,"overwrite":null,"myStyle":null)", R"(,"overwrite":false)"}) {
    Scene s;
    EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{}{}}})", s.key, flags)),
              fmt::format(R"({{"applied":[{}],"hand_edited":[{}],"rejected":1}})", s.plain, s.hand))
        << flags;
    EXPECT_EQ(s.edit(s.hand), (Edit{s.hand, s.hand_edit, EditSource::User, std::nullopt}));
    EXPECT_EQ(s.edit(s.plain)->source, EditSource::Propagated);
    EXPECT_EQ(s.edit(s.plain)->source_key_photo_id, s.key);
    EXPECT_FALSE(s.edit(s.rejected));
    // Without myStyle no member's learned style may be looked up.
    EXPECT_EQ(s.style->asked.load(), 0);
  }
  // Overwriting: the hand-edited member is written and still listed, with
  // its own geometry and spots.
  Scene s;
  // The hand-edited photo appears in both lists: "applied" says it was written, "hand_edited" that
  // it had an edit of its own before.
  EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"overwrite":true}})", s.key)),
            fmt::format(R"({{"applied":[{},{}],"hand_edited":[{}],"rejected":1}})", s.hand, s.plain, s.hand));
  const auto hand = s.edit(s.hand);
  EXPECT_EQ(hand->source, EditSource::Propagated);
  EXPECT_EQ(hand->params.crop, s.hand_edit.crop);
  EXPECT_EQ(hand->params.rotate90, 1);
  EXPECT_EQ(hand->params.retouch, s.hand_edit.retouch);
}

TEST(PropagateEdits, ThePipelinesRefusalsComeThrough) {
  Scene s;
  EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{}}})", s.plain)), "<failure: key image has no edit yet>");
  // Takes the group away but leaves the key's edit, so the next refusal can only be about the
  // scene. The check for a missing edit needs the group and has to run before this.
  ASSERT_TRUE(s.state->catalog()->replace_organization({}, {}));
  EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{}}})", s.key)), "<failure: key image is not in a scene group>");
  EXPECT_EQ(s.text(R"({"overwrite":true})"),
            "<failure: invalid args `keyPhotoId` for command `propagate_edits`: command propagate_edits missing "
            "required key keyPhotoId>");
}

TEST(PropagateEdits, MyStyleLeansOnTheLearnedStyleOrRefusesBeforeWriting) {
  {
    Scene s;  // samples, none reliable
    // The count of 0 is what brings the refusal. The plain member had no edit before, so finding
    // none afterwards shows that nothing was written to it.
    s.style->result = state::StyleLean{0, {}};
    EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"myStyle":true}})", s.key)),
              "<failure: no usable pairs have been learned yet, so there is no style to lean on>");
    EXPECT_FALSE(s.edit(s.plain));
  }
  {
    Scene s;  // the store cannot be read
    s.style->result = std::unexpected(lx_core::Error::message("style store is locked"));
    EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"myStyle":true}})", s.key)),
              "<failure: style store is locked>");
    EXPECT_FALSE(s.edit(s.plain));
  }
  // A member's learned style is blended in; one without a usable record
  // gets the key's look alone.
  Scene plain_spread;
  // The baseline without style. Ten characters are enough to tell a reply from text starting with
  // "<failure", and asserting it protects the dereference on the next line.
  ASSERT_EQ(plain_spread.text(fmt::format(R"({{"keyPhotoId":{}}})", plain_spread.key)).substr(0, 10), R"({"applied")");
  const float alone = plain_spread.edit(plain_spread.plain)->params.contrast;
  for (const bool learned : {true, false}) {
    Scene s;
    s.style->result = state::StyleLean{2, {}};
    if (learned) {
      lx_core::propagate::StyleDelta d;
      d.contrast = -40.0f;
      s.style->delta = d;
    }
    EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"myStyle":true}})", s.key)),
              fmt::format(R"({{"applied":[{}],"hand_edited":[{}],"rejected":1}})", s.plain, s.hand));
    // The key, the hand-edited and the rejected member are not written, so their style must not be
    // asked for either.
    EXPECT_EQ(s.style->members, (std::set<std::int64_t>{s.plain}));
    const float contrast = s.edit(s.plain)->params.contrast;
    // The learned contrast and the key's look meet halfway: if the look alone gave 20, a learned
    // -40 would give (20 - 40) / 2 = -10, within 0.5. With no delta the value must be exactly the
    // baseline's.
    if (learned)
      EXPECT_NEAR(contrast, (alone - 40.0f) / 2.0f, 0.5f);
    else
      EXPECT_EQ(contrast, alone);
  }
}

// One learned pair whose fitted edit sets `contrast`, as the learning job
// stores it, with the tones of the scene's photographs.
lx_core::style_store::NewSample learned_pair(const std::string& name, std::vector<std::string> tags, float contrast,
                                            bool reliable) {
  EditParams fitted;
  fitted.contrast = contrast;
  const lx_core::model::PhotoStats stats{0.02f, 0.3f, 0.9f, {0.3f, 0.3f, 0.3f}};
  auto record = lx_image::learn::record_of_known_edit("/pairs/" + name + ".dng", "/pairs/" + name + ".jpg",
                                                      std::nullopt, fitted, 600, 400, 600, 400, stats, std::nullopt);
  // Set before the record is turned into JSON below, so that the stored record and the sample's
  // own flag agree.
  record.fit.reliable = reliable;
  lx_core::style_store::NewSample s;
  s.source_path = record.source;
  s.finished_path = record.finished;
  s.tags = std::move(tags);
  s.record_json = record.to_json_bytes().value();
  s.tone_p01 = stats.p01;
  s.tone_p50 = stats.p50;
  s.tone_p99 = stats.p99;
  s.reliable = reliable;
  return s;
}

// "My style" over the style store itself: a member leans on the learned
// pairs that share its keywords, a switched-off folder is left out (the
// choice then falls back to tones over what is left), and a store whose
// pairs are all unreliable refuses before anything is written.
TEST(PropagateEdits, MyStyleLeansOnThePairsTheStyleStoreChoosesForEachMember) {
  struct Case {
    const char* name;
    std::string member_keyword;
    bool beach_enabled;
  };
  std::map<std::string, float> contrast;
  for (const Case& c : {Case{"beach", "beach", true}, Case{"forest", "forest", true},
                        Case{"beach folder off", "beach", false}}) {
    // A new state for each case, so that pairs, tags and switched-off folders do not carry over.
    Scene s(false);
    auto store = s.state->style_store();
    const std::int64_t beach = store->open_session("beach", "/pairs/beach", false, false).value();
    ASSERT_TRUE(store->add_sample(beach, learned_pair("beach/a", {"beach", "sea"}, -70.0f, true)));
    const std::int64_t forest = store->open_session("forest", "/pairs/forest", false, false).value();
    ASSERT_TRUE(store->add_sample(forest, learned_pair("forest/b", {"forest", "trees"}, 70.0f, true)));
    if (!c.beach_enabled) {
      ASSERT_TRUE(store->set_session_enabled(beach, false));
    }
    ASSERT_TRUE(s.state->catalog()->set_tags(
        s.plain, {lx_core::model::Tag{s.plain, c.member_keyword, 2.0f, lx_core::model::TagSource::Local}},
        lx_core::model::TagSource::Local));
    EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"myStyle":true}})", s.key)),
              fmt::format(R"({{"applied":[{}],"hand_edited":[{}],"rejected":1}})", s.plain, s.hand))
        << c.name;
    contrast[c.name] = s.edit(s.plain)->params.contrast;
  }
  // The two pairs pull contrast towards -70 and 70, so the keyword decides the direction. A gap of
  // more than 20 is asked for, not exact values.
  EXPECT_LT(contrast["beach"], contrast["forest"] - 20.0f);
  // With the beach folder off, the forest pair is the only one left. A member tagged "beach" then
  // leans on it by tones and must end up exactly where the member tagged "forest" did.
  EXPECT_EQ(contrast["beach folder off"], contrast["forest"]);

  Scene s(false);
  auto store = s.state->style_store();
  const std::int64_t session = store->open_session("misfits", "/pairs/misfits", false, false).value();
  // The keyword would not matter here: this is the store's only pair and it is not reliable, which
  // counts as having learned nothing.
  ASSERT_TRUE(store->add_sample(session, learned_pair("misfits/c", {"beach"}, -70.0f, false)));
  EXPECT_EQ(s.text(fmt::format(R"({{"keyPhotoId":{},"myStyle":true}})", s.key)),
            "<failure: no usable pairs have been learned yet, so there is no style to lean on>");
  EXPECT_FALSE(s.edit(s.plain));
}

// A new style store has learned nothing.
TEST(PropagateEdits, AnEmptyStyleStoreHasNothingToLeanOn) {
  // No fake style and no samples added: the store of a fresh state must give the same refusal as
  // one holding only unreliable pairs.
  testing::StateFixture f;
  Dispatcher d = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
  d.manage(f.state);
  EXPECT_EQ(testing::reply_text(d, "propagate_edits", R"({"keyPhotoId":1,"myStyle":true})"),
            "<failure: no usable pairs have been learned yet, so there is no style to lean on>");
}

}  // namespace
}  // namespace quillmere_lib::commands
