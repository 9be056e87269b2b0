// Filling a hole in a small RGB window with texture from the rest of the
// same window, coarse to fine over a pyramid, optionally led by a learned
// first fill.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lx_image::inpaint {

class Guide {
 public:
  virtual ~Guide() = default;
  struct Guess {
    std::vector<float> rgb;  // width * height RGB triples on 0 ... 1
    float detail = 1.0f;
  };
  // window: width * height RGB triples on 0 ... 1; hole: 1 = hole, 0 = known.
  virtual std::expected<Guess, std::string> guess(const std::vector<float>& window, std::uint32_t width,
                                                  std::uint32_t height, const std::vector<std::uint8_t>& hole) = 0;
};

// The window (width x height RGB triples) with every hole pixel (hole byte
// non-zero) rebuilt from 7 x 7 patches of its known part; known pixels come
// back unchanged. A guide's answer lays out the large structure: the search
// starts at the pyramid level its detail factor resolves. A failing or
// inconsistent guide is logged and the fill goes on without it. Windows
// under 7 pixels either way, sizes that disagree and windows without a hole
// come back as they are. The same input gives the same bytes on any number
// of threads.
std::vector<float> fill_guided(const std::vector<float>& pixels, std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint8_t>& hole, Guide* guide);

}  // namespace lx_image::inpaint
