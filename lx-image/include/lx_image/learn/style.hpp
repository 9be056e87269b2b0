// What stored learning records amount to: the learned delta for one
// photograph, and the summary the style panel shows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/propagate.hpp"
#include "lx_image/learn.hpp"

namespace lx_image::learn::style {

// A pair a learned style leaves out.
struct RejectedPair {
  std::string source;    // display text of the path
  std::string finished;  // display text of the path
  float rmse = 0.0f;
  std::string reason;
  bool operator==(const RejectedPair&) const = default;
};

struct StyleSummary {
  std::size_t pairs_total = 0;
  std::size_t pairs_used = 0;  // reliable records
  lx_core::model::EditParams mean_edit;
  lx_core::model::EditParams spread;  // population standard deviations
  float median_rmse = 0.0f;
  float p90_rmse = 0.0f;
  float worst_rmse = 0.0f;
  std::size_t cropped = 0;
  std::size_t levelled = 0;  // crops turned by more than 0.05 degrees
  std::vector<RejectedPair> rejected;  // worst first
  std::size_t stale = 0;     // fitted by an older fitter
  bool operator==(const StyleSummary&) const = default;
};

// The weighted mean delta of the reliable records' fitted edits, each with
// the whole camera look; weight i belongs to record i (1 beyond the list).
// None when no record is reliable.
std::optional<lx_core::propagate::StyleDelta> learned_delta_weighted(std::span<const PairRecord> records,
                                                                     std::span<const float> weights);

StyleSummary summarize(std::span<const PairRecord> records);

}  // namespace lx_image::learn::style

template <>
struct lx_core::json::Describe<lx_image::learn::style::RejectedPair> {
  using R = lx_image::learn::style::RejectedPair;
  static constexpr std::string_view name = "RejectedPair";
  static constexpr auto fields = std::tuple{
      json::field("source", &R::source),
      json::field("finished", &R::finished),
      json::field("rmse", &R::rmse),
      json::field("reason", &R::reason),
  };
};

template <>
struct lx_core::json::Describe<lx_image::learn::style::StyleSummary> {
  using S = lx_image::learn::style::StyleSummary;
  static constexpr std::string_view name = "StyleSummary";
  static constexpr auto fields = std::tuple{
      json::field("pairs_total", &S::pairs_total), json::field("pairs_used", &S::pairs_used),
      json::field("mean_edit", &S::mean_edit),     json::field("spread", &S::spread),
      json::field("median_rmse", &S::median_rmse), json::field("p90_rmse", &S::p90_rmse),
      json::field("worst_rmse", &S::worst_rmse),   json::field("cropped", &S::cropped),
      json::field("levelled", &S::levelled),       json::field("rejected", &S::rejected),
      json::field("stale", &S::stale),
  };
};
