// A library with photographs made to measure, the process-wide settings
// and grade store held for one test, and the dispatcher over it: for the
// tests of the label, metadata, grade and culling commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/credentials.hpp"
#include "lx_core/settings/store.hpp"
#include "lx_core/sqlite.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/runtime.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::testing {

// A grade store of its own ("grades.db" in a folder of its own), or none,
// as the process-wide store for the guard's life.
class ScopedGradeStore {
 public:
  explicit ScopedGradeStore(bool open = true)
      : guard_(open ? lx_core::grade_store::GradeStore::open(dir_.path() / "grades.db").value() : nullptr) {}
  lx_core::grade_store::GradeStore* operator->() const { return lx_core::grade_store::store(); }
  lx_core::grade_store::GradeStore* get() const { return lx_core::grade_store::store(); }
  // The store's file, for what only a second connection can do to it.
  std::filesystem::path path() const { return dir_.path() / "grades.db"; }

 private:
  TempDir dir_;
  lx_core::grade_store::ScopedStore guard_;
};

// What one made-up photograph carries; absent parts are not stored.
struct PhotoSpec {
  std::string key;
  std::optional<std::filesystem::path> raw = std::nullopt;
  std::optional<std::filesystem::path> jpeg = std::nullopt;
  std::optional<lx_core::model::ExifMeta> exif = std::nullopt;
  std::optional<lx_core::traits::ProxyOutcome> proxy = std::nullopt;
  std::optional<lx_core::traits::Analysis> analysis = std::nullopt;
};

// A sharp, well-made frame's analysis with `aesthetic` and `embedding`.
inline lx_core::traits::Analysis analysed(float aesthetic, std::vector<float> embedding = {1.0f, 0.0f, 0.0f}) {
  lx_core::traits::Analysis a;
  a.embedding = std::move(embedding);
  a.embed_version = 1;
  a.sharpness = 300.0f;
  a.aesthetic = aesthetic;
  a.aesthetic_measured = true;
  a.quality.subject_sharpness = 400.0f;
  a.quality.resolved_detail = 600.0f;
  a.quality.tonal_range = 0.9f;
  a.quality.median_luma = 0.42f;
  a.quality.colorfulness = 45.0f;
  return a;
}

// Previews of a `w` x `h` frame with middling statistics.
inline lx_core::traits::ProxyOutcome previewed(std::uint32_t w, std::uint32_t h) {
  lx_core::traits::ProxyOutcome p;
  p.width = w;
  p.height = h;
  p.stats = {0.02f, 0.4f, 0.97f, {0.3f, 0.35f, 0.4f}};
  return p;
}

// An application state with its dispatcher, and a way to fill its library.
struct Library {
  StateFixture fixture;
  commands::Dispatcher dispatcher = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));

  Library() { dispatcher.manage(fixture.state); }

  std::shared_ptr<lx_core::catalog::Catalog> catalog() const { return fixture.state->catalog(); }

  // Stores the photograph; its id.
  std::int64_t add(const PhotoSpec& spec) {
    auto c = catalog();
    const std::int64_t id = c->upsert_photo(spec.key, spec.raw, spec.jpeg).value().id;
    if (spec.exif) {
      EXPECT_TRUE(c->update_exif(id, *spec.exif));
    }
    if (spec.proxy) {
      EXPECT_TRUE(c->update_proxy(id, *spec.proxy));
    }
    if (spec.analysis) {
      EXPECT_TRUE(c->update_analysis(id, *spec.analysis));
    }
    return id;
  }
  // An analysed 6000 x 4000 photograph named `key`.
  std::int64_t add_analysed(const std::string& key, float aesthetic,
                            std::vector<float> embedding = {1.0f, 0.0f, 0.0f}) {
    return add({key, std::nullopt, "/photos/" + key + ".jpg", std::nullopt, previewed(6000, 4000),
                analysed(aesthetic, std::move(embedding))});
  }

  // A second connection to the active library's catalogue, for what no
  // operation of the catalogue reaches.
  lx_core::sqlite::Connection sql() const {
    return lx_core::sqlite::Connection::open(fixture.dir.path() / "libraries" / fixture.state->active_library().id /
                                             "catalog.db")
        .value();
  }

  std::string call(std::string_view name, std::string_view args = "{}") {
    return reply_text(dispatcher, name, args);
  }
};

}  // namespace quillmere_lib::testing
