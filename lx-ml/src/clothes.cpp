/*
 * Works out which kind of clothing covers each part of a photo, as a small map of kind numbers
 * with 0 for none. ClothingParser::parse leads: look runs the network, clothing_kinds and zoom_box
 * aim a second look at the clothed part, and merge adds up what probabilities makes of both. Boxes
 * are fractions of the photo, so photo, looks and map may differ in size. Tensors are planar, with
 * kind k of pixel p at k * n + p.
 */
#include "lx_ml/clothes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::clothes {

namespace {

// Together with kind 0 these two lists must hold each index below kKinds once, or a pixel's
// probabilities would no longer add up to 1.
constexpr std::array<std::uint32_t, 6> kWorn{1, 2, 3, 4, 5, 9};
constexpr std::array<std::uint32_t, 3> kAccessories{6, 7, 8};
constexpr float kZoomCover = 0.7f;
constexpr float kFirstWeight = 0.25f;
// Share of a crop's span over which its weight ramps up: 210 pixels give 12.6, cut to 12.
constexpr float kFeather = 0.06f;

// The total order of floats as a signed key (NaN of either sign at the ends).
std::int32_t total_key(float v) noexcept {
  // For a negative float the shift fills with ones, so each bit but the sign flips and a larger
  // magnitude gives a smaller key: -2 sorts below -1, and -0.0 (key -1) just below +0.0 (key 0).
  auto bits = std::bit_cast<std::int32_t>(v);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

std::int64_t rnd(float v) noexcept { return static_cast<std::int64_t>(lx_image::num::round_half_away(v)); }

}  // namespace

// Accessories take their softmax share over all kinds. The sigmoid of the clothing logit splits
// the rest between kind 0 and the worn kinds, which divide their part by a softmax of their own.
// With accessories at 0.2 and a clothing logit of 0, kind 0 gets 0.8 x 0.5 = 0.4 and the worn
// kinds share 0.4. `clothing` must hold n values and `kinds` kKinds x n; neither is checked here.
std::vector<float> probabilities(std::span<const float> clothing, std::span<const float> kinds, std::uint32_t height,
                                 std::uint32_t width) {
  const std::size_t n = std::size_t{height} * width;
  std::vector<float> out(kKinds * n, 0.0f);
  for (std::size_t p = 0; p < n; ++p) {
    std::array<float, kKinds> l{};
    for (std::size_t k = 0; k < kKinds; ++k) l[k] = kinds[k * n + p];
    // With the maximum taken off, exp gives at most 1, so large logits cannot overflow.
    const float m = *std::max_element(l.begin(), l.end());
    float all = 0.0f;
    for (float v : l) all += std::exp(v - m);
    float accessories = 0.0f;
    for (std::uint32_t k : kAccessories) {
      out[k * n + p] = std::exp(l[k] - m) / all;
      accessories += out[k * n + p];
    }
    const float sigma = 1.0f / (1.0f + std::exp(-clothing[p]));
    // The worn kinds need a maximum of their own: if all were far below an accessory, exp(l - m)
    // would reach 0 for each and the division would be 0 / 0.
    float mw = l[kWorn[0]];
    for (std::uint32_t k : kWorn) mw = std::max(mw, l[k]);
    float worn = 0.0f;
    for (std::uint32_t k : kWorn) worn += std::exp(l[k] - mw);
    for (std::uint32_t k : kWorn) out[k * n + p] = (1.0f - accessories) * sigma * std::exp(l[k] - mw) / worn;
    out[p] = (1.0f - accessories) * (1.0f - sigma);
  }
  return out;
}

// The hard choice per pixel, used for aiming. An accessory needs the top score of all kinds;
// otherwise the clothing logit alone decides between 0 and the best worn kind, so a pixel where
// kind 0 scores highest can still come out as worn.
std::vector<std::uint8_t> clothing_kinds(std::span<const float> clothing, std::span<const float> kinds,
                                         std::uint32_t height, std::uint32_t width) {
  const std::size_t n = std::size_t{height} * width;
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    std::uint32_t best = 0;
    for (std::uint32_t k = 1; k < kKinds; ++k)
      if (kinds[k * n + p] > kinds[best * n + p]) best = k;
    if (std::find(kAccessories.begin(), kAccessories.end(), best) != kAccessories.end()) {
      out[p] = static_cast<std::uint8_t>(best);
      continue;
    }
    // A logit of 0 is a sigmoid of 0.5. The negated test also leaves the pixel at 0 when the logit
    // is NaN.
    if (!(clothing[p] >= 0.0f)) continue;
    std::uint32_t worn = kWorn[0];
    // Here >= lets the later kind win a tie: equal top scores for 2 and 5 give 5.
    for (std::uint32_t k : kWorn)
      if (total_key(kinds[k * n + p]) >= total_key(kinds[worn * n + p])) worn = k;
    out[p] = static_cast<std::uint8_t>(worn);
  }
  return out;
}

