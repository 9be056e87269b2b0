// Writing and reading whole edits: the catalogue writes one on every slider
// release, the image service writes one into every render cache key, and
// the catalogue reads one per render. A neutral edit is the common case; a
// heavy one (8 layers, 20 painted masks of 50 strokes of 200 points) is the
// worst a careful retoucher produces.
#include <cmath>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "lx_core/json.hpp"
#include "lx_core/model/edit.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace {

using lx_core::model::EditParams;

EditParams heavy_edit() {
  EditParams e;
  e.ev = 0.35f;
  e.contrast = 12.0f;
  e.curve = {{0.25f, 0.2f}, {0.75f, 0.82f}};
  for (std::uint32_t l = 1; l <= 8; ++l) {
    lx_core::model::MaskLayer layer;
    layer.id = l;
    layer.name = "Layer " + std::to_string(l);
    layer.class_ids = {static_cast<std::uint16_t>(l)};
    layer.mask_ids = {l, l + 8};
    layer.params.ev = 0.1f * static_cast<float>(l);
    layer.params.curve = {{0.3f, 0.35f}};
    e.layers.push_back(layer);
  }
  float t = 0.0f;
  for (std::uint32_t m = 1; m <= 20; ++m) {
    lx_core::model::PaintedMask mask;
    mask.id = m;
    mask.name = "Mask " + std::to_string(m);
    for (int s = 0; s < 50; ++s) {
      lx_core::model::Stroke stroke;
      stroke.radius = 0.05f;
      stroke.feather = 0.5f;
      stroke.erase = (s % 7) == 0;
      for (int p = 0; p < 200; ++p) {
        t += 0.0037f;
        stroke.points.push_back({0.5f + 0.4f * std::sin(t), 0.5f + 0.4f * std::cos(t * 1.3f)});
      }
      mask.strokes.push_back(std::move(stroke));
    }
    e.painted.push_back(std::move(mask));
  }
  return e;
}

void write_bench(benchmark::State& state, const EditParams& e) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = e.serialize();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void read_bench(benchmark::State& state, const EditParams& e) {
  const std::string text = *e.serialize();
  for (auto _ : state) {
    auto r = EditParams::from_json(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteNeutralEdit(benchmark::State& state) { write_bench(state, EditParams{}); }
void BM_ReadNeutralEdit(benchmark::State& state) { read_bench(state, EditParams{}); }
void BM_WriteHeavyEdit(benchmark::State& state) { write_bench(state, heavy_edit()); }
void BM_ReadHeavyEdit(benchmark::State& state) { read_bench(state, heavy_edit()); }

// A save of the heavy edit as the page posts it, read as the command
// channel reads a call and taken as set_edit takes its params; beside it,
// the same params read straight from their text (the floor for taking
// them), both over the page's own writing of the points (doubles of up to
// 17 digits, as JSON.stringify gives them).
std::string page_text(const EditParams& e) {
  auto v = lx_core::json::parse(*e.serialize()).value();
  for (auto& mask : *v.if_object()) {
    if (mask.key != "painted") continue;
    for (auto& m : *mask.value.if_array())
      for (auto& f : *m.if_object())
        if (f.key == "strokes")
          for (auto& stroke : *f.value.if_array())
            for (auto& g : *stroke.if_object())
              if (g.key == "points")
                for (auto& pt : *g.value.if_array())
                  for (auto& c : *pt.if_array()) {
                    const double x = std::stod(c.if_number()->lexeme) + 1e-9;  // not a short decimal
                    c = lx_core::json::Value(lx_core::json::Number{fmt::format("{:.17g}", x), false});
                  }
  }
  return lx_core::json::json_text(v);
}

void BM_SetEditCallHeavy(benchmark::State& state) {
  const std::string params = page_text(heavy_edit());
  const std::string text = R"({"cmd":"set_edit","args":{"photoId":1,"params":)" + params + "}}";
  quillmere_lib::commands::ManagedState managed;
  for (auto _ : state) {
    auto call = quillmere_lib::commands::read_call_message(text);
    quillmere_lib::commands::Call c("set_edit", call->args, managed);
    auto read = c.arg<EditParams>("params");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_SetEditParamsFromTextHeavy(benchmark::State& state) {
  const std::string params = page_text(heavy_edit());
  for (auto _ : state) {
    auto read = EditParams::from_json(params);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * params.size()));
}
BENCHMARK(BM_SetEditCallHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetEditParamsFromTextHeavy)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WriteNeutralEdit);
BENCHMARK(BM_ReadNeutralEdit);
BENCHMARK(BM_WriteHeavyEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeavyEdit)->Unit(benchmark::kMillisecond);

}  // namespace
