/*
 * Checks that rendering a record applies its `disabled` list: each named operator's members go to
 * their neutral values and the list comes back empty. Two tables pair every operator with the JSON
 * keys it resets, and one template runs them over records in which no member is neutral. The other
 * tests cover what surrounds this: no copy when nothing is switched off, unknown names, order and
 * repetition, and who owns the result. A new member or operator has to be added to the tables and
 * the busy records together.
 */
#include "lx_core/bypass.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "counting_allocator.hpp"
#include "model_fixtures.hpp"

namespace lx_core::bypass {
namespace {

using model::EditParams;
using model::LayerParams;

// Each member of a record, as its JSON text, by key.
template <class T>
std::vector<std::pair<std::string, std::string>> members(const T& record) {
  // Going through JSON covers each member the codec writes without naming it here. check_resets
  // pairs these lists by index, so it relies on two records of one type giving the same keys in
  // the same order.
  auto v = json::to_value(record);
  EXPECT_TRUE(v);
  std::vector<std::pair<std::string, std::string>> out;
  for (const json::Member& m : *v->if_object()) {
    json::Writer w;
    w.value(m.value);
    out.emplace_back(m.key, *std::move(w).finish());
  }
  return out;
}

// The keys are the JSON ones and can differ from the operator's name: "exposure" resets "ev", and
// "wb" resets both "wb_temp" and "wb_tint".
struct Reset {
  std::string_view name;
  std::set<std::string> keys;  // the members the operator sets to rest
};

// Switching off one operator sets exactly its members to their neutral
// values, empties `disabled` and leaves every other member as it was.
template <class T, class Render>
void check_resets(const T& busy, const std::vector<Reset>& table, Render render) {
  const auto neutral = members(T{});
  const auto input = members(busy);
  ASSERT_EQ(neutral.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    if (input[i].first != "disabled") {
      // A member that is neutral from the start would pass below whether or not its operator reset
      // it, so the busy record must set each one. A member newly added to the model fails here
      // until the record sets it.
      EXPECT_NE(input[i].second, neutral[i].second) << "the busy record leaves " << input[i].first << " neutral";
    }
  for (const Reset& r : table) {
    T record = busy;
    record.disabled = {std::string(r.name)};
    // Kept to show that rendering worked on a copy and left the caller's record, `disabled`
    // included, as it was.
    const T before = record;
    auto view = render(record);
    ASSERT_FALSE(view.is_borrowed()) << r.name;
    EXPECT_EQ(record, before) << r.name << " changed its input";
    const auto out = members(*view);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string& key = out[i].first;
      if (key == "disabled") {
        EXPECT_EQ(out[i].second, "[]");
      } else if (r.keys.contains(key)) {
        // Compared with a default-constructed record rather than with zero, as not every member
        // rests at zero.
        EXPECT_EQ(out[i].second, neutral[i].second) << r.name << " left " << key;
      } else {
        // This half catches an operator that resets too much, including a member missing from its
        // row in the table.
        EXPECT_EQ(out[i].second, input[i].second) << r.name << " touched " << key;
      }
    }
  }
}

// The rows stand in the order of OPERATORS, which is compared by index. One operator may own
// several members: "crop" also takes back the rotation and both flips, and "denoise" its detail
// dial.
const std::vector<Reset> kEditResets = {
    {"exposure", {"ev"}},
    {"contrast", {"contrast"}},
    {"highlights", {"highlights"}},
    {"shadows", {"shadows"}},
    {"whites", {"whites"}},
    {"blacks", {"blacks"}},
    {"midtones", {"midtones"}},
    {"curve", {"curve", "curve_r", "curve_g", "curve_b"}},
    {"wb", {"wb_temp", "wb_tint"}},
    {"saturation", {"saturation"}},
    {"vibrance", {"vibrance"}},
    {"colors", {"colors"}},
    {"camera_look", {"camera_look"}},
    {"clarity", {"clarity"}},
    {"dehaze", {"dehaze"}},
    {"lens_blur", {"lens_blur"}},
    {"details", {"details"}},
    {"elements", {"elements"}},
    {"portrait", {"portrait"}},
    {"animals", {"animals"}},
    {"retouch", {"retouch"}},
    {"sharpen", {"sharpen"}},
    {"denoise", {"denoise", "denoise_detail"}},
    {"vignette", {"vignette"}},
    {"lens", {"lens"}},
    {"crop", {"crop", "rotate90", "flip_h", "flip_v"}},
    {"layers", {"layers"}},
};

// The same for a layer, in the order of LAYER_OPERATORS. Whole-picture operators such as "crop"
// and "vignette" have no row, and "denoise" resets a single member here.
const std::vector<Reset> kLayerResets = {
    {"exposure", {"ev"}},
    {"contrast", {"contrast"}},
    {"highlights", {"highlights"}},
    {"shadows", {"shadows"}},
    {"whites", {"whites"}},
    {"blacks", {"blacks"}},
    {"midtones", {"midtones"}},
    {"curve", {"curve", "curve_r", "curve_g", "curve_b"}},
    {"wb", {"wb_temp", "wb_tint"}},
    {"saturation", {"saturation"}},
    {"vibrance", {"vibrance"}},
    {"colors", {"colors"}},
    {"clarity", {"clarity"}},
    {"dehaze", {"dehaze"}},
    {"details", {"details"}},
    {"sharpen", {"sharpen"}},
    {"denoise", {"denoise"}},
};

// Gives each plain dial its own value, from 1.5 for `ev` in steps of 1.5 up to 19.5 for
// `vibrance`, so that a reset landing on the wrong dial shows. The temperature is set apart, to
// 4000.
LayerParams busy_layer() {
  model::testing::RecordGen gen(7);
  LayerParams p;
  float v = 0.0f;
  for (float* f : {&p.ev, &p.wb_tint, &p.contrast, &p.highlights, &p.shadows, &p.whites, &p.blacks, &p.midtones,
                   &p.clarity, &p.dehaze, &p.denoise, &p.saturation, &p.vibrance})
    *f = (v += 1.5f);
  p.wb_temp = 4000.0f;
  p.curve = {{0.5f, 0.6f}};
  p.curve_r = {{0.5f, 0.6f}};
  p.curve_g = {{0.5f, 0.6f}};
  p.curve_b = {{0.5f, 0.6f}};
  p.details = {{1, 2}, {3, 4}, {5, 6}};
  p.sharpen = {10, 2, 3, 4};
  p.colors = {gen.color()};
  return p;
}

// The sizes are asserted first, since the loops index both tables with one counter.
TEST(Bypass, TablesHoldThePageVocabularyInOrder) {
  ASSERT_EQ(OPERATORS.size(), kEditResets.size());
  for (std::size_t i = 0; i < OPERATORS.size(); ++i) EXPECT_EQ(OPERATORS[i].name, kEditResets[i].name);
  ASSERT_EQ(LAYER_OPERATORS.size(), kLayerResets.size());
  for (std::size_t i = 0; i < LAYER_OPERATORS.size(); ++i) EXPECT_EQ(LAYER_OPERATORS[i].name, kLayerResets[i].name);
}

TEST(Bypass, EachEditOperatorResetsExactlyItsMembers) {
  check_resets(model::testing::busy_edit(), kEditResets, [](const EditParams& e) { return e.as_rendered(); });
}

TEST(Bypass, EachLayerOperatorResetsExactlyItsDials) {
  check_resets(busy_layer(), kLayerResets, [](const LayerParams& p) { return layer_as_rendered(p); });
}

TEST(Bypass, NothingSwitchedOffAnswersTheRecordItselfWithoutAllocating) {
  const EditParams edit = model::testing::busy_edit();
  const LayerParams layer = busy_layer();
  const std::size_t before = lx_core::testing::allocations_on_this_thread();
  const auto e = edit.as_rendered();
  const auto l = layer_as_rendered(layer);
  const auto again = e->as_rendered();
  // Read before the first EXPECT, so that nothing the checks themselves allocate is counted.
  const std::size_t after = lx_core::testing::allocations_on_this_thread();
  EXPECT_EQ(after, before);
  EXPECT_TRUE(e.is_borrowed());
  // Equal addresses prove that the view refers to the caller's record, which equal contents alone
  // would not. The caller's record must therefore outlive the view.
  EXPECT_EQ(&*e, &edit);
  EXPECT_EQ(&*l, &layer);
  EXPECT_EQ(&*again, &edit);
  // The counter is live: a switched-off operator makes a copy, which
  // allocates.
  EditParams off = edit;
  off.disabled = {"exposure"};
  const std::size_t before_copy = lx_core::testing::allocations_on_this_thread();
  const auto copied = off.as_rendered();
  EXPECT_GT(lx_core::testing::allocations_on_this_thread(), before_copy);
  EXPECT_FALSE(copied.is_borrowed());
}

TEST(Bypass, NamesOutsideTheTableOnlyEmptyTheList) {
  // Names match exactly: another case, a space on either side or an empty name switches nothing
  // off. The list is emptied all the same, so the result still differs from the input.
  for (const char* name : {"Exposure", " exposure", "exposure ", "brightness", ""}) {
    EditParams edit = model::testing::busy_edit();
    edit.disabled = {name};
    const auto r = edit.as_rendered();
    EditParams expected = edit;
    expected.disabled.clear();
    EXPECT_EQ(*r, expected) << name;

    LayerParams layer = busy_layer();
    layer.disabled = {name};
    const auto lr = layer_as_rendered(layer);
    LayerParams lexpected = layer;
    lexpected.disabled.clear();
    EXPECT_EQ(*lr, lexpected) << name;
  }
  // Edit-only names mean nothing inside a layer.
  for (const char* name : {"vignette", "crop", "camera_look", "layers"}) {
    LayerParams layer = busy_layer();
    layer.disabled = {name};
    LayerParams expected = layer;
    expected.disabled.clear();
    EXPECT_EQ(*layer_as_rendered(layer), expected) << name;
  }
}

TEST(Bypass, OrderAndRepetitionOfNamesDoNotMatter) {
  EditParams forward = model::testing::busy_edit();
  EditParams backward = forward;
  for (const Operator& op : OPERATORS) forward.disabled.emplace_back(op.name);
  for (auto it = OPERATORS.rbegin(); it != OPERATORS.rend(); ++it) {
    // Each name goes in twice and in reverse, so an operator applied a second time, or after
    // another one, must change nothing more.
    backward.disabled.emplace_back(it->name);
    backward.disabled.emplace_back(it->name);
  }
  const auto a = forward.as_rendered();
  const auto b = backward.as_rendered();
  EXPECT_EQ(*a, *b);
  // What no operator touches survives everything switched off.
  EXPECT_EQ(a->lens_auto, forward.lens_auto);
  EXPECT_EQ(a->camera_look_smooth, forward.camera_look_smooth);
  // Compared with fixed values, so this also requires the busy edit to set the method and the mode
  // to these.
  EXPECT_EQ(a->denoise_method, model::DenoiseMethod::Ai);
  EXPECT_EQ(a->remove_mode, model::RemoveMode::Patches);
  EXPECT_EQ(a->painted, forward.painted);
  // The result renders as itself.
  const auto again = a->as_rendered();
  EXPECT_TRUE(again.is_borrowed());
  EXPECT_EQ(&*again, &*a);
}

TEST(Bypass, TemporaryIsTakenOverAndTheViewSurvivesAMove) {
  EditParams edit = model::testing::busy_edit();
  edit.disabled = {"exposure"};
  // Calls as_rendered on an rvalue, which may take the record over. `edit` is not read after this.
  auto owned = std::move(edit).as_rendered();
  EXPECT_FALSE(owned.is_borrowed());
  EXPECT_EQ(owned->ev, 0.0f);
  EXPECT_TRUE(owned->disabled.empty());
  // The view now owns its record, so after the move it has to reach the record in its new place,
  // not in `owned`.
  auto moved = std::move(owned);
  // The expected contrast comes from a fresh busy edit, because `edit` was given away above.
  EXPECT_EQ(moved->contrast, model::testing::busy_edit().contrast);
  const EditParams taken = std::move(moved).take();
  EXPECT_EQ(taken.ev, 0.0f);

  LayerParams layer = busy_layer();
  layer.disabled = {"sharpen", "denoise"};
  const auto l = layer_as_rendered(std::move(layer));
  // Sharpening at rest is not all zeros: its second member rests at 1.
  EXPECT_EQ(l->sharpen, (model::Sharpen{0, 1, 0, 0}));
  EXPECT_EQ(l->denoise, 0.0f);
}

}  // namespace
}  // namespace lx_core::bypass
