/*
 * Checks which parts of an edit change the key under which a denoised frame is kept. The tests
 * derive a key from a base edit, change one thing and compare: whatever shapes the frame up to the
 * denoise stage must give a new key, and later dials must leave it alone. A missed input would let
 * a stale frame be reused, and a needless one would repeat the denoising. The last test fixes the
 * exact bytes that are hashed.
 */
#include <functional>

#include <gtest/gtest.h>

#include "lx_core/hash.hpp"
#include "lx_core/model/edit.hpp"
#include "quillmere_lib/protocol.hpp"

namespace quillmere_lib::protocol {
namespace {

using lx_core::model::DenoiseMethod;
using lx_core::model::EditParams;

// The amount, the detail and one spot are set, so that the cases have something to alter. The
// "spot moved" case indexes retouch[0].points[0] and needs both to exist.
EditParams base() {
  EditParams e;
  e.denoise = 40.0f;
  e.denoise_detail = 20.0f;
  e.retouch.push_back({});
  e.retouch[0].points = {{0.2f, 0.3f}};
  e.retouch[0].radius = 0.02f;
  return e;
}

// Photo 17, long edge 2560, flag on, variant 1. Tests that vary one of these call denoise_key
// directly.
std::uint64_t key_of(const EditParams& e) { return denoise_key(17, 2560, e, true, 1); }

TEST(DenoiseKey, ChangesWithEverythingThatShapesTheFrameReachingTheStage) {
  struct Case {
    const char* what;
    std::function<void(EditParams&)> change;
  } cases[] = {
      {"amount", [](EditParams& e) { e.denoise = 41.0f; }},
      {"method", [](EditParams& e) { e.denoise_method = DenoiseMethod::Ai; }},
      {"quarter turn", [](EditParams& e) { e.rotate90 = 1; }},
      {"horizontal flip", [](EditParams& e) { e.flip_h = true; }},
      {"vertical flip", [](EditParams& e) { e.flip_v = true; }},
      {"lens distortion", [](EditParams& e) { e.lens.distortion = 10.0f; }},
      {"red fringing", [](EditParams& e) { e.lens.ca_red = 1.0f; }},
      {"blue fringing", [](EditParams& e) { e.lens.ca_blue = -1.0f; }},
      {"automatic lens share", [](EditParams& e) { e.lens_auto = 50.0f; }},
      {"crop", [](EditParams& e) { e.crop = lx_core::model::Crop{0.1f, 0.1f, 0.8f, 0.8f, 0.0f}; }},
      {"spot moved", [](EditParams& e) { e.retouch[0].points[0][0] = 0.25f; }},
      {"spot added", [](EditParams& e) { e.retouch.push_back(e.retouch[0]); }},
      {"spot switched off", [](EditParams& e) { e.retouch[0].off = true; }},
      {"removal fill", [](EditParams& e) { e.remove_mode = lx_core::model::RemoveMode::Patches; }},
  };
  const std::uint64_t k = key_of(base());
  for (const Case& c : cases) {
    // Each case starts from a fresh base, so a difference in the key comes from that one change.
    EditParams e = base();
    c.change(e);
    EXPECT_NE(key_of(e), k) << c.what;
  }
  // The edit is keyed as it renders: a switched-off lens correction is none.
  EditParams off = base();
  // The distortion of 10 would change the key by itself, as the case above shows. With "lens"
  // disabled it counts as 0, the same as in the base.
  off.lens.distortion = 10.0f;
  off.disabled = {"lens"};
  EXPECT_EQ(key_of(off), k);
  EXPECT_NE(denoise_key(18, 2560, base(), true, 1), k) << "photo";
  EXPECT_NE(denoise_key(17, 1280, base(), true, 1), k) << "long edge";
  EXPECT_NE(denoise_key(17, 2560, base(), true, 0), k) << "variant";
}

TEST(DenoiseKey, StaysForDialsAfterTheStage) {
  const std::function<void(EditParams&)> later[] = {
      [](EditParams& e) { e.ev = 1.0f; },
      [](EditParams& e) { e.clarity = 30.0f; },
      [](EditParams& e) { e.sharpen.amount = 50.0f; },
      [](EditParams& e) { e.dehaze = 20.0f; },
      [](EditParams& e) { e.denoise_detail = 70.0f; },  // the wavelet's detail is given back after the cache
      [](EditParams& e) { e.rotate90 = 4; },            // four quarter turns are none
  };
  const std::uint64_t k = key_of(base());
  for (std::size_t i = 0; i < std::size(later); ++i) {
    EditParams e = base();
    later[i](e);
    EXPECT_EQ(key_of(e), k) << i;
  }
}

TEST(DenoiseKey, YondKeysItsDetailAndTheFlagDropsTheAmount) {
  EditParams y = base();
  y.denoise_method = DenoiseMethod::Yond;
  // The detail is part of the key for Yond, though the wavelet's is left out, as the test before
  // shows.
  EditParams y2 = y;
  y2.denoise_detail = 70.0f;
  EXPECT_NE(key_of(y), key_of(y2));

  EditParams ai = base();
  ai.denoise_method = DenoiseMethod::Ai;
  EditParams ai2 = ai;
  ai2.denoise = 90.0f;
  // With the flag off, amounts 40 and 90 share one key for the Ai method; with it on they differ.
  EXPECT_EQ(denoise_key(17, 2560, ai, false, 1), denoise_key(17, 2560, ai2, false, 1));
  EXPECT_NE(denoise_key(17, 2560, ai, true, 1), denoise_key(17, 2560, ai2, true, 1));
}

TEST(DenoiseKey, IsSipHashOverTheLittleEndianLayout) {
  // A plain edit, written out byte by byte as the layout gives it.
  EditParams e;
  // Only the amount is set, so the remaining fields hash as the zeros written below.
  e.denoise = 25.0f;
  lx_core::hash::SipHasher13 h;
  h.write_i64(5);
  h.write_u32(1600);
  // This is the variant, which is hashed as 64 bits right after the long edge.
  h.write_u64(0);
  h.write_f32(25.0f);
  h.write_u8(0);                         // wavelet
  for (int i = 0; i < 3; ++i) h.write_u8(0);  // turns, flips
  for (int i = 0; i < 4; ++i) h.write_f32(0.0f);  // lens dials
  h.write_u8(0);                         // no crop
  // The number of spots is written even when it is zero; no spot data follows it here.
  h.write_u64(0);                        // no spots
  h.write_u8(0);                         // removal fill "auto"
  EXPECT_EQ(denoise_key(5, 1600, e, true, 0), h.finish());
}

}  // namespace
}  // namespace quillmere_lib::protocol
