// Teaching the style from an export: each written photograph is a pair of
// its source and the picture made from it with a known edit, stored as a
// sample of the library's own style session. Teaching never fails an
// export; what goes wrong is logged.
#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "quillmere_lib/commands/export.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillmere_lib::commands";
constexpr std::size_t kSampleTags = 6;

std::string text_of(const std::string& path) { return lx_core::text::utf8_lossy(path); }

// The sample of one written photograph; nothing when it is passed over.
std::optional<state::StyleLesson> lesson_of(const Plan& plan, const lx_core::catalog::Catalog& catalog,
                                            const state::StyleLessons& lessons) {
  const lx_core::model::Photo& photo = plan.photo;
  if (!photo.stats || (!photo.raw_path && !photo.jpeg_path)) return std::nullopt;
  const std::string source = photo.raw_path ? *photo.raw_path : *photo.jpeg_path;
  std::optional<std::string> sibling;
  if (photo.raw_path && photo.jpeg_path && !lx_core::paths::equal(*photo.raw_path, *photo.jpeg_path))
    sibling = text_of(*photo.jpeg_path);

  std::uint32_t w = photo.width, h = photo.height;
  if (lx_image::decode::is_rotated(photo.orientation)) std::swap(w, h);
  const auto finished = lx_image::decode::upright_dims(plan.output).value_or(std::pair{w, h});

  state::KnownEditPair pair;
  pair.source = text_of(source);
  pair.finished = lx_core::paths::display(plan.output);
  pair.sibling_jpeg = sibling;
  pair.edit = plan.edit;
  pair.source_width = w;
  pair.source_height = h;
  pair.finished_width = finished.first;
  pair.finished_height = finished.second;
  pair.source_stats = *photo.stats;
  pair.asshot_temperature = photo.exif.wb_temp_asshot;
  pair.asshot_tint = photo.exif.wb_tint_asshot.value_or(0.0f);
  auto record = lessons.record_json(pair);
  if (!record) return std::nullopt;

  state::StyleLesson sample;
  sample.source_path = pair.source;
  sample.finished_path = pair.finished;
  if (auto tags = catalog.tags(photo.id))
    for (std::size_t i = 0; i < tags->size() && i < kSampleTags; ++i) sample.tags.push_back((*tags)[i].tag);
  sample.record_json = std::move(*record);
  sample.rmse = 0.0f;
  sample.tone_p01 = photo.stats->p01;
  sample.tone_p50 = photo.stats->p50;
  sample.tone_p99 = photo.stats->p99;
  sample.reliable = true;
  return sample;
}

}  // namespace

void teach_from_exports(std::size_t count, const std::function<std::optional<Plan>(std::size_t)>& written,
                        const state::LibraryInfo& library, const lx_core::catalog::Catalog& catalog,
                        state::StyleLessons& lessons, const std::function<bool()>& cancelled) {
  const auto stopped = [&] { return cancelled && cancelled(); };
  if (count == 0 || stopped()) return;
  auto session = lessons.open_session(library.name, fmt::format("library:{}", library.id), true, true);
  if (!session) {
    lx_core::log::warn(kTarget, "this export taught the style nothing: {}", session.error().to_string());
    return;
  }
  std::size_t taught = 0;
  std::vector<state::StyleLesson> batch;
  batch.reserve(std::min(count, kTeachBatch));
  const auto store = [&] {
    auto added = lessons.add_library_samples(*session, batch);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto& outcome = added ? (*added)[k] : lx_core::Result<void>(std::unexpected(added.error()));
      if (outcome)
        ++taught;
      else
        lx_core::log::warn(kTarget, "{} taught the style nothing: {}", batch[k].source_path,
                           outcome.error().to_string());
    }
    batch.clear();
  };
  // A cancel leaves the batch being made unstored: a batch is whole or
  // not at all, and the one before it stays.
  for (std::size_t k = 0; k < count && !stopped(); ++k) {
    if (const std::optional<Plan> plan = written(k))
      if (auto sample = lesson_of(*plan, catalog, lessons)) batch.push_back(std::move(*sample));
    if (batch.size() == kTeachBatch || (k + 1 == count && !batch.empty())) {
      if (stopped()) break;
      store();
    }
  }
  lx_core::log::info(kTarget, "the export added {} photograph(s) to the style folder for {}", taught, library.name);
}

}  // namespace quillmere_lib::commands
