#include "quillmere_lib/state/learned_style.hpp"

namespace quillmere_lib::state {
namespace {

class NothingLearned final : public LearnedStyle {
 public:
  lx_core::Result<StyleLean> lean(const std::shared_ptr<lx_core::catalog::Catalog>&) const override {
    return StyleLean{};
  }
};

}  // namespace

std::shared_ptr<const LearnedStyle> nothing_learned() {
  static const auto none = std::make_shared<const NothingLearned>();
  return none;
}

}  // namespace quillmere_lib::state
