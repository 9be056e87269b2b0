// LibRaw with the heavy loops of its processing on the data-parallel pool
// (private to the RAW development).
//
// LibRaw's processing of one photograph runs on the calling thread alone
// (its OpenMP regions are kept to that thread, see raw.cpp). For the steps
// that take most of its time this decoder runs its own loops instead, each
// giving exactly LibRaw's bytes:
//   - the scaling between black and white level, when no black level per
//     colour or pattern is left to subtract (LibRaw's own loop otherwise);
//   - the colour conversion, when it converts nothing (the camera's own
//     colours with no brightening: LibRaw's loop would only count a
//     histogram for the brightening);
//   - patterned pixel grouping for a Bayer mosaic (two greens on a diagonal
//     of every 2 x 2 cell), in two passes over rows: the border average and
//     the green plane, then red and blue at every site. Each pass reads only
//     what the one before wrote, so the rows of a pass can run in any order.
// Everything else (other mosaics, other interpolations) is LibRaw's.
#pragma once

#include <libraw/libraw.h>

namespace lx_image::decode::detail {

class Decoder final : public LibRaw {
 public:
  Decoder();
  // Our loops on (the default) or LibRaw's own everywhere; for tests that
  // compare the two.
  static void use_own_loops(bool on) noexcept;
  static bool own_loops() noexcept;
  // Before processing: LibRaw's image (four samples a pixel) allocated as
  // LibRaw allocates it, on huge pages and touched on the pool, so that
  // LibRaw's own copy of the samples into it (one thread) meets no page
  // faults. LibRaw keeps an image it finds (it does on a second
  // processing) after clearing it.
  void prepare_image();
  // Frees the unpacked sensor samples once processing no longer needs them
  // (the processed image stays; nothing may read the samples afterwards).
  void release_samples() noexcept;

 protected:
  void scale_colors_loop(float scale_mul[4]) override;
  void convert_to_rgb_loop(float out_cam[3][4]) override;

 private:
  static void interpolate_bayer(void* self);
  bool bayer_ppg_applies() const;
  void bayer_ppg();
};

}  // namespace lx_image::decode::detail
