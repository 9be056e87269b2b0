/*
 * Answers questions about a label map, a grid holding one 16-bit class id per position, row by
 * row. The mask, region and component methods read the same labels and never change them. Region
 * names come from the class table through the name lookup, and presets group ids from that same
 * table. Text input is checked for side length and label count before a map is handed out.
 */
#include <algorithm>
#include <unordered_map>

#include "lx_core/json.hpp"
#include "lx_ml/segment.hpp"

namespace lx_ml::segment {

// The position in this table is the class id, so order matters: id 2 is "sky" and id 12 is
// "person". Moving an entry would change the meaning of the ids in presets() and of kSkyClass in
// the sky detector.
const std::array<std::string_view, 150> kClassNames{
    "wall",           "building",      "sky",           "floor",         "tree",          "ceiling",
    "road",           "bed",           "windowpane",    "grass",         "cabinet",       "sidewalk",
    "person",         "earth",         "door",          "table",         "mountain",      "plant",
    "curtain",        "chair",         "car",           "water",         "painting",      "sofa",
    "shelf",          "house",         "sea",           "mirror",        "rug",           "field",
    "armchair",       "seat",          "fence",         "desk",          "rock",          "wardrobe",
    "lamp",           "bathtub",       "railing",       "cushion",       "base",          "box",
    "column",         "signboard",     "chest of drawers", "counter",    "sand",          "sink",
    "skyscraper",     "fireplace",     "refrigerator",  "grandstand",    "path",          "stairs",
    "runway",         "case",          "pool table",    "pillow",        "screen door",   "stairway",
    "river",          "bridge",        "bookcase",      "blind",         "coffee table",  "toilet",
    "flower",         "book",          "hill",          "bench",         "countertop",    "stove",
    "palm",           "kitchen island", "computer",     "swivel chair",  "boat",          "bar",
    "arcade machine", "hovel",         "bus",           "towel",         "light",         "truck",
    "tower",          "chandelier",    "awning",        "streetlight",   "booth",         "television",
    "airplane",       "dirt track",    "apparel",       "pole",          "land",          "bannister",
    "escalator",      "ottoman",       "bottle",        "buffet",        "poster",        "stage",
    "van",            "ship",          "fountain",      "conveyer belt", "canopy",        "washer",
    "plaything",      "swimming pool", "stool",         "barrel",        "basket",        "waterfall",
    "tent",           "bag",           "minibike",      "cradle",        "oven",          "ball",
    "food",           "step",          "tank",          "trade name",    "microwave",     "pot",
    "animal",         "bicycle",       "lake",          "dishwasher",    "screen",        "blanket",
    "sculpture",      "hood",          "sconce",        "vase",          "traffic light", "tray",
    "ashcan",         "fan",           "pier",          "crt screen",    "plate",         "monitor",
    "bulletin board", "shower",        "radiator",      "glass",         "clock",         "flag",
};

// Ids 0 to 149 index the table; beyond it only kUnclassified has its own word. Every returned view
// points at a string literal, so it stays valid for the whole run.
std::string_view class_name(std::uint16_t id) noexcept {
  if (id < kClassNames.size()) return kClassNames[id];
  return id == kUnclassified ? "unclassified" : "unknown";
}

std::vector<std::uint8_t> LabelMap::mask(const std::vector<std::uint16_t>& classes) const {
  // One flag for each possible 16-bit value, so no label needs a bounds check. Repeated classes do
  // no harm, and an empty list gives a mask of zeros.
  std::array<bool, 65536> wanted{};
  for (std::uint16_t c : classes) wanted[c] = true;
  std::vector<std::uint8_t> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out[i] = wanted[labels[i]] ? 255 : 0;
  return out;
}

std::vector<Region> LabelMap::regions(float least_share) const {
  std::unordered_map<std::uint16_t, std::uint64_t> counts;
  for (std::uint16_t l : labels) ++counts[l];
  std::vector<Region> out;
  // With no labels the total is 0, but the loop below then has nothing to divide.
  const float total = static_cast<float>(labels.size());
  for (const auto& [id, count] : counts) {
    // Unclassified positions are left out of the answer yet still count in the total: with 100
    // labels, 40 of them unclassified and 30 sky, sky gets 0.3.
    if (id == kUnclassified) continue;
    const float share = static_cast<float>(count) / total;
    if (share >= least_share) out.push_back(Region{std::string(class_name(id)), share, id});
  }
  // Equal shares in class order, so the answer does not depend on hashing.
  std::sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
    return a.coverage != b.coverage ? a.coverage > b.coverage : a.class_id < b.class_id;
  });
  return out;
}

