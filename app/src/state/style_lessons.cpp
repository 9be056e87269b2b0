/*
 * Passes sessions and library samples straight on to the store, and turns a known edit pair into
 * the JSON text of its learning record.
 */
#include "quillmere_lib/state/style_lessons.hpp"

#include "lx_image/learn.hpp"

namespace quillmere_lib::state {

lx_core::Result<std::int64_t> StoreLessons::open_session(std::string_view name, std::string_view source, bool elements,
                                                         bool library) {
  return store_->open_session(name, source, elements, library);
}

lx_core::Result<std::vector<lx_core::Result<void>>> StoreLessons::add_library_samples(
    std::int64_t session, std::span<const StyleLesson> samples) {
  return store_->add_library_samples(session, samples);
}

std::optional<std::string> StoreLessons::record_json(const KnownEditPair& pair) const {
  std::optional<std::array<float, 2>> wb;
  // The tint is handed on only together with a temperature; without one the record is made with no
  // white balance.
  if (pair.asshot_temperature) wb = std::array{*pair.asshot_temperature, pair.asshot_tint};
  const auto record = lx_image::learn::record_of_known_edit(
      pair.source, pair.finished, pair.sibling_jpeg, pair.edit, pair.source_width, pair.source_height,
      pair.finished_width, pair.finished_height, pair.source_stats, wb);
  // A record that cannot be written as JSON gives nullopt, and the reason is dropped.
  auto text = record.to_json_bytes();
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace quillmere_lib::state
