/*
 * Checks which inputs make up the key of the frame handed to retouch, comparing each case with the
 * key of a default edit: whatever shapes that frame must change the key, and whatever is applied
 * later must leave it alone.
 */
#include <functional>

#include <gtest/gtest.h>

#include "lx_core/model/edit.hpp"
#include "quillmere_lib/protocol.hpp"

namespace quillmere_lib::protocol {
namespace {

using lx_core::model::EditParams;

// Photo, long side and route are held fixed here, so two keys can differ only through the edit.
std::uint64_t retouch_key_of(const EditParams& e) { return retouch_key(17, 2560, 1, e); }

TEST(RetouchKey, ChangesWithEverythingThatShapesTheFrameReachingRetouch) {
  struct Case {
    const char* what;
    std::function<void(EditParams&)> change;
  } cases[] = {
      {"quarter turn", [](EditParams& e) { e.rotate90 = 1; }},
      {"horizontal flip", [](EditParams& e) { e.flip_h = true; }},
      {"vertical flip", [](EditParams& e) { e.flip_v = true; }},
      {"crop", [](EditParams& e) { e.crop = lx_core::model::Crop{0.1f, 0.1f, 0.8f, 0.8f, 0.0f}; }},
      {"crop angle", [](EditParams& e) { e.crop = lx_core::model::Crop{0.0f, 0.0f, 1.0f, 1.0f, 2.0f}; }},
      // The geometry step corrects the lens before retouch.
      {"lens distortion", [](EditParams& e) { e.lens.distortion = 10.0f; }},
      {"red fringing", [](EditParams& e) { e.lens.ca_red = 1.0f; }},
      {"blue fringing", [](EditParams& e) { e.lens.ca_blue = -1.0f; }},
      {"automatic lens share", [](EditParams& e) { e.lens_auto = 50.0f; }},
  };
  const std::uint64_t k = retouch_key_of(EditParams{});
  for (const Case& c : cases) {
    // A fresh edit for each case keeps the changes from adding up, so a failure belongs to the one
    // field named.
    EditParams e;
    c.change(e);
    EXPECT_NE(retouch_key_of(e), k) << c.what;
  }
  EXPECT_NE(retouch_key(18, 2560, 1, EditParams{}), k) << "photo";
  EXPECT_NE(retouch_key(17, 1280, 1, EditParams{}), k) << "long side";
  EXPECT_NE(retouch_key(17, 2560, 0, EditParams{}), k) << "route";
}

TEST(RetouchKey, StaysForEverythingAfterTheStage) {
  const std::function<void(EditParams&)> later[] = {
      [](EditParams& e) { e.ev = 1.0f; },
      [](EditParams& e) { e.denoise = 30.0f; },
      [](EditParams& e) { e.retouch.push_back({}); },  // spots chain their own keys
      [](EditParams& e) { e.rotate90 = 4; },           // four quarter turns are none
  };
  const std::uint64_t k = retouch_key_of(EditParams{});
  // The index is the label of a failure: 3 means the key told rotate90 = 4 apart from 0, which it
  // must not, since both leave the frame unturned.
  for (std::size_t i = 0; i < std::size(later); ++i) {
    EditParams e;
    later[i](e);
    EXPECT_EQ(retouch_key_of(e), k) << i;
  }
}

}  // namespace
}  // namespace quillmere_lib::protocol
