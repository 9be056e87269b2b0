// The learned first fill that the patch-based inpainting may ask for.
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

}  // namespace lx_image::inpaint
