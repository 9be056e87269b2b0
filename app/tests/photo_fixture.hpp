// A library holding one ingested photograph, and helpers for reading the
// "photo" scheme's answers, for the tests of the image service.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::testing {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// A smooth colour ramp.
inline lx_image::RgbImage ramp(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage frame(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = frame.at(x, y);
      // The divisor is the last column, so the ramp ends on full 255: at width 960, x = 480 gives
      // 122400 / 959 = 127 and x = 959 gives 255. The `max` keeps a one-pixel side from dividing
      // by zero.
      p[0] = static_cast<std::uint8_t>(255 * x / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(255 * y / std::max(h - 1, 1u));
      p[2] = 128;
    }
  return frame;
}

inline std::string jpeg_of(const lx_image::RgbImage& frame) {
  // A failed encode marks the test as failed but carries on with an empty string, as `ASSERT_TRUE`
  // cannot be used in a function that returns a value.
  auto bytes = lx_image::encode::encode_jpeg(frame, 90, true, false);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A smooth colour ramp as JPEG bytes.
inline std::string ramp_jpeg(std::uint32_t w, std::uint32_t h) { return jpeg_of(ramp(w, h)); }

inline std::optional<Size> size_of(std::string_view bytes) {
  return protocol::jpeg_size(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The picture an answer carries.
inline lx_image::RgbImage decoded(std::string_view bytes) {
  auto d = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
  return d ? lx_image::to_rgb8(*d) : lx_image::RgbImage();
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string header(const shell::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// A library with one JPEG (by default a 960 x 640 ramp) taken in by a real
// ingest job, its previews built.
struct Ingested : StateFixture {
  TempDir card;
  std::int64_t id = 0;

  // The constructor returns only once the ingest has ended, so tests may read the previews at
  // once. `parts()` is static because it runs before the base is built.
  explicit Ingested(std::size_t blocking_threads = 8, const std::string& jpeg = ramp_jpeg(960, 640),
                    const std::function<void(state::AppStateOptions&)>& adjust = {})
      : StateFixture(parts(), blocking_threads, adjust) {
    // Without a state `id` stays 0, and `get`, `thumb` and `proxy` would dereference null, so
    // tests check `state` first.
    if (!state) return;
    put_file(card.path() / "IMG_0001.JPG", jpeg);
    // Subscribed before the job is spawned: a quick job could otherwise end unseen and leave the
    // loop below waiting.
    auto events = state->jobs().subscribe();
    const auto job = state->jobs().spawn_blocking(
        "ingest", [pipeline = state->pipeline(), root = card.path()](lx_core::jobs::JobCtx& ctx) {
          return pipeline->run_ingest_with(root, ctx, false);
        });
    for (;;) {
      auto e = events.recv();
      // An empty answer means no more events will come, so the wait ends and the catalogue check
      // below decides.
      if (!e) break;
      // Events of other jobs are skipped; this job's progress events match no branch below and
      // simply loop again.
      if (e->id != job) continue;
      if (e->phase == lx_core::jobs::JobPhase::Done) break;
      if (e->phase == lx_core::jobs::JobPhase::Error || e->phase == lx_core::jobs::JobPhase::Cancelled) {
        // Not fatal: the constructor goes on to the catalogue check, which may report a second
        // failure.
        ADD_FAILURE() << "ingest ended: " << e->message.value_or("");
        break;
      }
    }
    auto photos = state->catalog()->list_photos();
    EXPECT_TRUE(photos && photos->size() == 1u);
    if (photos && !photos->empty()) id = photos->front().id;
  }
  static state::PipelineParts parts() {
    state::PipelineParts p;
    p.proxy_source = std::make_shared<const lx_image::proxy::ImageProxySource>();
    return p;
  }
  // Asks for the ingested photograph by its id, calling the protocol directly with the fixture's
  // state.
  shell::SchemeResponse get(std::string_view route, std::string_view query = "") {
    return protocol::answer(*state, route, std::to_string(id), query);
  }
  std::filesystem::path thumb() const { return lx_core::pipeline::thumb_path(state->cache_dir(), id); }
  std::filesystem::path proxy() const { return lx_core::pipeline::proxy_path(state->cache_dir(), id); }
};

}  // namespace quillmere_lib::testing