// Frames the nonzero pixels of the map. The photo's size serves only to judge the box's shape,
// since the map need not have the photo's proportions.
std::optional<Box> zoom_box(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height,
                            std::uint32_t photo_width, std::uint32_t photo_height) {
  std::uint32_t xmin = width, xmax = 0, ymin = height, ymax = 0;
  bool any = false;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      if (std::size_t{y} * width + x >= map.size() || map[std::size_t{y} * width + x] == 0) continue;
      any = true;
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
    }
  if (!any) return std::nullopt;
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  // The + 1 makes the far edge exclusive: columns 16 to 31 of 64 give 0.25 to 0.5.
  float x0 = static_cast<float>(xmin) / fw, x1 = static_cast<float>(xmax + 1) / fw;
  float y0 = static_cast<float>(ymin) / fh, y1 = static_cast<float>(ymax + 1) / fh;
  // A box 0.25 wide gets 0.02 + 0.02 = 0.04 on each side; the fixed part gives even a tiny box
  // some surroundings.
  const float mx = 0.08f * (x1 - x0) + 0.02f, my = 0.08f * (y1 - y0) + 0.02f;
  x0 = std::clamp(x0 - mx, 0.0f, 1.0f);
  x1 = std::clamp(x1 + mx, 0.0f, 1.0f);
  y0 = std::clamp(y0 - my, 0.0f, 1.0f);
  y1 = std::clamp(y1 + my, 0.0f, 1.0f);
  const float pw = static_cast<float>(std::max<std::uint32_t>(photo_width, 1));
  const float ph = static_cast<float>(std::max<std::uint32_t>(photo_height, 1));
  const float bw = (x1 - x0) * pw, bh = (y1 - y0) * ph;
  // The shorter side grows to half the longer, in photo pixels: a box of 100 x 400 gets 50 more on
  // the left and right. At the photo's border the clamp cuts this short.
  if (bh / 2.0f > bw) {
    const float grow = (bh / 2.0f - bw) / 2.0f / pw;
    x0 = std::clamp(x0 - grow, 0.0f, 1.0f);
    x1 = std::clamp(x1 + grow, 0.0f, 1.0f);
  } else if (bw / 2.0f > bh) {
    const float grow = (bw / 2.0f - bh) / 2.0f / ph;
    y0 = std::clamp(y0 - grow, 0.0f, 1.0f);
    y1 = std::clamp(y1 + grow, 0.0f, 1.0f);
  }
  if ((x1 - x0) * (y1 - y0) < kZoomCover) return Box{x0, y0, x1, y1};
  return std::nullopt;
}

namespace {

// A box's span [start, end) over `size` output pixels.
std::pair<std::uint32_t, std::uint32_t> span_of(float from, float to, std::uint32_t size) {
  // `size` must be at least 1, which merge sees to. The span is never empty: from and to both at
  // 0.5 over 10 pixels give [5, 6).
  const std::int64_t s = std::min<std::int64_t>(size - 1, std::max<std::int64_t>(rnd(from * static_cast<float>(size)), 0));
  const std::int64_t r = rnd(to * static_cast<float>(size));
  const std::int64_t e = r > s ? std::min<std::int64_t>(r, size) : s + 1;
  return {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)};
}

