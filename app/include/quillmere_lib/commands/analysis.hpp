// Commands that measure the active library's photographs: the analysis
// jobs and face detection of one photograph.
//
// The analysis commands answer a job's id at once; the job works on the
// library that was active when the command ran (a switch cancels it) and
// measures through the state's swappable analyser, so a model reload during
// the job takes effect for the photographs measured after it.
#pragma once

#include <string_view>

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

}  // namespace quillmere_lib::commands
