// Hand-set grades and what they teach.
//
// A hand-set grade is the photo's verdict in the active library's
// catalogue, and also a lesson in the application-wide grade store
// (lx_core::grade_store), which pairs it with what the application would
// have said of the photo under the base score configuration. The catalogue
// is the truth; the store is derived from it and may always be brought back
// in step with `sync_grades_from_catalog`. The two are separate databases:
// a command holds at most one of their locks at a time, and every store
// step is skipped without a word while no store is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/grade.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::state {
class AppState;
}

namespace quillmere_lib::commands {

// One score term whose learned weight is worth mentioning.
struct TermWeightDto {
  std::string name;
  float weight = 1.0f;  // the learned multiplier; 1 is the application's own weighting
  bool operator==(const TermWeightDto&) const = default;
};

// One kind of photograph with weights of its own.
struct LearnedKindDto {
  std::vector<std::string> tags;
  std::uint32_t calls = 0;
  float agreement = 0.0f;
  float agreement_before = 0.0f;
  std::vector<TermWeightDto> terms;
  bool operator==(const LearnedKindDto&) const = default;
};

// The learned score offsets.
struct LearnedOffsetDto {
  float typical = 0.0f;
  float least = 0.0f;
  float most = 0.0f;
  std::uint32_t anchors = 0;
  float agreement = 0.0f;
  float agreement_before = 0.0f;
  bool operator==(const LearnedOffsetDto&) const = default;
};

// What has been learned: weights (overall, or per kind beside an overall
// set) and/or offsets.
struct LearnedTasteDto {
  std::uint32_t calls = 0;                  // of the weight fit, else of the offset fit
  std::vector<TermWeightDto> terms;         // of the overall weights; empty with offsets only
  std::optional<float> agreement;           // none with offsets only
  std::optional<float> agreement_before;
  std::vector<LearnedKindDto> kinds;        // empty when one overall set was learned
  std::optional<LearnedOffsetDto> offset;
  bool operator==(const LearnedTasteDto&) const = default;
};

// The reply of grade_learning.
struct GradeLearningDto {
  std::int64_t calls = 0;  // lessons in the store, every library; 0 when it is not open
  float perfect_score = 0.0f;
  float good_score = 0.0f;
  std::optional<LearnedTasteDto> learned;
  std::uint32_t min_calls = 0;
  std::uint32_t min_calls_terms = 0;
  bool operator==(const GradeLearningDto&) const = default;
};

// The terms whose weight lies at least 0.1 from 1, named as the report
// names them ("faces" for the people term), furthest from 1 first; equal
// distances keep the terms' order. A weight that is not a finite number
// is left out. Pure.
std::vector<TermWeightDto> notable_terms(const lx_core::grade::ScoreWeights& weights);

// Copies every hand-set grade of the active library into the grade store
// (adding and replacing lessons, never deleting one) in one transaction;
// lessons already on record unchanged keep their row and time. Reports
// nothing: a failed read or write leaves the store as it was; logs at debug
// level how many are on record.
void sync_grades_from_catalog(const state::AppState& app);

// "set_grade" {"photoId", "grade"}: the user's grade in the catalogue, then
// the lesson when the store is open and the photo has an aesthetic value.
// Only the catalogue write can fail the call.
Reply set_grade(Call& call);
// "clear_grade" {"photoId"}: back to the application's own grade; true when
// the photo still has a verdict afterwards.
Reply clear_grade(Call& call);
// "forget_my_grades": deletes every lesson of every library; the number
// deleted (0 with no store open). Takes no state.
Reply forget_my_grades(Call& call);
// "grade_learning": what the store has learned, after a sync. Answers once
// its state is there, whatever the store does.
Reply grade_learning(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::TermWeightDto> {
  using D = quillmere_lib::commands::TermWeightDto;
  static constexpr std::string_view name = "TermWeightDto";
  static constexpr auto fields = std::tuple{
      json::field("name", &D::name),
      json::field("weight", &D::weight),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::LearnedKindDto> {
  using D = quillmere_lib::commands::LearnedKindDto;
  static constexpr std::string_view name = "LearnedKindDto";
  static constexpr auto fields = std::tuple{
      json::field("tags", &D::tags),
      json::field("calls", &D::calls),
      json::field("agreement", &D::agreement),
      json::field("agreement_before", &D::agreement_before),
      json::field("terms", &D::terms),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::LearnedOffsetDto> {
  using D = quillmere_lib::commands::LearnedOffsetDto;
  static constexpr std::string_view name = "LearnedOffsetDto";
  static constexpr auto fields = std::tuple{
      json::field("typical", &D::typical),
      json::field("least", &D::least),
      json::field("most", &D::most),
      json::field("anchors", &D::anchors),
      json::field("agreement", &D::agreement),
      json::field("agreement_before", &D::agreement_before),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::LearnedTasteDto> {
  using D = quillmere_lib::commands::LearnedTasteDto;
  static constexpr std::string_view name = "LearnedTasteDto";
  static constexpr auto fields = std::tuple{
      json::field("calls", &D::calls),
      json::field("terms", &D::terms),
      json::field("agreement", &D::agreement),
      json::field("agreement_before", &D::agreement_before),
      json::field("kinds", &D::kinds),
      json::field("offset", &D::offset),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::GradeLearningDto> {
  using D = quillmere_lib::commands::GradeLearningDto;
  static constexpr std::string_view name = "GradeLearningDto";
  static constexpr auto fields = std::tuple{
      json::field("calls", &D::calls),
      json::field("perfect_score", &D::perfect_score),
      json::field("good_score", &D::good_score),
      json::field("learned", &D::learned),
      json::field("min_calls", &D::min_calls),
      json::field("min_calls_terms", &D::min_calls_terms),
  };
};