// The weight of index i of [s, e) in a later reading: feathered at an edge
// that is not the output's own.
float edge_weight(std::uint32_t i, std::uint32_t s, std::uint32_t e, std::uint32_t size, std::uint32_t feather) {
  float w = 1.0f;
  const float f = static_cast<float>(feather);
  // Weights are taken at pixel centres: a feather of 4 gives 0.125, 0.375, 0.625, 0.875, then 1.
  // The index must lie in [s, e), as the differences are unsigned.
  if (s > 0 && i - s < feather) w = std::min(1.0f, (static_cast<float>(i - s) + 0.5f) / f);
  if (e < size && e - 1 - i < feather) w = std::min(w, (static_cast<float>(e - 1 - i) + 0.5f) / f);
  return w;
}

// Source index and fraction of output index i of a span of n into a grid of
// `cells`.
struct Sample {
  std::uint32_t at0, at1;
  float t;
};
// Maps pixel centres onto cell centres. With 2 cells over 4 pixels, pixel 0 falls at -0.25 and is
// held at 0, while pixel 1 falls at 0.25 and mixes three parts of cell 0 with one of cell 1.
Sample sample(std::uint32_t i, std::uint32_t n, std::uint32_t cells) {
  const float c = std::clamp((static_cast<float>(i) + 0.5f) * static_cast<float>(cells) / static_cast<float>(n) - 0.5f,
                             0.0f, static_cast<float>(cells - 1));
  const auto at0 = static_cast<std::uint32_t>(c);
  return {at0, std::min(at0 + 1, cells - 1), c - static_cast<float>(at0)};
}

}  // namespace

// Sums are not divided by their weights, since all kinds of a pixel carry the same ones. If the
// first look gives kinds 0 and 3 the values 0.8 and 0.2 and a later one 0.3 and 0.7, kind 3 wins
// by 0.75 to 0.5 at full weight; at an edge weight of 0.125 kind 0 wins by 0.2375 to 0.1375.
lx_image::Mask merge(std::span<const Look> looks, std::uint32_t a, std::uint32_t b) {
  a = std::max<std::uint32_t>(a, 1);
  b = std::max<std::uint32_t>(b, 1);
  const std::size_t n = std::size_t{a} * b;
  std::vector<float> acc(kKinds * n, 0.0f);
  for (std::size_t r = 0; r < looks.size(); ++r) {
    const Look& look = looks[r];
    // A look that is empty or too short is skipped but keeps its index, so the next one is not
    // weighted as the first.
    if (look.width == 0 || look.height == 0 || look.probabilities.size() < kKinds * look.width * look.height) continue;
    const auto [xs, xe] = span_of(look.box[0], look.box[2], a);
    const auto [ys, ye] = span_of(look.box[1], look.box[3], b);
    const std::uint32_t fx = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kFeather * static_cast<float>(xe - xs)));
    const std::uint32_t fy = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kFeather * static_cast<float>(ye - ys)));
    const std::size_t plane = std::size_t{look.width} * look.height;
    for (std::uint32_t y = ys; y < ye; ++y) {
      const Sample sy = sample(y - ys, ye - ys, look.height);
      // Later looks fade in from their edges; at full weight a crop's border could show as a seam
      // in the map.
      const float wy = r == 0 ? 1.0f : edge_weight(y, ys, ye, b, fy);
      for (std::uint32_t x = xs; x < xe; ++x) {
        const Sample sx = sample(x - xs, xe - xs, look.width);
        const float w = r == 0 ? kFirstWeight : wy * edge_weight(x, xs, xe, a, fx);
        for (std::size_t k = 0; k < kKinds; ++k) {
          const float* p = look.probabilities.data() + k * plane;
          const float top = p[std::size_t{sy.at0} * look.width + sx.at0] * (1.0f - sx.t) +
                            p[std::size_t{sy.at0} * look.width + sx.at1] * sx.t;
          const float bottom = p[std::size_t{sy.at1} * look.width + sx.at0] * (1.0f - sx.t) +
                               p[std::size_t{sy.at1} * look.width + sx.at1] * sx.t;
          acc[k * n + std::size_t{y} * a + x] += (top * (1.0f - sy.t) + bottom * sy.t) * w;
        }
      }
    }
  }
  lx_image::Mask out(a, b);
  for (std::size_t p = 0; p < n; ++p) {
    std::uint8_t best = 0;
    for (std::uint8_t k = 1; k < kKinds; ++k)
      if (acc[k * n + p] > acc[best * n + p]) best = k;
    out.data[p] = best;
  }
  return out;
}

