/*
 * Suggests tone settings for a photograph and makes the histogram of its developed picture. Both
 * commands start with measured, which gathers the library, the record, the current edit and the
 * as-shot white balance, and then open the photograph's proxy. auto_tone shrinks that proxy and
 * hands it to an autotone routine; photo_histogram applies the camera look, develops with the
 * current edit and counts sampled pixels. The results go back to the page, and neither command
 * saves an edit.
 */
#include "quillmere_lib/commands/tone.hpp"

#include <algorithm>
#include <cmath>

#include "lx_core/text.hpp"
#include "lx_image/autotone.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/resize.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "quillmere_lib/state/proxy.hpp"

namespace quillmere_lib::commands {
namespace {

using lx_core::model::EditParams;
using lx_core::model::Photo;

constexpr std::uint32_t kAutoToneEdge = 256;
constexpr std::uint64_t kPixelsPerSampleStep = 300'000;

// What both commands start from: the photograph, its current edit and its
// as-shot white balance.
struct Measured {
  // Held for the whole command, so the catalogue and the proxy come from one library even if the
  // active one changes.
  std::shared_ptr<const state::ActiveLibrary> library;
  Photo photo;
  EditParams edit;
  lx_image::engine::AsShotWb as_shot;
};

std::expected<Measured, std::string> measured(state::AppState& app, std::int64_t id) {
  Measured m;
  m.library = app.active();
  auto edit = state::current_edit(*m.library->catalog, id);
  if (!edit) return std::unexpected(err(edit.error()));
  m.edit = std::move(*edit);
  auto photo = m.library->catalog->get_photo(id);
  if (!photo) return std::unexpected(err(photo.error()));
  if (!*photo) return std::unexpected(std::string("no such photo"));
  m.photo = std::move(**photo);
  // Without a recorded temperature as_shot keeps its default; with one, a missing tint counts as
  // 0.
  if (m.photo.exif.wb_temp_asshot)
    m.as_shot = std::pair{*m.photo.exif.wb_temp_asshot, m.photo.exif.wb_tint_asshot.value_or(0.0f)};
  return m;
}

// The luminance level whose running count first reaches `target`.
float percentile(const std::array<std::uint64_t, 256>& luma, std::uint64_t target) {
  std::uint64_t running = 0;
  for (std::size_t k = 0; k < luma.size(); ++k) {
    running += luma[k];
    // With 5 pixels, all at level 51, a target of 3 is reached at k = 51 and gives 0.2. A target
    // of 0 is met at level 0 at once.
    if (running >= target) return static_cast<float>(k) / 255.0f;
  }
  return 1.0f;
}

}  // namespace

// The stride in both directions. A 3000 x 2000 picture gives 6,000,000 / 300,000 = 20, whose root
// 4.47 rounds up to 5, so 600 x 400 pixels are read. It is at least 1, since the loops in
// histogram_of would not advance on 0.
std::uint32_t histogram_step(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t ratio = std::max<std::uint64_t>(1, std::uint64_t{width} * height / kPixelsPerSampleStep);
  return static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(ratio))));
}

HistogramDto histogram_of(const lx_image::RgbImage& f) {
  std::array<std::array<std::uint64_t, 64>, 3> bins{};
  std::array<std::uint64_t, 256> luma{};
  std::uint64_t n = 0;
  const std::uint32_t step = histogram_step(f.width, f.height);
  for (std::uint32_t y = 0; y < f.height; y += step) {
    const std::uint8_t* row = f.row(y);
    for (std::uint32_t x = 0; x < f.width; x += step) {
      const std::uint8_t* p = row + std::size_t{x} * 3;
      // Four levels share a bin: 0 to 3 fall in bin 0, and 252 to 255 in bin 63, the last.
      ++bins[0][p[0] / 4];
      ++bins[1][p[1] / 4];
      ++bins[2][p[2] / 4];
      // floor(0.2126 R + 0.7152 G + 0.0722 B) exactly: in floats a grey of
      // level 13 would come out 12.999999 and land a bin low.
      const std::uint32_t l = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u;
      ++luma[std::min<std::uint32_t>(255, l)];
      ++n;
    }
  }
  std::uint64_t fullest = 0;
  for (const auto& channel : bins) fullest = std::max(fullest, *std::max_element(channel.begin(), channel.end()));
  // One scale for all three channels keeps their heights comparable: if the fullest bin holds 400,
  // a bin of 100 becomes 0.25. An empty picture divides by 1 instead of 0.
  const double scale = fullest == 0 ? 1.0 : static_cast<double>(fullest);
  HistogramDto h;
  std::vector<float>* out[3] = {&h.r, &h.g, &h.b};
  for (int c = 0; c < 3; ++c) {
    out[c]->reserve(64);
    for (std::uint64_t count : bins[c]) out[c]->push_back(static_cast<float>(count / scale));
  }
  // The targets are cut to whole counts: 250 samples give 2 for p01 and 247 for p99.
  h.p01 = percentile(luma, static_cast<std::uint64_t>(0.01 * static_cast<double>(n)));
  h.p99 = percentile(luma, static_cast<std::uint64_t>(0.99 * static_cast<double>(n)));
  return h;
}

Reply auto_tone(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto mode = call.arg<std::string>("mode");
  if (!mode) return refuse(mode.error());

  auto m = measured(**app, *id);
  if (!m) return refuse(m.error());
  auto proxy = state::open_proxy(**app, *m->library, m->photo);
  if (!proxy) return refuse(err(proxy.error()));
  const lx_image::RgbImage small =
      lx_image::to_rgb8(lx_image::resize::to_long_edge(lx_image::DynamicImage(std::move(*proxy)), kAutoToneEdge));

  lx_image::autotone::AutoToneResult tuned;
  if (*mode == "balance")
    tuned = lx_image::autotone::balance(small, m->edit, m->as_shot);
  else if (*mode == "fit")
    tuned = lx_image::autotone::fit(small, m->edit, m->as_shot);
  else
    return refuse(fmt::format("unknown auto-tone mode: {}", lx_core::text::excerpt(*mode)));
  const EditParams& e = tuned.edit;
  return json_reply(AutoToneDto{e.ev, e.blacks, e.whites, e.shadows, e.highlights, e.curve, tuned.declined});
}

Reply photo_histogram(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());

  auto m = measured(**app, *id);
  if (!m) return refuse(m.error());
  auto proxy = state::open_proxy(**app, *m->library, m->photo);
  if (!proxy) return refuse(err(proxy.error()));
  // The look goes on before develop, so the counts describe the picture with look and edit
  // together.
  lx_image::RgbImage at_look = state::proxy_at_look(**app, *id, std::move(*proxy), m->edit.camera_look);
  const lx_image::RgbImage developed =
      lx_image::engine::develop(lx_image::DynamicImage(std::move(at_look)), m->edit, m->as_shot);
  return json_reply(histogram_of(developed));
}

Reply camera_look_status(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  const auto how = (*app)->images().look_outcome(*id);
  // No outcome recorded for the photograph is an ordinary answer, not a refusal.
  if (!how) return nothing();
  return Answer{lx_core::json::Value(lx_image::camera_look::how_text(*how))};
}

}  // namespace quillmere_lib::commands
