#include "quillmere_lib/state/style_lessons.hpp"

#include <algorithm>

#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"

namespace quillmere_lib::state {

namespace json = lx_core::json;

lx_core::Result<std::int64_t> LessonsInMemory::open_session(std::string_view name, std::string_view source,
                                                            bool elements, bool library) {
  std::lock_guard lock(mutex_);
  if (!source.empty()) {
    // The newest session of that source (ids only grow).
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
      if (it->source != source) continue;
      it->name = std::string(name);
      it->elements = elements;
      it->library = library;
      return it->id;
    }
  }
  const std::int64_t id = sessions_.empty() ? 1 : sessions_.back().id + 1;
  sessions_.push_back({id, std::string(name), std::string(source), elements, library});
  return id;
}

lx_core::Result<void> LessonsInMemory::add_library_sample(std::int64_t session, const StyleLesson& sample) {
  std::lock_guard lock(mutex_);
  std::erase_if(samples_, [&](const Sample& s) {
    return s.session == session && s.lesson.source_path == sample.source_path;
  });
  samples_.push_back({session, sample});
  return {};
}

std::optional<std::string> LessonsInMemory::record_json(const KnownEditPair& pair) const {
  auto edit = json::to_value(pair.edit);
  if (!edit) return std::nullopt;
  json::Value record;
  record.set("source", pair.source);
  record.set("finished", pair.finished);
  record.set("sibling_jpeg", pair.sibling_jpeg ? json::Value(*pair.sibling_jpeg) : json::Value());
  record.set("source_dims", json::Value(json::Value::Array{json::Value(std::uint64_t{pair.source_width}),
                                                          json::Value(std::uint64_t{pair.source_height})}));
  record.set("final_dims", json::Value(json::Value::Array{json::Value(std::uint64_t{pair.finished_width}),
                                                         json::Value(std::uint64_t{pair.finished_height})}));
  record.set("fitted_edit", std::move(*edit));
  record.set("asshot_wb", pair.asshot_temperature
                              ? json::Value(json::Value::Array{json::Value(*pair.asshot_temperature),
                                                               json::Value(pair.asshot_tint)})
                              : json::Value());
  return json::json_text(record);
}

std::vector<LessonsInMemory::Session> LessonsInMemory::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<LessonsInMemory::Sample> LessonsInMemory::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

}  // namespace quillmere_lib::state
