/*
 * Turns the stored style samples into a bias for single photographs. lean() reads the samples once
 * and returns a function that chooses among them for a given photograph, loads the chosen records
 * and their weights, and blends them into one delta.
 */
#include "quillmere_lib/state/learned_style.hpp"

#include <algorithm>

#include "lx_image/learn/style.hpp"
#include "quillmere_lib/commands/style.hpp"

namespace quillmere_lib::state {
namespace {

class LearnedInStore final : public LearnedStyle {
 public:
  explicit LearnedInStore(std::shared_ptr<lx_core::style_store::StyleStore> store) : store_(std::move(store)) {}

  lx_core::Result<StyleLean> lean(const std::shared_ptr<lx_core::catalog::Catalog>& catalog) const override {
    auto samples = store_->read_samples(true);
    if (!samples) return std::unexpected(std::move(samples.error()));
    StyleLean lean;
    lean.reliable = static_cast<std::size_t>(std::count_if(
        samples->begin(), samples->end(), [](const lx_core::style_store::StyleSample& s) { return s.reliable; }));
    // Held through a shared pointer, so copies of the bias function share one list of samples.
    auto read = std::make_shared<const std::vector<lx_core::style_store::StyleSample>>(std::move(*samples));
    // Captures the store and the catalog by shared pointer, so the function stays usable after
    // this object is gone.
    lean.bias = [store = store_, catalog, read](const lx_core::model::Photo& photo)
        -> std::optional<lx_core::propagate::StyleDelta> {
      const auto choice = lx_core::style_store::choose(*read, commands::style_target(*catalog, photo));
      // No matching sample means no bias, which differs from a delta of zero.
      if (choice.sample_ids.empty()) return std::nullopt;
      const auto records = commands::records_from(*store, choice.sample_ids);
      const auto weights = commands::weights_for(*store, choice, records);
      return lx_image::learn::style::learned_delta_weighted(records, weights);
    };
    return lean;
  }

 private:
  std::shared_ptr<lx_core::style_store::StyleStore> store_;
};

}  // namespace

std::shared_ptr<const LearnedStyle> learned_in(std::shared_ptr<lx_core::style_store::StyleStore> store) {
  return std::make_shared<const LearnedInStore>(std::move(store));
}

}  // namespace quillmere_lib::state
