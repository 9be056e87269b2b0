// The quick-edit library: loose files opened for editing without adding
// them to one of the photographer's libraries. Each quick edit makes a
// fresh temporary library, makes it active, removes the earlier quick-edit
// libraries and ingests the chosen files into it as a job of kind "ingest".
#pragma once

#include <cstdint>
#include <tuple>

#include "lx_core/json_record.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/registry.hpp"

namespace quillmere_lib::commands {

struct QuickEditDto {
  state::LibraryInfo library;
  std::uint64_t job = 0;
};

// "open_quick_edit" {"paths"}: the new library and the ingest job's id,
// answered once the job is registered (its "started" event is out before
// the answer). "no files were chosen" for an empty list, changing nothing.
Reply open_quick_edit(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::QuickEditDto> {
  using D = quillmere_lib::commands::QuickEditDto;
  static constexpr std::string_view name = "QuickEditDto";
  static constexpr auto fields = std::tuple{json::field("library", &D::library), json::field("job", &D::job)};
};
