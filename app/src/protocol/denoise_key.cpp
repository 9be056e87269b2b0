// The denoise cache's key of a render. Everything that changes the frame
// reaching the denoise stage, or the stage itself, goes in; later dials do
// not, so moving them reuses the denoised frame. Byte layout, little-endian,
// floats as their bit patterns: photo id (8), long edge (4), variant (8),
// [amount (4)], method (1), [yond detail (4)], quarter turns modulo 4 (1),
// flip_h (1), flip_v (1), lens distortion, red and blue fringing and the
// automatic lens share (4 each), crop present (1) [x, y, w, h, angle (4
// each)], spot count (8) and per spot its id (4), kind (1), point count (8),
// points (4 + 4 each), radius, feather, opacity, source x and y (4 each),
// off (1); then the removal fill mode (1).
#include "lx_core/hash.hpp"
#include "lx_core/model/edit.hpp"
#include "quillmere_lib/protocol.hpp"

namespace quillmere_lib::protocol {

std::uint64_t denoise_key(std::int64_t photo_id, std::uint32_t long_edge, const lx_core::model::EditParams& edit,
                          bool with_amount, std::uint64_t variant) {
  const auto rendered = edit.as_rendered();
  const lx_core::model::EditParams& e = *rendered;
  lx_core::hash::SipHasher13 h;
  h.write_i64(photo_id);
  h.write_u32(long_edge);
  h.write_u64(variant);
  if (with_amount) h.write_f32(e.denoise);
  h.write_u8(static_cast<std::uint8_t>(e.denoise_method));
  if (e.denoise_method == lx_core::model::DenoiseMethod::Yond) h.write_f32(e.denoise_detail);
  h.write_u8(static_cast<std::uint8_t>(e.rotate90 % 4));
  h.write_u8(e.flip_h ? 1 : 0);
  h.write_u8(e.flip_v ? 1 : 0);
  h.write_f32(e.lens.distortion);
  h.write_f32(e.lens.ca_red);
  h.write_f32(e.lens.ca_blue);
  h.write_f32(e.lens_auto);
  h.write_u8(e.crop ? 1 : 0);
  if (e.crop) {
    h.write_f32(e.crop->x);
    h.write_f32(e.crop->y);
    h.write_f32(e.crop->w);
    h.write_f32(e.crop->h);
    h.write_f32(e.crop->angle_deg);
  }
  h.write_u64(e.retouch.size());
  for (const auto& s : e.retouch) {
    h.write_u32(s.id);
    h.write_u8(static_cast<std::uint8_t>(s.kind));
    h.write_u64(s.points.size());
    for (const auto& p : s.points) {
      h.write_f32(p[0]);
      h.write_f32(p[1]);
    }
    h.write_f32(s.radius);
    h.write_f32(s.feather);
    h.write_f32(s.opacity);
    h.write_f32(s.source[0]);
    h.write_f32(s.source[1]);
    h.write_u8(s.off ? 1 : 0);
  }
  h.write_u8(static_cast<std::uint8_t>(e.remove_mode));
  return h.finish();
}

}  // namespace quillmere_lib::protocol
