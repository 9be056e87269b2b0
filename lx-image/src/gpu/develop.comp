// The per-pixel tone operators of the develop chain on the GPU: the same
// steps, in the same order, as the CPU's develop_cpu, from sRGB bytes to
// sRGB bytes. Colour ranges are not here: they judge each pixel by its
// neighbourhood, which one chunk of a frame cannot see, so frames with
// colour ranges stay on the CPU.
//
// One invocation handles the pixels i, i + stride, i + 2 stride, ... of the
// chunk (a grid-stride loop), so the shader is right for any pixel count and
// any dispatch size.
#version 450

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

// Packed pixels: red bits 0-7, green 8-15, blue 16-23; 255 in bits 24-31.
layout(std430, set = 0, binding = 0) buffer Pixels { uint pixels[]; };

// The C++ side's gpu::Params, byte for byte (std140).
layout(std140, set = 0, binding = 1) uniform Params {
  uint n_pixels;
  uint flags;
  uint width;
  uint pixel_offset;  // the chunk's first pixel in the whole frame
  float gain;
  float wb_r;
  float wb_b;
  float c_exp;
  float hl_ev;
  float sh_ev;
  float sat;
  float vib;
  uint height;
  uint n_ranges;
  float vig_ev;
  float vig_inner;
  float vig_outer;
  float _pad0;
  float _pad1;
  float _pad2;
  vec4 ranges[24];  // kept for the layout; not read here
} p;

// The output tables end to end: red 0-255, green 256-511, blue 512-767.
layout(std430, set = 0, binding = 2) readonly buffer CurveLut { float curve_lut[]; };

const uint FLAG_WB = 1u;
const uint FLAG_CONTRAST = 2u;
const uint FLAG_ZONES = 4u;
const uint FLAG_SATVIB = 8u;
const uint FLAG_CURVE = 16u;
const uint FLAG_VIGNETTE = 32u;

// 0.2126, 0.7152, 0.0722: linear luma weights of the sRGB primaries.
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

vec3 srgb_decode(vec3 v) {
  return mix(pow((v + 0.055) / 1.055, vec3(2.4)), v / 12.92, lessThanEqual(v, vec3(0.04045)));
}

float srgb_encode1(float v) {
  v = clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? v * 12.92 : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

vec3 srgb_encode(vec3 v) { return vec3(srgb_encode1(v.r), srgb_encode1(v.g), srgb_encode1(v.b)); }

void main() {
  const uint stride = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < p.n_pixels; i += stride) {
    const uint word = pixels[i];
    vec3 c = vec3(float(word & 0xFFu), float((word >> 8) & 0xFFu), float((word >> 16) & 0xFFu)) / 255.0;
    c = srgb_decode(c);

    if ((p.flags & FLAG_WB) != 0u) {
      c.r *= p.wb_r;
      c.b *= p.wb_b;
    }
    c *= p.gain;
    if ((p.flags & FLAG_CONTRAST) != 0u) c = 0.18 * pow(max(c, vec3(0.0)) / 0.18, vec3(p.c_exp));
    if ((p.flags & FLAG_ZONES) != 0u) {
      const float ln = srgb_encode1(clamp(dot(c, LUMA), 0.0, 1.0));
      const float zone = exp2(p.hl_ev * ln * ln + p.sh_ev * (1.0 - ln) * (1.0 - ln));
      c = max(c * zone, vec3(0.0));
    }
    if ((p.flags & FLAG_SATVIB) != 0u) {
      const float l = dot(c, LUMA);
      const float mx = max(c.r, max(c.g, c.b));
      const float mn = min(c.r, min(c.g, c.b));
      const float s = mx > 0.000001 ? (mx - mn) / mx : 0.0;
      const float k = max(1.0 + p.sat + p.vib * (1.0 - s), 0.0);
      c = max(vec3(l) + (c - vec3(l)) * k, vec3(0.0));
    }
    if ((p.flags & FLAG_VIGNETTE) != 0u) {
      // The pixel's place in the whole frame, not the chunk, so chunks meet
      // without a seam.
      const uint g = p.pixel_offset + i;
      const float fx = (float(g % p.width) + 0.5) / float(p.width);
      const float fy = (float(g / p.width) + 0.5) / float(p.height);
      const float u = 2.0 * fx - 1.0;
      const float v = 2.0 * fy - 1.0;
      // Divided by the centre-to-corner distance: 1 at the frame's corners.
      const float r = sqrt(u * u + v * v) / 1.41421356;
      float k;
      if (p.vig_inner < p.vig_outer) {
        const float t = clamp((r - p.vig_inner) / (p.vig_outer - p.vig_inner), 0.0, 1.0);
        k = t * t * (3.0 - 2.0 * t);
      } else {
        k = r >= p.vig_outer ? 1.0 : 0.0;
      }
      c *= exp2(p.vig_ev * k);
    }
    c = srgb_encode(c);
    if ((p.flags & FLAG_CURVE) != 0u) {
      const uvec3 k = uvec3(roundEven(c * 255.0));
      c = vec3(curve_lut[k.r], curve_lut[256u + k.g], curve_lut[512u + k.b]);
    }
    const uvec3 b = uvec3(clamp(roundEven(c * 255.0), 0.0, 255.0));
    pixels[i] = b.r | (b.g << 8) | (b.b << 16) | 0xFF000000u;
  }
}
