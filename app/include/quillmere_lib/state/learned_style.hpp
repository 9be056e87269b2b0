// The photographer's learned style as propagation leans on it ("My style"):
// the samples of the enabled sessions read once, how many of them are
// reliable, and the bias that proposes each scene member's own learned
// edit from them.
#pragma once

#include <cstddef>
#include <memory>

#include "lx_core/catalog.hpp"
#include "lx_core/error.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/style_store.hpp"

namespace quillmere_lib::state {

struct StyleLean {
  std::size_t reliable = 0;  // samples marked reliable among those read
  lx_core::pipeline::StyleBias bias;
};

class LearnedStyle {
 public:
  virtual ~LearnedStyle() = default;
  // Reads the samples once (a read failure is returned) and builds the
  // bias over `catalog`'s photographs.
  virtual lx_core::Result<StyleLean> lean(const std::shared_ptr<lx_core::catalog::Catalog>& catalog) const = 0;
};

// The style learned in `store`: each member's own learned delta, from the
// samples of the enabled sessions chosen for it by keywords and tones.
std::shared_ptr<const LearnedStyle> learned_in(std::shared_ptr<lx_core::style_store::StyleStore> store);

}  // namespace quillmere_lib::state
