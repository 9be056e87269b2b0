/*
 * Checks how keeping_handwork_of merges a new edit with the one it replaces. The look comes from
 * the new edit; retouching, painted masks, the remove mode, touch_up values, the animals' mask_id
 * and layers with painted masks come from the previous one. Own layers that still select something
 * without painted masks come first, then the carried layers. Once a layer is carried, the own
 * layers get fresh ids, since carried ones keep theirs.
 */
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "model_fixtures.hpp"

namespace lx_core::model {
namespace {

// The name and params.ev are both derived from the id, so a layer can still be recognised after it
// has been renumbered.
MaskLayer layer(std::uint32_t id, std::vector<std::uint16_t> classes, std::vector<std::uint32_t> masks,
                std::optional<DepthSelect> depth = std::nullopt) {
  MaskLayer l;
  l.id = id;
  l.name = "layer " + std::to_string(id);
  l.class_ids = std::move(classes);
  l.mask_ids = std::move(masks);
  l.depth = depth;
  l.params.ev = static_cast<float>(id);
  return l;
}

std::vector<std::uint32_t> ids(const EditParams& e) {
  std::vector<std::uint32_t> out;
  for (const MaskLayer& l : e.layers) out.push_back(l.id);
  return out;
}

TEST(Handwork, WorkedExampleKeepsOwnLayersFirstThenCarriedOnes) {
  EditParams previous;
  previous.layers = {layer(7, {}, {3}), layer(2, {5}, {1})};
  EditParams next;
  next.layers = {layer(1, {4}, {}), layer(2, {}, {9}), layer(3, {6}, {2})};

  // Both previous layers hold painted masks, so both are carried, and their highest id is 7. Own
  // layers 1 and 3 therefore become 8 and 9; own layer 2 selects only by painted mask 9 and drops
  // out.
  const EditParams out = next.keeping_handwork_of(&previous);
  EXPECT_EQ(ids(out), (std::vector<std::uint32_t>{8, 9, 7, 2}));
  // Own layers keep everything but their id and painted-mask ids.
  EXPECT_EQ(out.layers[0].name, "layer 1");
  EXPECT_EQ(out.layers[1].name, "layer 3");
  EXPECT_EQ(out.layers[1].class_ids, (std::vector<std::uint16_t>{6}));
  EXPECT_TRUE(out.layers[1].mask_ids.empty());
  EXPECT_EQ(out.layers[1].params.ev, 3.0f);
  // Carried layers come over whole.
  EXPECT_EQ(out.layers[2], previous.layers[0]);
  EXPECT_EQ(out.layers[3], previous.layers[1]);
}

TEST(Handwork, HandWorkComesFromThePreviousEditAndLookFromTheNewOne) {
  const EditParams previous = testing::busy_edit();
  EditParams next;
  next.ev = 1.5f;
  next.crop = Crop{0.2f, 0.2f, 0.5f, 0.5f, 1.0f};
  next.rotate90 = 3;
  next.disabled = {"clarity"};
  next.retouch = {Spot{5, RetouchKind::Remove, {}, 0.1f, 0.1f, 1.0f, {0, 0}, false}};
  next.painted = {PaintedMask{9, "theirs", {}, {}, {}, {}, {}}};
  next.portrait.clothes.tops = {10.0f, 0.0f, 0.0f, 9u};  // set here, absent in previous
  next.portrait.clothes.jackets.brightness = -5.0f;
  next.animals = {1.0f, 2.0f, 3.0f, 9u};

  const EditParams out = next.keeping_handwork_of(previous);
  EXPECT_EQ(out.retouch, previous.retouch);
  EXPECT_EQ(out.remove_mode, RemoveMode::Patches);
  EXPECT_EQ(out.painted, previous.painted);
  for (Garment g : kGarments) EXPECT_EQ(out.portrait.clothes.of(g).touch_up, previous.portrait.clothes.of(g).touch_up);
  // The previous edit has no touch_up for tops, and that absence wins too: the 9 set in next must
  // not survive.
  EXPECT_FALSE(out.portrait.clothes.tops.touch_up);
  EXPECT_EQ(out.portrait.clothes.tops.hue, 10.0f);
  EXPECT_EQ(out.portrait.clothes.jackets.brightness, -5.0f);
  EXPECT_EQ(out.animals, (Animals{1.0f, 2.0f, 3.0f, 1u}));
  // Everything else is the new edit's.
  EditParams look = out;
  // Putting next's hand work back into the copy must undo the whole merge, so one comparison
  // covers the fields not named above. Layers are not put back, so busy_edit() must have none that
  // would be carried.
  look.retouch = next.retouch;
  look.remove_mode = next.remove_mode;
  look.painted = next.painted;
  for (Garment g : kGarments) look.portrait.clothes.of(g).touch_up = next.portrait.clothes.of(g).touch_up;
  look.animals.mask_id = next.animals.mask_id;
  EXPECT_EQ(look, next);
}

TEST(Handwork, WithoutPreviousEditHandWorkIsReset) {
  EditParams next = testing::busy_edit();
  next.layers = {layer(4, {1}, {2}), layer(6, {}, {1}), layer(5, {3}, {})};
  const EditParams out = std::move(next).keeping_handwork_of(nullptr);
  EXPECT_TRUE(out.retouch.empty());
  EXPECT_TRUE(out.painted.empty());
  EXPECT_EQ(out.remove_mode, RemoveMode::Auto);
  for (Garment g : kGarments) EXPECT_FALSE(out.portrait.clothes.of(g).touch_up);
  EXPECT_FALSE(out.animals.mask_id);
  // Layer 6 selects by painted mask alone and goes; layer 4 loses its mask but stays for its
  // class. Nothing is carried, so no id changes.
  EXPECT_EQ(ids(out), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_TRUE(out.layers[0].mask_ids.empty());
  // A second pass without a previous edit changes nothing, and std::nullopt acts like the null
  // pointer above.
  EXPECT_EQ(out.keeping_handwork_of(std::nullopt), out);
}

TEST(Handwork, LayerChoiceFollowsWhatItSelects) {
  struct Case {
    const char* what;
    std::vector<MaskLayer> previous, next;
    std::vector<std::uint32_t> ids;
  };
  const DepthSelect band{0, 40};
  const Case cases[] = {
      {"previous class layer without masks is not carried", {layer(3, {5}, {})}, {layer(1, {4}, {})}, {1}},
      {"previous layer with classes and masks is carried whole", {layer(3, {5}, {1})}, {layer(1, {4}, {})}, {4, 3}},
      {"new mask-only layer is dropped with no previous layers", {}, {layer(1, {}, {2}), layer(2, {4}, {})}, {2}},
      {"new layer selecting nothing is dropped", {}, {layer(1, {}, {})}, {}},
      {"new depth-only layer is look and stays", {}, {layer(6, {}, {}, band)}, {6}},
      {"new depth layer with painted masks is hand work", {}, {layer(6, {}, {1}, band)}, {}},
      {"previous depth-only layer is not carried", {layer(9, {}, {}, band)}, {layer(2, {1}, {})}, {2}},
      {"own ids are kept when nothing is carried, whatever they are", {layer(3, {1}, {})},
       {layer(70, {1}, {}), layer(70, {2}, {})}, {70, 70}},
  };
  for (const Case& c : cases) {
    EditParams previous;
    previous.layers = c.previous;
    EditParams next;
    next.layers = c.next;
    EXPECT_EQ(ids(next.keeping_handwork_of(&previous)), c.ids) << c.what;
  }
}

TEST(Handwork, RenumberingNeverWrapsOrRepeatsAnId) {
  struct Case {
    std::vector<std::uint32_t> carried;
    std::size_t own;
    std::vector<std::uint32_t> expected_own;
  };
  // Numbering starts after the highest carried id, skips 0 and ids already taken, and goes on from
  // 1 after the largest 32-bit value. With 4294967295, 1 and 3 carried, it passes over 1, takes 2,
  // passes over 3, then takes 4 and 5.
  const Case cases[] = {
      {{4294967294u}, 3, {4294967295u, 1, 2}},
      {{4294967295u, 1, 3}, 3, {2, 4, 5}},
      {{0}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    EditParams previous;
    // The painted mask makes each of these layers one to be carried, and the class given below
    // keeps each own layer.
    for (std::uint32_t id : c.carried) previous.layers.push_back(layer(id, {}, {1}));
    EditParams next;
    for (std::size_t i = 0; i < c.own; ++i) next.layers.push_back(layer(100, {1}, {}));
    const EditParams out = next.keeping_handwork_of(&previous);
    std::vector<std::uint32_t> own(out.layers.size() - c.carried.size());
    for (std::size_t i = 0; i < own.size(); ++i) own[i] = out.layers[i].id;
    EXPECT_EQ(own, c.expected_own);
    const std::vector<std::uint32_t> all = ids(out);
    // A set drops repeats, so equal sizes mean that no id occurs twice.
    EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), all.size());
  }
}

}  // namespace
}  // namespace lx_core::model
