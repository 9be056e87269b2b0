// The retouch fill cache's frame key: what identifies the frame arriving at
// the retouch stage. Byte layout, little-endian, floats as their bit
// patterns: photo id (8), long side (4), route flag (8), quarter turns modulo 4 (1),
// flip_h (1), flip_v (1), [crop x, y, w, h, angle (4 each) when set], then
// lens distortion, red and blue fringing and the automatic lens share (4
// each). The lens goes in because the geometry step corrects it before
// retouch: a moved lens dial shifts the content under every spot.
#include "lx_core/hash.hpp"
#include "lx_core/model/edit.hpp"
#include "quillmere_lib/protocol.hpp"

namespace quillmere_lib::protocol {

std::uint64_t retouch_key(std::int64_t photo_id, std::uint32_t long_side, std::uint64_t route,
                          const lx_core::model::EditParams& edit) {
  const auto rendered = edit.as_rendered();
  const lx_core::model::EditParams& e = *rendered;
  lx_core::hash::SipHasher13 h;
  h.write_i64(photo_id);
  h.write_u32(long_side);
  h.write_u64(route);
  h.write_u8(static_cast<std::uint8_t>(e.rotate90 % 4));
  h.write_u8(e.flip_h ? 1 : 0);
  h.write_u8(e.flip_v ? 1 : 0);
  if (e.crop) {
    h.write_f32(e.crop->x);
    h.write_f32(e.crop->y);
    h.write_f32(e.crop->w);
    h.write_f32(e.crop->h);
    h.write_f32(e.crop->angle_deg);
  }
  h.write_f32(e.lens.distortion);
  h.write_f32(e.lens.ca_red);
  h.write_f32(e.lens.ca_blue);
  h.write_f32(e.lens_auto);
  return h.finish();
}

}  // namespace quillmere_lib::protocol
