// The exported-files table: what each finished export wrote, kept under its
// job id for the life of the process, written by the export job and read by
// "export_result".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"

namespace quillmere_lib::state {

struct Exported {
  std::vector<std::string> files;  // the first folder's file of each written photo, in request order
  std::string folder;              // one file: its folder; several: the request's destination
  bool operator==(const Exported&) const = default;
};

class ExportedFiles {
 public:
  void put(std::uint64_t job_id, Exported exported);
  std::optional<Exported> get(std::uint64_t job_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Exported> table_;
};

}  // namespace quillmere_lib::state

template <>
struct lx_core::json::Describe<quillmere_lib::state::Exported> {
  using R = quillmere_lib::state::Exported;
  static constexpr std::string_view name = "Exported";
  static constexpr auto fields = std::tuple{json::field("files", &R::files), json::field("folder", &R::folder)};
};