// Flood fill from the position under (x, y), given as fractions of the width and height, through
// the four direct neighbours with the same label.
std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> LabelMap::component(float x, float y) const {
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(x >= 0.0f && x < 1.0f && y >= 0.0f && y < 1.0f) || width == 0 || height == 0) return std::nullopt;
  // The product can round up to the full width when x is just under 1; the minimum keeps it on the
  // last column.
  const std::uint32_t cx = std::min(width - 1, static_cast<std::uint32_t>(std::max(0.0f, x * width)));
  const std::uint32_t cy = std::min(height - 1, static_cast<std::uint32_t>(std::max(0.0f, y * height)));
  const std::size_t seed = std::size_t{cy} * width + cx;
  if (seed >= labels.size() || labels[seed] == kUnclassified) return std::nullopt;
  const std::uint16_t label = labels[seed];
  // Bounds every neighbour by both the labels held and the grid, in case the two sizes differ.
  const std::size_t n = std::min(labels.size(), std::size_t{width} * height);
  std::vector<std::uint8_t> out(std::size_t{width} * height, 0);
  std::vector<std::size_t> pending{seed};
  out[seed] = 255;
  while (!pending.empty()) {
    const std::size_t p = pending.back();
    pending.pop_back();
    const std::size_t px = p % width;
    auto visit = [&](std::size_t q) {
      // The mask doubles as the visited mark. Setting it before the push puts each position on the
      // stack at most once.
      if (q < n && out[q] == 0 && labels[q] == label) {
        out[q] = 255;
        pending.push_back(q);
      }
    };
    // The column tests stop a step from wrapping between rows: at width 4, position 4 is in column
    // 0 and position 3 ends the row above.
    if (px > 0) visit(p - 1);
    if (px + 1 < width) visit(p + 1);
    if (p >= width) visit(p - width);
    // Needs no test of its own, since visit refuses positions from n on.
    visit(p + width);
  }
  return std::pair{label, std::move(out)};
}

std::expected<std::string, lx_core::json::JsonError> LabelMap::to_json() const {
  return lx_core::json::to_text(*this);
}

std::expected<LabelMap, lx_core::json::JsonError> LabelMap::from_json(std::string_view text) {
  auto map = lx_core::json::from_text<LabelMap>(text);
  if (!map) return map;
  if (map->width > kMaxSide || map->height > kMaxSide)
    return std::unexpected(lx_core::json::JsonError{
        fmt::format("label map of {}x{} is larger than {} on a side", map->width, map->height, kMaxSide)});
  // Other methods index labels by row and column, so the count must match the sides exactly.
  if (map->labels.size() != std::size_t{map->width} * map->height)
    return std::unexpected(lx_core::json::JsonError{fmt::format("label map of {}x{} holds {} labels", map->width,
                                                                map->height, map->labels.size())});
  return map;
}

// The number lists are class ids into kClassNames; 12 and 126 under Subject are "person" and
// "animal". The table is built on the first call and the reference stays valid afterwards.
const std::vector<PresetInfo>& presets() {
  static const std::vector<PresetInfo> table{
      {Preset::Sky, "sky", "Sky", {2}},
      {Preset::Subject, "subject", "Subject", {12, 126, 20, 80, 83, 76, 127, 116, 90}},
      {Preset::Vegetation, "vegetation", "Vegetation", {4, 9, 17, 66, 72}},
      {Preset::Water, "water", "Water", {21, 26, 60, 128, 113, 109}},
      {Preset::Ground, "ground", "Ground", {3, 6, 11, 13, 29, 52, 46, 94, 91}},
      {Preset::Architecture, "architecture", "Buildings", {1, 25, 48, 0, 84, 61, 79}},
  };
  return table;
}

}  // namespace lx_ml::segment
