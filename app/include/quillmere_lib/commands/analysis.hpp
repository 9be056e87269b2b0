// Commands that measure the active library's photographs: the analysis
// jobs and face detection of one photograph.
//
// The analysis commands answer a job's id at once; the job works on the
// library that was active when the command ran (a switch cancels it) and
// measures through the state's swappable analyser, so a model reload during
// the job takes effect for the photographs measured after it.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

inline constexpr std::string_view kAnalyzingKind = "analyzing";
inline constexpr std::string_view kReanalyzeKind = "reanalyze";

// "analyze_pending": measures the photographs never analysed; a library
// with none ends the job at once, without a stage.
Reply analyze_pending(Call& call);
// "reanalyze_photos": marks every photograph unanalysed, then measures them
// all; a cancelled run leaves the rest pending.
Reply reanalyze_photos(Call& call);
// "detect_faces" {"photoId"}: finds the faces in the photograph's preview
// and stores them with the eye model's version; answers their number, or
// null (nothing stored, the file not opened) without a face detector. A
// preview that cannot be read, or a detection that fails, answers its error
// and stores nothing.
Reply detect_faces(Call& call);

// One garment kind of a photograph: its share of the clothing map and its
// mean colour in OKLab (L, a, b), null when no preview pixel was sampled.
struct ClothingFoundDto {
  lx_core::model::Garment kind = lx_core::model::Garment::Tops;
  float share = 0.0f;
  std::optional<std::array<float, 3>> colour;
};

// The kinds of `map` (largest share first) with their colours sampled from
// every fourth pixel of `preview` both ways, mapped into the map by
// nearest neighbour; an empty preview gives every colour null.
std::vector<ClothingFoundDto> clothing_found(const lx_image::Mask& map, const lx_image::RgbImage& preview);

// "detect_clothing" {"id"}: the garment kinds of the photograph's clothing
// map, or null when it has none (the add-on off or missing, the parser not
// loadable, the preview unreadable, the parsing failed).
Reply detect_clothing(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::ClothingFoundDto> {
  using D = quillmere_lib::commands::ClothingFoundDto;
  static constexpr std::string_view name = "ClothingFoundDto";
  static constexpr auto fields = std::tuple{
      json::field("kind", &D::kind),
      json::field("share", &D::share),
      json::field("colour", &D::colour),
  };
};
