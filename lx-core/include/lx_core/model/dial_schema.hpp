// The dials as the page reads them: their rows (model/dial.hpp) written as
// JSON. The page's copy, ui/src/lib/dial-schema.json, is this text; a test
// holds the two equal and writes the file anew when asked to
// (QUILLMERE_WRITE_DIAL_SCHEMA=1), so adding a dial reaches the page's
// sliders without a hand-made copy.
#pragma once

#include <string>

namespace lx_core::model {

// {"at_rest": kAtRest, "edit": {...}, "layer": {...}, "neutral": {"edit":
// ..., "layer": ...}, "operators": [...], "layer_operators": [...]}: under
// "edit" and "layer" every row that has a slider or feeds an operator, by
// name, with its default (numbers), min, max and step (sliders), op (the
// operator), and the rows of a record it holds ("fields") or of the items
// of a list of records ("item"). A layer's own dials are given once, under
// "layer". "neutral" holds the default edit and layer records as their
// writer writes them. Pretty-printed, in row order.
std::string dial_schema();

}  // namespace lx_core::model
