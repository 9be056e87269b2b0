// Writing and reading a record of 40 float members, the size of an edit,
// which the catalogue writes on every slider release and reads per render.
#include <string>

#include <benchmark/benchmark.h>

#include "lx_core/json_record.hpp"

// One list drives the struct, its JSON description and the sample values, so the three keep the
// same members in the same order.
#define FORTY(X)                                                                                                   \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) \
  X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37)  \
  X(38) X(39)

namespace {
struct Forty {
#define MEMBER(n) float dial_##n = 0.0f;
  FORTY(MEMBER)
#undef MEMBER
};
}  // namespace

// The unnamed namespace closes before this because a specialization must be declared in a
// namespace that encloses its template.
template <>
struct lx_core::json::Describe<Forty> {
  static constexpr std::string_view name = "Forty";
// Each expansion ends in a comma; the last one is accepted only because the tuple below is
// initialised with braces.
#define FIELD(n) json::field("dial_" #n, &Forty::dial_##n),
  static constexpr auto fields = std::tuple{FORTY(FIELD)};
#undef FIELD
};

namespace {

Forty sample() {
  Forty f;
  float x = 0.37f;
// Each value feeds the next, so all differ: dial_0 is 0.37 * 1.37 - 0.61 = -0.1031, dial_1 about
// -0.7512, and dial_39 is near -376,000.
#define SET(n) f.dial_##n = (x = x * 1.37f - 0.61f);
  FORTY(SET)
#undef SET
  return f;
}

void BM_WriteFortyFloatRecord(benchmark::State& state) {
  const Forty f = sample();
  for (auto _ : state) {
    auto text = lx_core::json::to_text(f);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteFortyFloatRecord);

void BM_ReadFortyFloatRecord(benchmark::State& state) {
  // Made once before the loop, so only parsing is timed.
  const std::string text = *lx_core::json::to_text(sample());
  for (auto _ : state) {
    auto r = lx_core::json::from_text<Forty>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFortyFloatRecord);

}  // namespace
