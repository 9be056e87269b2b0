// Teaching the style from an export: each written photograph is a pair of
// its source and the picture made from it with a known edit, stored as a
// sample of the library's own style session. Teaching never fails an
// export; what goes wrong is logged.
#include <sys/stat.h>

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

}  // namespace

ExportTeacher::ExportTeacher(const state::LibraryInfo& library, const lx_core::catalog::Catalog& catalog,
                             state::StyleLessons& lessons, std::size_t planned, bool keywords_read,
                             std::function<bool()> cancelled)
    : library_(library), catalog_(catalog), lessons_(lessons), keywords_read_(keywords_read),
      cancelled_(std::move(cancelled)) {
  batch_.reserve(std::min(planned, kBatch));
}

void ExportTeacher::written(std::size_t i, const Plan& plan) {
  if (struct stat st {}; ::stat(plan.output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return passed(i);
  bool teaching = true;
  {
    std::lock_guard lock(mutex_);
    if (!any_written_) {
      any_written_ = true;
      auto session = lessons_.open_session(library_.name, fmt::format("library:{}", library_.id), true, true);
      if (session) {
        session_ = *session;
      } else {
        session_failed_ = true;
        lx_core::log::warn(kTarget, "this export taught the style nothing: {}", session.error().to_string());
      }
    }
    teaching = !session_failed_;
  }
  const lx_core::model::Photo& photo = plan.photo;
  if (!teaching || (cancelled_ && cancelled_()) || !photo.stats || (!photo.raw_path && !photo.jpeg_path)) return passed(i);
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
  auto record = lessons_.record_json(pair);
  if (!record) return passed(i);

  state::StyleLesson sample;
  sample.source_path = pair.source;
  sample.finished_path = pair.finished;
  if (keywords_read_) {
    for (std::size_t k = 0; k < plan.keywords.size() && k < kSampleTags; ++k) sample.tags.push_back(plan.keywords[k]);
  } else if (auto tags = catalog_.tags(photo.id)) {
    for (std::size_t k = 0; k < tags->size() && k < kSampleTags; ++k) sample.tags.push_back((*tags)[k].tag);
  }
  sample.record_json = std::move(*record);
  sample.rmse = 0.0f;
  sample.tone_p01 = photo.stats->p01;
  sample.tone_p50 = photo.stats->p50;
  sample.tone_p99 = photo.stats->p99;
  sample.reliable = true;
  resolve(i, std::move(sample));
}

void ExportTeacher::passed(std::size_t i) { resolve(i, std::nullopt); }

void ExportTeacher::resolve(std::size_t i, std::optional<state::StyleLesson> lesson) {
  std::lock_guard lock(mutex_);
  if (i != next_) {
    waiting_.emplace(i, std::move(lesson));
    return;
  }
  if (lesson) batch_.push_back(std::move(*lesson));
  ++next_;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it), ++next_) {
    if (it->second) batch_.push_back(std::move(*it->second));
    if (batch_.size() >= kBatch) store_batch();
  }
  if (batch_.size() >= kBatch) store_batch();
}

void ExportTeacher::store_batch() {
  if (batch_.empty()) return;
  if (session_) {
    auto added = lessons_.add_library_samples(*session_, batch_);
    for (std::size_t k = 0; k < batch_.size(); ++k) {
      const auto& outcome = added ? (*added)[k] : lx_core::Result<void>(std::unexpected(added.error()));
      if (outcome) {
        ++taught_;
      } else {
        lx_core::log::warn(kTarget, "{} taught the style nothing: {}", batch_[k].source_path,
                           outcome.error().to_string());
      }
    }
  }
  batch_.clear();
}

void ExportTeacher::finish() {
  std::lock_guard lock(mutex_);
  // Those after a place never reached (a failed export) keep their order.
  for (auto& [place, lesson] : waiting_) {
    if (lesson) batch_.push_back(std::move(*lesson));
    if (batch_.size() >= kBatch) store_batch();
  }
  waiting_.clear();
  store_batch();
  if (any_written_ && session_)
    lx_core::log::info(kTarget, "the export added {} photograph(s) to the style folder for {}", taught_,
                       library_.name);
}

}  // namespace quillmere_lib::commands