// Shares are of the whole map, kind 0 included, so they need not add up to 1: 50 of 200 pixels
// give 0.25. An empty map gives an empty list.
std::vector<std::pair<lx_core::model::Garment, float>> kinds_found(std::span<const std::uint8_t> map) {
  std::array<std::uint64_t, kKinds> counts{};
  for (std::uint8_t v : map)
    if (v < kKinds) ++counts[v];
  const float total = static_cast<float>(std::max<std::size_t>(map.size(), 1));
  std::vector<std::pair<lx_core::model::Garment, float>> out;
  for (std::uint32_t k = 1; k < kKinds; ++k)
    if (counts[k] > 0)
      out.emplace_back(static_cast<lx_core::model::Garment>(k), static_cast<float>(counts[k]) / total);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& l, const auto& r) { return total_key(l.second) > total_key(r.second); });
  return out;
}

// Brings the longer side to about kMapSide, enlarging small photos too: 4000 x 2000 gets a map
// half as high as wide. A zero side still gives 1.
std::pair<std::uint32_t, std::uint32_t> map_size(std::uint32_t width, std::uint32_t height) noexcept {
  const float s = static_cast<float>(kMapSide) / static_cast<float>(std::max({width, height, 1u}));
  return {std::max<std::uint32_t>(1, lx_image::num::to_u32(static_cast<float>(width) * s)),
          std::max<std::uint32_t>(1, lx_image::num::to_u32(static_cast<float>(height) * s))};
}

// ---- the network ----------------------------------------------------------------

namespace onnx {

struct ClothingParser::Held {
  struct Graph {
    Ort::Session session;
    std::string input;
  };
  explicit Held(Graph g) : graph("clothing parser mutex poisoned", std::move(g)) {}
  session::Poisonable<Graph> graph;
};

ClothingParser::ClothingParser(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Stands after Held, because unique_ptr needs the complete type to delete it.
ClothingParser::~ClothingParser() = default;

// The first callback builds a parser only from a graph with an input and both named outputs. The
// second parses a grey picture, so that unusable output shapes show at opening and not at the
// first photo.
Result<std::shared_ptr<const ClothingParser>> ClothingParser::open(const std::filesystem::path& path) {
  using Loaded = std::shared_ptr<const ClothingParser>;
  return session::onnx::load(
      "clothing", path, false,
      [](Ort::Session&& s) -> Result<Loaded> {
        const std::vector<std::string> inputs = session::onnx::input_names(s);
        if (inputs.empty()) return std::unexpected(Error::message("clothing graph has no input"));
        const std::vector<std::string> outputs = session::onnx::output_names(s);
        for (const char* name : {"clothing", "kinds"})
          if (std::find(outputs.begin(), outputs.end(), name) == outputs.end())
            return std::unexpected(Error::message(fmt::format(
                "clothing graph has no output called {}; this decode reads `{}` and `{}`", name, "clothing", "kinds")));
        return std::make_shared<const ClothingParser>(std::make_unique<Held>(Held::Graph{std::move(s), inputs.front()}));
      },
      [](Loaded& parser) -> Result<void> {
        const std::array<std::uint8_t, 3> grey{128, 128, 128};
        auto warm = parser->parse(lx_image::RgbImage::filled(64, 64, grey));
        if (!warm) return std::unexpected(std::move(warm.error()));
        return {};
      });
}

// One run of the network. The image is squeezed to a square whatever its proportions; positions
// stay right because later steps use fractions.
Result<Logits> ClothingParser::look(const lx_image::RgbImage& image) const {
  const lx_image::RgbImage scaled =
      lx_image::resize::resample(image, kInputSide, kInputSide, lx_image::resize::Filter::CatmullRom);
  std::vector<float> tensor = embed::to_tensor(scaled, embed::IMAGENET);
  return held_->graph.run([&](Held::Graph& g) -> Result<Logits> {
    const std::array<std::int64_t, 4> shape{1, 3, kInputSide, kInputSide};
    const std::array<std::string, 2> names{"clothing", "kinds"};
    std::vector<Ort::Value> out = session::onnx::run_float(g.session, g.input, tensor, shape, names);
    for (std::size_t i = 0; i < 2; ++i)
      if (out.size() <= i || !out[i]) return std::unexpected(Error::message(fmt::format("no output named {}", names[i])));
    auto clothing = session::onnx::tensor_data<float>(out[0], "clothing");
    if (!clothing) return std::unexpected(std::move(clothing.error()));
    auto kinds = session::onnx::tensor_data<float>(out[1], "kinds");
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    const std::vector<std::int64_t> cs = session::onnx::shape_of(out[0]), ks = session::onnx::shape_of(out[1]);
    // The number of dimensions is tested first, as the indexing here and below relies on it.
    if (cs.size() != 4 || ks.size() != 4 || cs[0] != 1 || cs[1] != 1 || ks[0] != 1)
      return std::unexpected(Error::message(
          fmt::format("unexpected clothing output shapes {} and {}; expected (1,1,H,W) and (1,{},H,W)",
                      session::onnx::dims_text(cs), session::onnx::dims_text(ks), kKinds)));
    const std::uint64_t h = static_cast<std::uint64_t>(cs[2]), w = static_cast<std::uint64_t>(cs[3]);
    if (ks[1] != kKinds || ks[2] != cs[2] || ks[3] != cs[3] || clothing->size() < h * w ||
        kinds->size() < kKinds * h * w)
      return std::unexpected(Error::message(fmt::format("clothing outputs are {} and {}; expected {} kinds at the "
                                                        "extent's size",
                                                        session::onnx::dims_text(cs), session::onnx::dims_text(ks),
                                                        kKinds)));
    Logits logits;
    logits.height = static_cast<std::uint32_t>(h);
    logits.width = static_cast<std::uint32_t>(w);
    // Copied out, because the tensors in `out` end with this lambda.
    logits.clothing.assign(clothing->begin(), clothing->begin() + static_cast<std::ptrdiff_t>(h * w));
    logits.kinds.assign(kinds->begin(), kinds->begin() + static_cast<std::ptrdiff_t>(kKinds * h * w));
    return logits;
  });
}

// Makes one look at the whole photo and, if zoom_box gives a box, a second at that crop. A failed
// second look fails the parse; there is no falling back on the first.
Result<lx_image::Mask> ClothingParser::parse(const lx_image::RgbImage& image) const {
  const std::uint32_t W = image.width, H = image.height;
  auto whole = look(image);
  if (!whole) return std::unexpected(std::move(whole.error()));
  std::vector<Look> looks;
  looks.push_back(
      Look{probabilities(whole->clothing, whole->kinds, whole->height, whole->width), whole->width, whole->height, kWhole});
  const std::vector<std::uint8_t> aim = clothing_kinds(whole->clothing, whole->kinds, whole->height, whole->width);
  if (const auto box = zoom_box(aim, whole->width, whole->height, W, H); box && W > 0 && H > 0) {
    const std::int64_t w = W, h = H;
    // Keeps the origin inside the photo and the crop at least 1 pixel each way: 0.21 to 0.54 of a
    // width of 100 gives x = 21 and cw = 54 - 21 = 33.
    const std::int64_t x = std::min<std::int64_t>(w - 1, rnd((*box)[0] * static_cast<float>(W)));
    const std::int64_t y = std::min<std::int64_t>(h - 1, rnd((*box)[1] * static_cast<float>(H)));
    const std::int64_t cw = std::min(w - x, std::max<std::int64_t>(1, std::min(w, rnd((*box)[2] * static_cast<float>(W))) - x));
    const std::int64_t ch = std::min(h - y, std::max<std::int64_t>(1, std::min(h, rnd((*box)[3] * static_cast<float>(H))) - y));
    lx_image::RgbImage crop(static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch));
    for (std::int64_t r = 0; r < ch; ++r)
      std::copy_n(image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y + r)), 3 * cw,
                  crop.row(static_cast<std::uint32_t>(r)));
    auto zoomed = look(crop);
    if (!zoomed) return std::unexpected(std::move(zoomed.error()));
    looks.push_back(Look{probabilities(zoomed->clothing, zoomed->kinds, zoomed->height, zoomed->width), zoomed->width,
                         zoomed->height, *box});
  }
  const auto [mw, mh] = map_size(W, H);
  return merge(looks, mw, mh);
}

}  // namespace onnx
}  // namespace lx_ml::clothes
